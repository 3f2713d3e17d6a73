/*
 * Builds PDFs from real fonts and reads them back with qpdf, pdffonts, pdftotext, pdfinfo and
 * pdfdetach, so the checks rest on what other programs see in the file. Other tests call FontFace
 * and text_pieces directly, without writing a document. The fonts must be installed at the fixed
 * paths given here, and the command-line tools must be available. PDFs go to a temporary directory
 * before a tool opens them.
 */
#include "tr/pdf/document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "text_runs.hpp"
#include "tr/base/file.hpp"
#include "tr/testsupport/run_tool.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::pdf {
namespace {

namespace fs = std::filesystem;
using testsupport::run_tool;

// Debian's fonts, installed by the build set-up: one of each outline kind.
struct FontCase {
  // Also becomes the suffix of the test's name, so only letters, digits and underscores fit.
  const char* name;
  const char* path;
  // Which face of a collection to load; 0 for a file with a single face.
  std::uint32_t index;
  const char* pdffonts_type;  // pdffonts' "type" column
  // Whether the Chinese line is drawn and looked for; DejaVu Sans has no glyphs for it.
  bool has_cjk;
};
constexpr FontCase kFonts[] = {
    {"TrueType", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, "CID TrueType", false},
    {"TrueTypeCollection", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0, "CID TrueType", true},
    {"CidKeyedCffCollection", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2, "CID Type 0C", true},
};

// Gives null when the file cannot be read, which callers assert on or pass to FontFace::load,
// where it is refused.
std::shared_ptr<const base::Bytes> read_font(const char* path) {
  auto text = base::read_file(path);
  if (!text) return nullptr;
  return std::make_shared<const base::Bytes>(text->begin(), text->end());
}

void write(const fs::path& path, const base::Bytes& bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // any tool reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Drops spaces, newlines and the form feeds pdftotext puts after pages, so comparisons look at
// characters and their order, not at layout.
std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\f') out.push_back(c);
  return out;
}

// One "Key:   value" line of pdfinfo's output.
std::string info_field(const std::string& info, const std::string& key) {
  // The first match wins. A missing key gives an empty string, and so does a key with a blank
  // value, because the search for a non-space then stops at the newline.
  const auto at = info.find(key + ":");
  if (at == std::string::npos) return {};
  const auto start = info.find_first_not_of(' ', at + key.size() + 1);
  return info.substr(start, info.find('\n', start) - start);
}

// pdftotext wraps right-to-left words in embedding marks (U+202A to U+202E).
std::string without_bidi_marks(std::string text) {
  for (const char* mark : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E"})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.erase(at, 3);
  return text;
}

class DocumentTest : public ::testing::TestWithParam<FontCase> {};

// Takes one font through the whole path: load, draw, finish, then check structure, fonts, text,
// metadata and attachment from outside. A second build at the end must match the first byte for
// byte.
TEST_P(DocumentTest, EmbedsSubsetFontAndTextCopiesOut) {
  const FontCase& fc = GetParam();
  auto bytes = read_font(fc.path);
  ASSERT_TRUE(bytes) << "font missing (scripts/setup installs it): " << fc.path;
  auto face = FontFace::load(bytes, fc.index);
  ASSERT_TRUE(face) << face.error();

  Document doc;
  const auto f = doc.add_font(*face);
  // Adding the same face twice must give the same font handle, not a second font.
  EXPECT_EQ(doc.add_font(*face), f);
  // Holds letters that may form ligatures, where one glyph stands for several characters, a
  // kerning pair, and the parentheses and backslash that are special in PDF strings.
  const std::string latin = "Office fi-ligature AV kerning, (parens) \\ back";
  const std::string cjk = "会话审计报告 完整性";
  Page& p1 = doc.add_page(595, 842);
  // PDF's y axis runs upwards, so a bar of height 4 at 838 ends at the page's top edge, 842.
  p1.fill_rect(0, 838, 595, 4, {232, 106, 42});
  p1.draw_text(f, latin, 46, 780, 12, {29, 27, 24});
  if (fc.has_cjk) p1.draw_text(f, cjk, 46, 760, 12, {29, 27, 24});
  Page& p2 = doc.add_page(595, 842);
  p2.draw_text(f, "second page", 46, 780, 10, {0, 0, 0});
  doc.set_info({"Title 标题", "Creator", "Producer", "en"});
  // Newlines and a two-byte character (é) show whether the attachment comes back unchanged.
  const std::string json = "{\n  \"a\": \"\xC3\xA9\"\n}";
  doc.attach({"data.json", "application/json", "Some data", "Source", base::Bytes(json.begin(), json.end())});
  auto pdf = doc.finish();
  ASSERT_TRUE(pdf) << pdf.error();

  testsupport::TempDir dir("tr-pdf");
  const fs::path file = dir.path() / "out.pdf";
  write(file, *pdf);
  const std::string path = file.string();

  auto check = run_tool({"qpdf", "--check", path});
  EXPECT_EQ(check.status, 0) << check.out;

  auto fonts = run_tool({"pdffonts", path});
  ASSERT_EQ(fonts.status, 0);
  EXPECT_NE(fonts.out.find(fc.pdffonts_type), std::string::npos) << fonts.out;
  // The three columns say embedded, subset and with a Unicode map; the last is what lets text be
  // copied out. The spaces match pdffonts' column widths, so they matter.
  EXPECT_NE(fonts.out.find("Custom           yes yes yes"), std::string::npos) << fonts.out;

  auto text = run_tool({"pdftotext", "-enc", "UTF-8", path, "-"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(squeeze(text.out).find(squeeze(latin)), std::string::npos) << text.out;
  if (fc.has_cjk) {
    EXPECT_NE(squeeze(text.out).find(squeeze(cjk)), std::string::npos) << text.out;
  }
  EXPECT_NE(text.out.find("second page"), std::string::npos);

  auto info = run_tool({"pdfinfo", path});
  EXPECT_EQ(info_field(info.out, "Title"), "Title 标题");
  EXPECT_EQ(info_field(info.out, "Pages"), "2");

  const fs::path saved = dir.path() / "saved.json";
  // pdfdetach counts attachments from 1.
  auto detach = run_tool({"pdfdetach", "-save", "1", "-o", saved.string(), path});
  ASSERT_EQ(detach.status, 0);
  EXPECT_EQ(*base::read_file(saved), json);
  auto list = run_tool({"pdfdetach", "-list", path});
  EXPECT_NE(list.out.find("data.json"), std::string::npos) << list.out;

  // Dictionaries are written uncompressed: the catalog's language and the
  // associated-file link are plain to see.
  const std::string raw(pdf->begin(), pdf->end());
  EXPECT_NE(raw.find("/Lang (en)"), std::string::npos);
  EXPECT_NE(raw.find("/AF ["), std::string::npos);
  EXPECT_NE(raw.find("/AFRelationship /Source"), std::string::npos);
  // A slash would start a new PDF name, so the one in the MIME type is written as #2F.
  EXPECT_NE(raw.find("/Subtype /application#2Fjson"), std::string::npos);

  // The same input gives the same bytes (subset names included).
  Document again;
  // Repeats the calls above with the same values. A change to the first document has to be made
  // here too, or the comparison at the end fails.
  const auto g = again.add_font(*face);
  Page& q1 = again.add_page(595, 842);
  q1.fill_rect(0, 838, 595, 4, {232, 106, 42});
  q1.draw_text(g, latin, 46, 780, 12, {29, 27, 24});
  if (fc.has_cjk) q1.draw_text(g, cjk, 46, 760, 12, {29, 27, 24});
  again.add_page(595, 842).draw_text(g, "second page", 46, 780, 10, {0, 0, 0});
  again.set_info({"Title 标题", "Creator", "Producer", "en"});
  again.attach({"data.json", "application/json", "Some data", "Source", base::Bytes(json.begin(), json.end())});
  EXPECT_EQ(*again.finish(), *pdf);
}

INSTANTIATE_TEST_SUITE_P(Fonts, DocumentTest, ::testing::ValuesIn(kFonts),
                         [](const auto& info) { return std::string(info.param.name); });

// The bad index and the junk text are turned away when FreeType opens the face; the empty and null
// inputs are refused before FreeType starts.
TEST(FontFaceTest, RefusesWhatIsNotAUsableFace) {
  auto noto = read_font("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  ASSERT_TRUE(noto);
  struct Case {
    const char* name;
    std::shared_ptr<const base::Bytes> bytes;
    std::uint32_t index;
  };
  const std::string junk = "this is not a font at all, only some text";
  const Case cases[] = {
      {"face index past the collection", noto, 99},
      {"not a font", std::make_shared<const base::Bytes>(junk.begin(), junk.end()), 0},
      {"empty", std::make_shared<const base::Bytes>(), 0},
      {"no bytes", nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_FALSE(FontFace::load(c.bytes, c.index)) << c.name;
}

TEST(FontFaceTest, MeasuresWithTheCharacterMap) {
  auto dejavu = read_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(dejavu);
  auto face = FontFace::load(dejavu, 0);
  ASSERT_TRUE(face);
  const FontFace& f = **face;
  // All widths are in this unit, so the advance of 1401 below is 1401 / 2048, about 0.68 em, or
  // 8.2 points at size 12.
  EXPECT_EQ(f.metrics().units_per_em, 2048);
  EXPECT_TRUE(f.has_charmap());
  EXPECT_FALSE(f.is_cff());
  const auto a = f.glyph_for(U'A');
  ASSERT_TRUE(a);
  EXPECT_EQ(f.advance(*a), 1401);  // DejaVu Sans "A"
  // A character the font lacks must give no value, not glyph 0, since the choice of a fallback
  // face depends on it.
  EXPECT_FALSE(f.glyph_for(U'会'));
}

// A CJK face first and DejaVu Sans behind it: Arabic and Hebrew come from
// DejaVu, read right to left inside the line, and the text layer gives back
// each line as written, the characters no face has included.
TEST(PageTest, FallbackFacesAndTheTextLayer) {
  auto noto = read_font("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  auto dejavu = read_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(noto && dejavu);
  auto cjk = FontFace::load(noto, 2);
  auto latin = FontFace::load(dejavu, 0);
  ASSERT_TRUE(cjk && latin);
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text must come back exactly, apart from spacing. The last case pairs characters that look
  // alike and may share a glyph, yet each must return as its own code point.
  const Case cases[] = {
      {"mixed scripts", "远程 😀 مرحبا שלום end"},
      {"Hebrew alone", "שלום עולם"},
      {"Arabic alone", "مرحبا بالعالم"},
      {"what no face has", "box \U0001FAE0 and \U0010FFFD here"},
      {"control characters", "bell\x07 escape\x1b nul\x01 done"},
      {"one glyph for two characters", "\u00B5\u03BC \u00C5\u212B"},
  };
  Document doc;
  // The order is the preference: the first face that has a character draws it, so DejaVu Sans gets
  // just what the CJK face cannot supply.
  const std::size_t fonts[] = {doc.add_font(*cjk), doc.add_font(*latin)};
  Page& page = doc.add_page(595, 842);
  double y = 800;
  for (const auto& c : cases) {
    page.draw_text(fonts, c.text, 46, y, 12, {0, 0, 0});
    // Steps of 30 points at size 12 keep the lines well apart, so pdftotext gives them back one by
    // one in the order of the cases.
    y -= 30;
  }
  auto pdf = doc.finish();
  ASSERT_TRUE(pdf) << pdf.error();
  testsupport::TempDir dir("tr-pdf");
  const fs::path file = dir.path() / "scripts.pdf";
  write(file, *pdf);
  EXPECT_EQ(run_tool({"qpdf", "--check", file.string()}).status, 0);
  auto fonts_out = run_tool({"pdffonts", file.string()});
  // A subset font's name carries a tag and a plus sign in front, so this shows that the second
  // face was used and embedded as a subset.
  EXPECT_NE(fonts_out.out.find("+DejaVuSans"), std::string::npos) << fonts_out.out;
  auto text = run_tool({"pdftotext", "-enc", "UTF-8", file.string(), "-"});
  ASSERT_EQ(text.status, 0);
  std::istringstream lines(without_bidi_marks(text.out));
  for (const auto& c : cases) {
    std::string line;
    // Skips blank lines between the drawn ones. If the output runs out, the line stays empty and
    // the comparison below fails.
    while (line.empty() && std::getline(lines, line)) {}
    // Word gaps are pdftotext's guess; the characters and their order are the document's.
    EXPECT_EQ(squeeze(line), squeeze(c.text)) << c.what << ": " << line;
  }
}

// A combining mark the first face lacks comes from the face that has it:
// with its letter when that face has both, so the shaper places it there,
// else alone beside the letter's own face; never the first face's box.
TEST(PageTest, MarksComeFromAFaceThatHasThem) {
  auto cjk = FontFace::load(read_font("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"), 2);
  auto latin = FontFace::load(read_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), 0);
  ASSERT_TRUE(cjk && latin);
  // The expected pieces hold only while the CJK face lacks both marks. A font update that adds
  // them stops the test here with a clear message.
  ASSERT_FALSE((*cjk)->glyph_for(U'\u0334') || (*cjk)->glyph_for(U'\u0338')) << "the CJK face has the marks now";
  // The numbers in the expected pieces index this array: 0 is the CJK face, 1 is DejaVu Sans.
  const FontFace* faces[] = {cjk->get(), latin->get()};
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::size_t>> pieces;  // text, face
  };
  // In the first case, x and y go to face 1 because face 0 lacks their marks. The space then stays
  // with face 1, which has it, while z starts afresh at face 0. In the second, face 1 lacks the
  // letter 远, so it falls to face 0 and the mark makes a piece of its own. In the last, no other
  // face could help, so the mark does not split off.
  const Case cases[] = {
      {"a letter both faces have, with a mark only the second has",
       "x\u0334y\u0338 z",
       {{"x\u0334y\u0338 ", 1}, {"z", 0}}},
      {"a letter only the first face has keeps it; its mark comes alone",
       "远\u0338程",
       {{"远", 0}, {"\u0338", 1}, {"程", 0}}},
      {"a mark the first face has stays with its letter there", "e\u0301t", {{"e\u0301t", 0}}},
      {"a mark no face has stays with its letter", "x\u20F0", {{"x\u20F0", 0}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::size_t>> got;
    // Start and length count bytes, so they cut the UTF-8 string directly. Comparing the whole
    // list also checks the number and order of the pieces.
    for (const TextPiece& p : text_pieces(faces, c.text)) got.emplace_back(c.text.substr(p.start, p.length), p.face);
    EXPECT_EQ(got, c.pieces) << c.what;
  }
}

// Negative sizes and values that are not finite must leave no trace in the page, while the
// document still finishes. A size of zero is valid and still drawn.
TEST(PageTest, SkipsRectanglesThatCannotBeDrawn) {
  auto dejavu = read_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(dejavu);
  Document doc;
  Page& page = doc.add_page(100, 100);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  page.fill_rect(1, 1, 10, 10, {1, 2, 3});  // drawn
  page.fill_rect(1, 1, 0, 0, {1, 2, 3});    // drawn, empty
  page.fill_rect(1, 1, -1, 10, {1, 2, 3});  // negative width
  page.fill_rect(1, 1, 10, -1, {1, 2, 3});  // negative height
  page.fill_rect(nan, 1, 10, 10, {1, 2, 3});
  page.fill_rect(1, inf, 10, 10, {1, 2, 3});
  page.fill_rect(1, 1, inf, 10, {1, 2, 3});
  auto pdf = doc.finish();
  ASSERT_TRUE(pdf);
  testsupport::TempDir dir("tr-pdf");
  write(dir.path() / "in.pdf", *pdf);
  // The qdf form unpacks the content streams, so the drawing operators can be found as plain text.
  auto qdf = run_tool({"qpdf", "--qdf", "--object-streams=disable", (dir.path() / "in.pdf").string(),
                       (dir.path() / "out.pdf").string()});
  ASSERT_EQ(qdf.status, 0);
  const std::string text = *base::read_file(dir.path() / "out.pdf");
  std::size_t count = 0;
  // Each filled rectangle ends in the operators "re" and "f", so counting the pair counts the
  // rectangles.
  for (auto at = text.find(" re f"); at != std::string::npos; at = text.find(" re f", at + 1)) ++count;
  // Two of the seven calls are drawn: the ordinary one and the one of zero size.
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace tr::pdf
