/*
 * Exports session audit reports to PDF through the export command and reads the files back with
 * command-line PDF tools, so what is tested is the finished document and not the code that draws
 * it. A fixed JSON report is parsed, changed as a case needs and sealed; the command then writes
 * it under a temporary Documents folder. One shared helper checks structure, fonts, attachment and
 * rendering, and returns the page text, which the tests search with white space removed. A test
 * that edits a report seals it again after the last edit, unless a broken or absent seal is what
 * it is about.
 */
#include "tr/auditpdf/audit_pdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "tr/base/file.hpp"
#include "tr/base/utf8.hpp"
#include "tr/auditpdf/layout.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/record/audit_seal.hpp"
#include "tr/record/container.hpp"
#include "tr/testsupport/run_tool.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::auditpdf {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::run_tool;

// The base for the reports here; the expected strings in the tests are worked out from these
// numbers. The session lasts 1772604427000 - 1772600767000 = 3660000 ms, printed as "1 h 1 min",
// and at 480 minutes east it starts at 13:06:07. Two of the four entries carry flags, and the last
// is Chinese so that an English report needs those glyphs too. Chain and digest are empty because
// sealing fills them.
constexpr const char* kReport = R"({
  "version": 1, "sessionId": "sess-42", "recordingId": null, "deviceId": "123 456 789",
  "deviceName": "Build box", "os": "linux", "operator": "Ann Operator",
  "startedAt": 1772600767000, "endedAt": 1772604427000, "generatedAt": 1772604500000,
  "locale": "en", "tzOffsetMin": 480,
  "narrative": {"text": "The operator updated packages and copied a key file.", "model": "tovak-mini", "ms": 812,
                "requestId": "req-7"},
  "entries": [
    {"at": 1772600768000, "source": "session", "kind": "connect", "text": "Session started"},
    {"at": 1772600800000, "source": "keys", "kind": "command", "text": "sudo apt upgrade", "actor": "ann",
     "flags": [{"category": "elevation", "severity": "high", "rule": "sudo", "by": "model"}]},
    {"at": 1772600900000, "source": "file", "kind": "transfer", "text": "copied id_ed25519 to the viewer",
     "flags": [{"category": "credential", "severity": "medium", "rule": "key-file", "by": "rule"},
               {"category": "exfil", "severity": "low", "rule": "outbound", "by": "rule"}]},
    {"at": 1772601000000, "source": "chat", "kind": "message", "text": "会话结束前已清理临时文件。"}
  ],
  "chain": [], "digest": ""
})";

// Locale and extra entries are put in before sealing, so the chain and digest cover the report as
// it is returned. A caller that changes the result must seal it again or expect the integrity
// check to fail.
record::AuditReport sealed_report(const std::string& locale, std::size_t extra_entries = 0) {
  auto json = base::parse_json(kReport);
  auto report = record::audit_report_from_json(*json);
  EXPECT_TRUE(report) << report.error();
  report->locale = locale;
  for (std::size_t i = 0; i < extra_entries; ++i) {
    record::AuditEntry e;
    // The first extra entry has the time of the last fixed one and each further one is a second
    // later, so the entries stay in time order.
    e.at = 1772601000000 + i * 1000;
    e.source = "keys";
    e.kind = "input";
    e.text = "typed line " + std::to_string(i) + " of a long session that fills several pages";
    report->entries.push_back(e);
  }
  record::seal_audit_report(*report);
  return *report;
}

// Goes through the report's own serializer, so the command is given the same form of JSON that a
// stored report has, with chain and digest as they stand in the struct.
Json report_json(const record::AuditReport& r) { return *base::parse_json(record::audit_report_json(r)); }

// pdftotext places spaces and line breaks by its own reading of the page, so a phrase may come
// back split over lines. Searching works when both sides are squeezed: "Page 1/1" is looked for as
// "Page1/1". Working on single bytes is fine for UTF-8, because no byte of a multi-byte character
// equals one of these four.
std::string squeeze(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\f' && c != '\t') out.push_back(c);
  return out;
}

// A rendered page as binary PPM: the share of clearly dark pixels.
struct Render {
  // Width stays 0 when the file cannot be read or is not a binary PPM, which is how a caller tells
  // a missing page from a blank one.
  int width = 0, height = 0;
  std::size_t dark = 0;
};
// The header is four fields parted by white space: the magic, width, height and largest sample
// value. The last is read just to step over it, and header comment lines are not handled.
Render read_ppm(const fs::path& file) {
  Render r;
  const auto text = base::read_file(file);
  if (!text) return r;
  std::size_t pos = 0;
  std::string fields[4];
  for (auto& f : fields) {
    while (pos < text->size() && std::isspace(static_cast<unsigned char>((*text)[pos]))) ++pos;
    while (pos < text->size() && !std::isspace(static_cast<unsigned char>((*text)[pos]))) f.push_back((*text)[pos++]);
  }
  if (fields[0] != "P6") return r;
  // Exactly one white-space byte stands between header and pixels. Skipping a run of them would
  // swallow leading pixel bytes that happen to have the value of a space or line feed.
  ++pos;
  r.width = std::stoi(fields[1]);
  r.height = std::stoi(fields[2]);
  for (std::size_t i = pos; i + 2 < text->size(); i += 3) {
    // Without the cast a sample above 127 would be negative where char is signed, and white paper
    // would count as dark.
    const auto px = [&](std::size_t k) { return static_cast<unsigned char>((*text)[k]); };
    // All three channels have to be low, so a pale tint or a bright colour behind a row does not
    // pass for text.
    if (px(i) < 110 && px(i + 1) < 110 && px(i + 2) < 110) ++r.dark;
  }
  return r;
}

class AuditPdfTest : public ::testing::Test {
 protected:
  // Points the Documents lookup at the temporary folder, so an export does not touch the user's
  // own. The other fields keep their defaults, among them no recording store. The callback
  // captures the fixture, so the returned value must not outlive the test.
  AuditPdfEnv env() {
    AuditPdfEnv e;
    e.documents = [this]() -> base::Result<fs::path, std::string> { return dir.path() / "Documents"; };
    return e;
  }
  // Has to agree with the folder the command makes under Documents, since tests build expected
  // paths and the refusal message from it.
  fs::path export_folder() const { return dir.path() / "Documents" / "Tovak Remote"; }

  // Exports and runs the checks every document must pass; returns the text.
  std::string export_and_check(const record::AuditReport& report, const AuditPdfEnv& e, const std::string& name,
                               const std::string& font = "CIDType0CCustomyesyesyes",
                               const std::string& face = "+NotoSansCJK") {
    // The null destination asks for the default name in the export folder. The path comes back as
    // a JSON string, and the checks below use it as given, so they also work when a second export
    // in the same test got a numbered name.
    auto path = audit_export_pdf_command(e, report_json(report), Json());
    EXPECT_TRUE(path) << path.error();
    if (!path) return {};
    const std::string pdf = path->get<std::string>();

    auto check = run_tool({"qpdf", "--check", pdf});
    EXPECT_EQ(check.status, 0) << check.out;

    // pdffonts prints a table, and squeezing it joins the columns for type, encoding, embedded,
    // subset and Unicode map: "CID Type 0C", "Custom" and three times "yes" become one string. The
    // plus sign in the face name follows the tag that marks an embedded subset.
    auto fonts = run_tool({"pdffonts", pdf});
    EXPECT_NE(squeeze(fonts.out).find(font), std::string::npos) << fonts.out;
    EXPECT_NE(fonts.out.find(face), std::string::npos) << fonts.out;

    // The attachment is the report itself, byte for byte.
    const fs::path saved = dir.path() / (name + ".json");
    auto detach = run_tool({"pdfdetach", "-save", "1", "-o", saved.string(), pdf});
    EXPECT_EQ(detach.status, 0);
    EXPECT_EQ(*base::read_file(saved), *audit_report_attachment_json(report));
    auto list = run_tool({"pdfdetach", "-list", pdf});
    EXPECT_NE(list.out.find("1: audit.json"), std::string::npos) << list.out;

    // Every page renders with text on it; the pictures are kept for a look.
    auto info = run_tool({"pdfinfo", pdf});
    const auto pages_at = info.out.find("Pages:");
    // "Pages:" is six characters long and stoi skips the blanks after it. When the line is missing
    // the count is 0, which fails the next check and keeps the loop below from running.
    const int pages = pages_at == std::string::npos ? 0 : std::stoi(info.out.substr(pages_at + 6));
    EXPECT_GE(pages, 1);
    // The PNG pictures and a copy of the PDF go into the build tree, apart from the temporary
    // folder that holds the pages to be measured.
    const fs::path art = fs::path(TR_BINARY_DIR) / "artifacts" / "audit-pdf";
    fs::create_directories(art);
    // Rendered twice: 60 dpi PPM files to count dark pixels in, and 80 dpi PNG files for people.
    EXPECT_EQ(run_tool({"pdftoppm", "-r", "60", pdf, (dir.path() / name).string()}).status, 0);
    EXPECT_EQ(run_tool({"pdftoppm", "-r", "80", "-png", pdf, (art / name).string()}).status, 0);
    for (int p = 1; p <= pages; ++p) {
      std::string num = std::to_string(p);
      // pdftoppm pads page numbers to the width of the page count: page 1 is "-1" in a document of
      // 4 pages and "-01" in one of 12. One added zero covers documents of up to 99 pages.
      if (pages >= 10 && p < 10) num = "0" + num;
      const Render r = read_ppm(dir.path() / (name + "-" + num + ".ppm"));
      // A width of 0 means the picture was not there under the expected name, so this also catches
      // a page that was not rendered at all.
      EXPECT_GT(r.width, 0) << "page " << p;
      EXPECT_GT(r.dark, 200u) << "page " << p << " looks blank";
    }
    // EveryScriptReadsAsWritten opens its copy here by name, so folder and naming must stay in
    // step with that test. Overwriting lets a later run, or a loop that uses one name, replace the
    // earlier copy.
    fs::copy_file(pdf, art / (name + ".pdf"), fs::copy_options::overwrite_existing);

    auto text = run_tool({"pdftotext", "-enc", "UTF-8", pdf, "-"});
    EXPECT_EQ(text.status, 0);
    return text.out;
  }

  // googletest builds a new fixture for each test, so exports of one test cannot take a default
  // name from another. Exports within one test do pile up here.
  testsupport::TempDir dir{"tr-auditpdf"};
};

// Runs the same report through both languages. Besides the labels it must show, each case lists
// what must be absent: the failure notice, a heading of the other language, and the session id,
// which is not printed on the page.
TEST_F(AuditPdfTest, EnglishAndChineseDocumentsCarryLabelsRowsAndTheReport) {
  struct Case {
    std::string locale;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  // The report was generated 3733000 ms after the start, so 13:06:07 plus 1:02:13 gives 14:08:20.
  // The severity line counts entries, not flags: the file transfer has a medium and a low flag and
  // counts once, as medium, which leaves Low at 0.
  const Case cases[] = {
      {"en",
       {"TOVAK REMOTE",
        "Session audit report",
        "Generated 2026-03-04 14:08:20 UTC+08:00",
        "Device",
        "Build box · 123 456 789 · linux",
        "Operator",
        "Ann Operator",
        "Started",
        "2026-03-04 13:06:07 UTC+08:00",
        "Duration",
        "1 h 1 min",
        "4 · Flagged 2",
        "High 1 · Medium 1 · Low 0",
        "Summary (Tovak AI)",
        "The operator updated packages",
        "tovak-mini · 812 ms · req-7",
        "Flagged operations",
        "ann: sudo apt upgrade",
        "Admin elevation (sudo) · AI",
        "Credentials (key-file)  ·  Data out (outbound)",
        "Full timeline",
        "13:06:08",
        "session",
        "会话结束前已清理临时文件。",
        "Integrity",
        "audit.json",
        "Device-key signature: not signed",
        "Session audit report · Build box  ·  Page 1/1"},
       {"integrity check FAILED", "会话审计报告", "sess-42"}},
      {"zh",
       {"会话审计报告", "生成于 2026-03-04 14:08:20 UTC+08:00", "设备", "操作者", "时长", "1 小时 1 分", "4 · 标记 2",
        "高 1 · 中 1 · 低 0", "摘要（Tovak AI）", "敏感操作", "提权 (sudo) · AI",
        "凭据 (key-file)  ·  数据外传 (outbound)", "完整时间线", "按键", "文件", "聊天", "完整性",
        "设备密钥签名：未签名", "会话审计报告 · Build box  ·  第 1 / 1 页"},
       {"integrity check FAILED", "Full timeline", "sess-42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Each under the name it is given first (a name taken is never replaced).
    fs::remove_all(export_folder());
    const auto report = sealed_report(c.locale);
    const std::string text = export_and_check(report, env(), "report-" + c.locale);
    const std::string flat = squeeze(text);
    for (const auto& s : c.shown) EXPECT_NE(flat.find(squeeze(s)), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.not_shown) EXPECT_EQ(flat.find(squeeze(s)), std::string::npos) << s;
    // The digest is printed in full in the integrity section, and its first 16 characters with an
    // ellipsis appear as well; both are taken from the sealed report and not written out here.
    EXPECT_NE(flat.find("SHA-256" + report.digest), std::string::npos);
    EXPECT_NE(flat.find(report.digest.substr(0, 16) + "…"), std::string::npos);

    // The default name is made of the device name and the local start time, with dots where the
    // page prints colons.
    const fs::path file = export_folder() / "Audit Build box 2026-03-04 13.06.07.pdf";
    const std::string raw = *base::read_file(file);
    // Language and attachment relation do not show in the extracted text, so they are looked for
    // in the raw bytes. That works as long as the writer leaves these dictionaries uncompressed
    // and keeps this spacing.
    EXPECT_NE(raw.find(c.locale == "zh" ? "/Lang (zh-CN)" : "/Lang (en)"), std::string::npos);
    EXPECT_NE(raw.find("/AFRelationship /Source"), std::string::npos);
    auto info = run_tool({"pdfinfo", file.string()});
    // The document title is in the report's language too and names the device.
    EXPECT_NE(info.out.find(c.locale == "zh" ? "会话审计报告 · Build box" : "Session audit report · Build box"),
              std::string::npos);
    EXPECT_NE(info.out.find("Tovak Remote (tr-pdf)"), std::string::npos) << info.out;
  }
}

TEST_F(AuditPdfTest, FallsBackToWenQuanYiMicroHei) {
  auto e = env();
  // The first candidate does not exist, so the search has to go on to the last of the built-in
  // list. A candidate is a file, the index of a face in it, and optionally the index of a bold
  // face.
  e.fonts = {{(dir.path() / "no-noto.ttc").string(), 2, std::nullopt}, kFontCandidates.back()};
  const std::string flat =
      squeeze(export_and_check(sealed_report("zh"), e, "wqy", "CIDTrueTypeCustomyesyesyes", "+WenQuanYi"));
  for (const char* s : {"会话审计报告", "完整时间线", "会话结束前已清理临时文件。", "ann: sudo apt upgrade"})
    EXPECT_NE(flat.find(squeeze(s)), std::string::npos) << s;
}

// pdftotext wraps right-to-left words in embedding marks (U+202A to U+202E).
std::string without_bidi_marks(std::string text) {
  // Each of these marks takes three bytes in UTF-8, hence the fixed length erased. The search
  // starts over after each removal until none is left.
  for (const char* mark : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E"})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.erase(at, 3);
  return text;
}

// Hebrew and Arabic are drawn by a fallback font; what no font has shows as
// a box; and the text layer holds the report's own text throughout.
TEST_F(AuditPdfTest, EveryScriptReadsAsWritten) {
  auto report = sealed_report("en");
  report.device_name = "远程 مرحبا שלום 😀";
  // The control characters and both emoji must come back from the text layer unchanged, whatever
  // is drawn in their place.
  report.entries[0].text = "bell\x07 escape\x1b 😀 \U0001FAE0 done";
  report.entries[3].text = "שלום עולם · مرحبا بالعالم";
  record::seal_audit_report(report);
  const std::string text = without_bidi_marks(export_and_check(report, env(), "scripts"));
  const std::string flat = squeeze(text);
  // Rows hold their text alone; around the device name pdftotext places the
  // neutral characters by a guess of its own, so its words are looked for.
  for (const std::string& s : {report.entries[0].text, report.entries[3].text, std::string("远程"),
                               std::string("مرحبا שלום"), std::string("😀")})
    EXPECT_NE(flat.find(squeeze(s)), std::string::npos) << s << "\n" << text;

  // This is the copy that export_and_check just put into the build tree, read again because the
  // helper returns text and not a path.
  const fs::path pdf = fs::path(TR_BINARY_DIR) / "artifacts" / "audit-pdf" / "scripts.pdf";
  auto fonts = run_tool({"pdffonts", pdf.string()});
  // The trailing space ends the name column, so a longer name such as a bold variant would not
  // match.
  EXPECT_NE(fonts.out.find("+DejaVuSans "), std::string::npos) << fonts.out;
}

TEST_F(AuditPdfTest, OnlyExactlyZhIsChineseAndLongCellsAreCut) {
  // A regional form, an empty locale and an English one must all give English labels, so the
  // locale is compared as a whole and not by its prefix.
  for (const std::string locale : {"zh-CN", "", "en-GB"}) {
    SCOPED_TRACE(locale);
    auto report = sealed_report(locale);
    // Name, device number and system share one header cell, and this name alone is too wide for
    // it.
    report.device_name = "Workstation in the north wing server room, rack twelve";
    report.os = "linux";
    record::seal_audit_report(report);
    // The three passes share one name, so the copy left in the build tree is that of the last
    // locale.
    const std::string flat = squeeze(export_and_check(report, env(), "cells"));
    EXPECT_NE(flat.find("Sessionauditreport"), std::string::npos);
    EXPECT_EQ(flat.find("会话审计报告"), std::string::npos);
    // The device cell keeps its first line and ends in an ellipsis.
    EXPECT_NE(flat.find("DeviceWorkstationinthenorth"), std::string::npos);
    // The ellipsis directly before the next cell's label shows that the cut is at the end of the
    // device cell, and the check below that the rest did not move to another line.
    EXPECT_NE(flat.find("…Operator"), std::string::npos) << flat;
    EXPECT_EQ(flat.find(squeeze("rack twelve · 123")), std::string::npos);
  }
}

TEST_F(AuditPdfTest, LongReportsRunOverPagesWithFooters) {
  // With the 4 fixed entries this makes 124 rows. The extra ones count from 0, so number 119 is
  // the last and finding it shows that the end of the timeline was printed.
  const auto report = sealed_report("en", 120);
  const std::string text = export_and_check(report, env(), "long");
  const std::string flat = squeeze(text);
  EXPECT_NE(flat.find(squeeze("typed line 119 of a long session")), std::string::npos);
  // More than one page, each with its number out of the count.
  std::size_t pages = 0;
  // pdftotext ends each page with a form feed, so their number is the page count. This has to use
  // the raw text, since squeeze removes them.
  for (auto at = text.find('\f'); at != std::string::npos; at = text.find('\f', at + 1)) ++pages;
  // At least three pages are asked for, so that there is a page between the first and the last.
  ASSERT_GT(pages, 2u);
  for (std::size_t p = 1; p <= pages; ++p) {
    const std::string footer = "Page" + std::to_string(p) + "/" + std::to_string(pages);
    EXPECT_NE(flat.find(footer), std::string::npos) << footer;
  }
}

// The words of `pdftotext -bbox`: text and the bottom edge (points from the top).
struct PlacedWord {
  std::string text;
  double bottom = 0;
};
// Picks the words out of the markup by plain searching: each opening tag gives the bottom edge
// from its yMax attribute, and the text up to the closing tag is the word. It stops at the first
// incomplete tag, and entities are not decoded.
std::vector<PlacedWord> placed_words(const std::string& html) {
  std::vector<PlacedWord> out;
  for (auto at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
    const auto y_max = html.find("yMax=\"", at);
    const auto open_end = html.find('>', at);
    const auto close = html.find("</word>", open_end);
    if (y_max == std::string::npos || open_end == std::string::npos || close == std::string::npos) break;
    // yMax=" is six characters long, and stod stops by itself at the closing quote.
    out.push_back({html.substr(open_end + 1, close - open_end - 1), std::stod(html.substr(y_max + 6))});
  }
  return out;
}

// An entry longer than a page goes on over the pages it needs: every
// character is in the text layer once for each time the row is shown, and
// none lies below the rows' bottom limit or off the page.
TEST_F(AuditPdfTest, RowsLongerThanAPageArePrintedWholeAcrossPages) {
  auto report = sealed_report("en");
  std::string emoji;
  // This entry has no flags, so it is shown in the timeline alone and each emoji is expected
  // exactly once.
  for (int i = 0; i < 10'000; ++i) emoji += "😀";
  // 2,000 different Hebrew words of three letters (a line may break inside
  // a word, as between any two non-ASCII characters, so letters are counted).
  std::map<std::string, int> letters;
  std::string words;
  for (int i = 0; i < 2'000; ++i) {
    words += i ? " " : "";
    // Writes i in base 22, one letter per digit, from the 22 code points starting at U+05D0. For i
    // = 1000 the digits are 2, 1 and 10, as 2*484 + 1*22 + 10 = 1000. Up to 2,000 the numbers stay
    // below 22*22*22, so no word repeats.
    for (int k : {i / 484 % 22, i / 22 % 22, i % 22}) {
      const std::string letter = base::utf8_from_code_points(std::u32string(1, U'\u05D0' + k));
      words += letter;
      letters[letter] += 2;  // flagged, and in the timeline
    }
  }
  report.entries[0].text = emoji;
  report.entries[3].text = words;
  // The flag puts this entry into the flagged section as well as the timeline, so both places have
  // to break a long row across pages.
  report.entries[3].flags = {{"policy", "high", "long", "rule"}};
  record::seal_audit_report(report);
  // The returned text is not used, because the checks below need the position of each word. The
  // call writes the file that is opened next under its default name.
  export_and_check(report, env(), "long-rows");

  const fs::path pdf = export_folder() / "Audit Build box 2026-03-04 13.06.07.pdf";
  auto boxes = run_tool({"pdftotext", "-enc", "UTF-8", "-bbox", pdf.string(), "-"});
  ASSERT_EQ(boxes.status, 0);
  std::size_t emoji_seen = 0;
  std::map<std::string, int> letters_seen;
  std::size_t below = 0;
  for (const auto& w : placed_words(without_bidi_marks(boxes.out))) {
    for (auto at = w.text.find("😀"); at != std::string::npos; at = w.text.find("😀", at + 1)) ++emoji_seen;
    // The letters used here are two bytes each in UTF-8 with 0xD7 first. The increment inside
    // substr, together with the loop's own, steps over the second byte.
    for (std::size_t at = 0; at + 1 < w.text.size(); ++at)
      if (static_cast<unsigned char>(w.text[at]) == 0xD7) ++letters_seen[w.text.substr(at++, 2)];
    // Only the footer (ASCII, middle dots and the ellipsis) is under the rows.
    const bool footer =
        std::all_of(w.text.begin(), w.text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
        w.text == "·" || w.text.ends_with("…");
    // The 4 points allow for a word's box reaching below its baseline. Words that can belong to
    // the footer may lie under the limit but still not past the bottom edge of the page.
    if (w.bottom > kBottomLimit + 4 && (!footer || w.bottom > kPageHeight)) ++below;
  }
  EXPECT_EQ(emoji_seen, 10'000u);
  // Comparing the whole maps finds a letter printed too often as well as one that was lost.
  EXPECT_EQ(letters_seen, letters);
  EXPECT_EQ(below, 0u) << "words under the rows' bottom limit";
}

// A direction override in a report's text is shown as the program shows it
// everywhere else, not obeyed; the attached report keeps it as it is.
TEST_F(AuditPdfTest, DirectionControlsAreShownNotObeyed) {
  auto report = sealed_report("en");
  report.entries[0].text = "abc \u202Edcba\u202C";
  report.device_name = "Desk \u2067evil\u2069";
  record::seal_audit_report(report);
  const std::string flat = squeeze(export_and_check(report, env(), "bidi"));
  for (const char* s : {"abc \\u{202e}dcba\\u{202c}", "Desk \\u{2067}evil\\u{2069}"})
    EXPECT_NE(flat.find(squeeze(s)), std::string::npos) << s << "\n" << flat;
  // Had the override taken effect, "dcba" would be laid out from right to left and read "abcd"
  // straight after "abc".
  EXPECT_EQ(flat.find("abcabcd"), std::string::npos) << "the override was obeyed";
}

// A device name cut short in the header ends at a whole character, never
// inside the escape that shows a direction control: the name is made long
// enough that its first line would end inside one.
TEST_F(AuditPdfTest, AShortenedDeviceNameNeverCutsAnEscape) {
  // Loads the face the export tries first, so that the widths measured here are those the export
  // works with.
  auto font = base::read_file(kFontCandidates[0].file);
  ASSERT_TRUE(font);
  auto face = pdf::FontFace::load(std::make_shared<const base::Bytes>(font->begin(), font->end()), 2);
  ASSERT_TRUE(face);
  std::size_t letters = 0;
  std::string kept;  // the cell's first line up to the escape it would end inside
  // Adds one W at a time, which moves the escape to the right until the end of the first line
  // falls inside it. Searching for the length keeps the test free of fixed font measurements.
  for (std::size_t k = 1; k < 60 && letters == 0; ++k) {
    // This is the cell's text as drawn, with the controls already written as escapes, followed by
    // the device number and the system.
    const std::string shown = std::string(k, 'W') + "\\u{2067}x\\u{2069} · 123 456 789 · linux";
    // Size 9 and width 175.5 have to match the device cell of the header. If that cell changes,
    // these must follow, or the name found here no longer ends inside an escape.
    const auto lines = wrap_text(**face, shown, 9, 175.5);
    const auto escape = lines[0].rfind("\\u{");
    // Takes the last escape that begins on the first line and asks that its closing brace is not
    // there. What comes before it may hold the first escape whole, and that is kept.
    if (lines.size() > 1 && escape != std::string::npos && lines[0].find('}', escape) == std::string::npos) {
      letters = k;
      kept = lines[0].substr(0, escape);
    }
  }
  ASSERT_NE(letters, 0u) << "no name whose first line ends inside an escape";
  auto report = sealed_report("en");
  // The report gets the real control characters; turning them into escapes is left to the export.
  report.device_name = std::string(letters, 'W') + "\u2067x\u2069";
  record::seal_audit_report(report);
  const std::string flat = squeeze(export_and_check(report, env(), "cut-escape"));
  EXPECT_NE(flat.find("Device" + kept + "\u2026Operator"), std::string::npos) << flat;
  // Looks for an escape that is opened and runs into the ellipsis before its closing brace.
  EXPECT_FALSE(std::regex_search(flat, std::regex("\\\\u\\{[0-9a-f]*\u2026"))) << "an escape cut short: " << flat;
}

TEST_F(AuditPdfTest, EmptyReportShowsZeroCountsAndNothingFlagged) {
  auto report = sealed_report("en");
  // With everything optional gone, the operator cell shows a dash, the device cell drops the
  // system along with its separator, and the summary section is left out altogether.
  report.entries.clear();
  report.narrative.reset();
  report.operator_name.clear();
  report.os.clear();
  record::seal_audit_report(report);
  const std::string flat = squeeze(export_and_check(report, env(), "empty"));
  for (const char* s : {"High 0 · Medium 0 · Low 0", "No sensitive operations were detected in this session.",
                        "Device Build box · 123 456 789 Operator —", "0 · Flagged 0"})
    EXPECT_NE(flat.find(squeeze(s)), std::string::npos) << s;
  EXPECT_EQ(flat.find("Summary"), std::string::npos);
}

TEST_F(AuditPdfTest, TamperedReportIsPrintedWithTheFailureNeverResealed) {
  // Sealed once and copied for each case, so an edit does not carry over into the next.
  const auto original = sealed_report("en");
  struct Case {
    const char* name;
    std::function<void(record::AuditReport&)> edit;
  };
  const Case cases[] = {
      {"entry text edited", [](record::AuditReport& r) { r.entries[1].text = "ls"; }},
      {"flag removed", [](record::AuditReport& r) { r.entries[1].flags.clear(); }},
      {"digest replaced", [](record::AuditReport& r) { r.digest = std::string(64, 'a'); }},
      {"entries out of order with the old chain",
       [](record::AuditReport& r) { std::swap(r.entries[0], r.entries[3]); }},
      {"narrative edited", [](record::AuditReport& r) { r.narrative->text = "Nothing happened."; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = original;
    c.edit(report);
    // Makes sure the edit really breaks the seal; otherwise the checks below would test nothing.
    ASSERT_FALSE(record::audit_report_intact(report));
    const std::string flat = squeeze(export_and_check(report, env(), "tampered"));
    // The stored digest stays, the failure beside it, the recomputed digest below.
    EXPECT_NE(flat.find("SHA-256" + report.digest + "·integritycheckFAILED"), std::string::npos) << flat;
    // The digest worked out from the present content is printed too, so a reader can compare it
    // with the stored one.
    EXPECT_NE(flat.find(record::compute_audit_chain(report).digest), std::string::npos);
    EXPECT_NE(flat.find(squeeze("integrity check FAILED: this report was changed after it was sealed.")),
              std::string::npos);
    // The attachment is what was received: same chain, same digest, same order.
    auto attached = base::read_file(dir.path() / "tampered.json");
    ASSERT_TRUE(attached);
    auto back = record::audit_report_from_json(*base::parse_json(*attached));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, report);
  }
}

// A report that was never sealed (no chain, no digest) is printed as one
// that was never sealed, not as one changed after its sealing.
TEST_F(AuditPdfTest, AReportNeverSealedSaysSo) {
  struct Case {
    const char* locale;
    const char* said;
    const char* not_said;
  };
  const Case cases[] = {
      {"en", "NOT SEALED: this report was never sealed; nothing shows whether its content was changed.",
       "changed after it was sealed"},
      {"zh", "未密封：此报告从未密封，无法确认其内容是否被修改。", "本报告在密封后被修改"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    auto report = sealed_report(c.locale);
    // Both parts of the seal are removed and the entries stay. The tampered cases differ in that
    // they keep a chain and a digest that do not fit.
    report.chain.clear();
    report.digest.clear();
    const std::string flat = squeeze(export_and_check(report, env(), std::string("unsealed-") + c.locale));
    EXPECT_NE(flat.find(squeeze(c.said)), std::string::npos) << flat;
    // The wording for a changed report must not appear as well, since without a seal nothing can
    // be said about changes.
    EXPECT_EQ(flat.find(squeeze(c.not_said)), std::string::npos) << flat;
  }
}

TEST_F(AuditPdfTest, PrintsTheDeviceKeySignatureVerdict) {
  // The signature is looked up by recording, so the test needs a store with a real recording file
  // in it. Key and id are fixed bytes, and the file's name is the id's text with the .trrec
  // ending.
  const fs::path folder = dir.path() / "recordings";
  fs::create_directories(folder);
  std::array<std::uint8_t, 32> key_bytes{};
  key_bytes.fill(7);
  const record::RecordingStore store{folder, record::SecretKey(key_bytes)};
  record::RecordingId rid{};
  rid.fill(3);
  const std::string id = record::recording_id_text(rid);
  Json info = Json::object();
  info["codec"] = "h264";
  info["deviceId"] = "123456789";
  info["deviceName"] = "Desk";
  info["height"] = 720;
  info["mandatory"] = false;
  info["sessionId"] = "s-1";
  info["width"] = 1280;
  ASSERT_TRUE(record::create_recording_file(folder / (id + ".trrec"), store.master_key, rid, info));

  auto device_key = rdv_client::DeviceKey::generate();
  // The signer calls back into device_key by reference, so the key has to live as long as the
  // signer.
  record::AuditSigner signer{device_key.public_key(), [&](base::ByteView m) { return device_key.sign(m); }};
  // Seals the report for this recording, signs the digest and returns the sealed report as JSON.
  // The exports below find that signature again through the store.
  auto sealed_json = record::audit_seal_command(&store, report_json(sealed_report("en")), Json(id), &signer);
  ASSERT_TRUE(sealed_json) << sealed_json.error();
  const auto sealed = *record::audit_report_from_json(*sealed_json);
  // Read from the store and not computed here, so the page is compared with what a lookup for this
  // digest gives. It must be 64 characters, the length of a SHA-256 in hexadecimal.
  const std::string fingerprint = record::check_audit_signature(store, id, sealed.digest)->key_fingerprint;
  ASSERT_EQ(fingerprint.size(), 64u);

  auto e = env();
  // Gives the export access to the signature. It is a plain pointer, so the store has to outlive
  // each export made with this environment.
  e.store = &store;
  std::string flat = squeeze(export_and_check(sealed, e, "signed"));
  EXPECT_NE(flat.find(squeeze("Device-key signature: verified · key fingerprint SHA-256 " + fingerprint)),
            std::string::npos)
      << flat;

  // Chain and digest recomputed over an edit: the chain passes, the signature does not.
  auto forged = sealed;
  forged.entries[1].text = "ls";
  // Sealing again yields a matching chain and a new digest, but does not touch the signature in
  // the store, which was made for the old one.
  record::seal_audit_report(forged);
  flat = squeeze(export_and_check(forged, e, "forged"));
  EXPECT_EQ(flat.find("integritycheckFAILED"), std::string::npos);
  EXPECT_NE(flat.find(squeeze("Device-key signature: INVALID (the signature does not match this digest) · key "
                              "fingerprint SHA-256 " +
                              fingerprint)),
            std::string::npos)
      << flat;

  // An entry edited and the chain left as sealed: the signature still holds
  // for the stored digest, which no longer belongs to this content.
  auto edited = sealed;
  // Not sealed again on purpose: the stored digest stays the signed one, so a lookup by digest
  // alone would find a valid signature. The page must not call that verified.
  edited.entries[1].text = "ls";
  flat = squeeze(export_and_check(edited, e, "edited"));
  EXPECT_NE(flat.find("integritycheckFAILED"), std::string::npos);
  EXPECT_EQ(flat.find(squeeze("Device-key signature: verified")), std::string::npos) << flat;
  EXPECT_NE(flat.find(squeeze("Device-key signature: covers the stored digest only; the content above does not "
                              "match it · key fingerprint SHA-256 " +
                              fingerprint)),
            std::string::npos)
      << flat;

  // Without recording storage the signature cannot be looked up.
  flat = squeeze(export_and_check(sealed, env(), "no-store"));
  EXPECT_NE(flat.find(squeeze("Device-key signature: could not be checked: Recording storage is not available.")),
            std::string::npos)
      << flat;

  // A report naming a recording this store does not have.
  auto elsewhere = sealed;
  // An id of the right length that was not recorded here. Sealing again keeps the integrity check
  // passing, so that the lookup is what fails.
  elsewhere.recording_id = std::string(32, 'f');
  record::seal_audit_report(elsewhere);
  flat = squeeze(export_and_check(elsewhere, e, "elsewhere"));
  EXPECT_NE(flat.find(squeeze("Device-key signature: could not be checked: recording")), std::string::npos) << flat;
}

// A given destination is accepted inside the export folder or when the save dialog's callback
// confirms it. Each case compares the exact path written or the exact error.
TEST_F(AuditPdfTest, DestinationRules) {
  const auto report = sealed_report("en");
  auto e = env();
  fs::create_directories(export_folder());
  const fs::path chosen = dir.path() / "elsewhere" / "chosen.pdf";
  fs::create_directories(chosen.parent_path());
  // Stands in for the save dialog and accepts this one path, which lies outside the export folder,
  // so the case passes by this rule alone.
  e.chosen_in_save_dialog = [&](const fs::path& p) { return p == chosen; };
  const std::string refused = "Audit reports can only be exported into the folder " + export_folder().string() +
                              " or to a file chosen in the save dialog.";
  struct Case {
    const char* name;
    Json dest;
    std::string answer;  // the path written, or the error
    bool ok;
  };
  // The climbing path starts with the export folder's own name and leaves it by "..", so comparing
  // the beginning of the text is not enough. The missing folder passes the rule, as it lies
  // inside, and fails later when the file is written.
  const Case cases[] = {
      {"inside the export folder", Json((export_folder() / "mine.pdf").string()),
       (export_folder() / "mine.pdf").string(), true},
      {"chosen in the save dialog", Json(chosen.string()), chosen.string(), true},
      {"anywhere else", Json((dir.path() / "x.pdf").string()), refused, false},
      {"climbing out of the export folder", Json((export_folder() / ".." / "x.pdf").string()), refused, false},
      {"relative", Json("x.pdf"), refused, false},
      {"a folder that does not exist", Json((export_folder() / "nope" / "x.pdf").string()), "No such file or directory",
       false},
      {"not a text", Json(5), "invalid args `dest` for command `audit_export_pdf`: invalid type: expected a string",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = audit_export_pdf_command(e, report_json(report), c.dest);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(c.answer));
      EXPECT_TRUE(base::read_file(c.answer)->starts_with("%PDF-1.7"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.answer);
    }
  }
  // Folders missing from a given destination are not created on the way to the error.
  EXPECT_FALSE(fs::exists(export_folder() / "nope"));
}

// The default name is the device's and the second the session started; a
// name taken already, by an earlier export of this report or by another
// session that started in the same second, is kept and the next free one
// taken.
TEST_F(AuditPdfTest, DefaultNamesNeverReplaceAnotherReport) {
  auto report = sealed_report("en");
  // The spaces at the ends are dropped and slash and colon become underscores, so this name and
  // "a:b/c" below both give "a_b_c" and compete for one file name.
  report.device_name = " a/b:c ";
  // 1700000000 s is 22:13:20 UTC on 14 November, and 480 minutes later it is 06:13:20 on the 15th.
  // The 999 ms here and the 123 ms of the other session are cut off, so both fall into the same
  // second.
  report.started_at = 1700000000999;
  record::seal_audit_report(report);
  auto other_session = report;
  other_session.session_id = "sess-43";
  other_session.device_name = "a:b/c";
  other_session.started_at = 1700000000123;
  other_session.operator_name = "Another operator";
  record::seal_audit_report(other_session);
  // The same session and start as the first report with another operator, so the three files can
  // be told apart by their text.
  auto again = report;
  again.operator_name = "Someone else";
  record::seal_audit_report(again);
  // Named by when the session started on the report's clock, not by a raw epoch second.
  const struct {
    const record::AuditReport& report;
    const char* file;
    const char* operator_name;
  } cases[] = {
      {report, "Audit a_b_c 2023-11-15 06.13.20.pdf", "Ann Operator"},
      {other_session, "Audit a_b_c 2023-11-15 06.13.20 (1).pdf", "Another operator"},
      {again, "Audit a_b_c 2023-11-15 06.13.20 (2).pdf", "Someone else"},
  };
  // The order of the cases matters: each export finds the names of those before it taken and gets
  // the next number.
  for (const auto& c : cases) {
    auto path = audit_export_pdf_command(env(), report_json(c.report), Json());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, Json((export_folder() / c.file).string()));
  }
  // Runs after all the exports are done, so a later one that had replaced an earlier file would
  // show here by the wrong operator.
  for (const auto& c : cases) {
    auto text = run_tool({"pdftotext", (export_folder() / c.file).string(), "-"});
    EXPECT_NE(text.out.find(c.operator_name), std::string::npos) << c.file;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(export_folder())) ++files;
  // Also shows that no extra file, such as a temporary one, stays in the folder.
  EXPECT_EQ(files, std::size(cases));
}

TEST_F(AuditPdfTest, Failures) {
  const auto report = sealed_report("en");
  // Exists and can be read but holds plain text, which parts the case of a bad font from that of a
  // missing file.
  const fs::path not_a_font = dir.path() / "not-a-font.ttc";
  std::ofstream(not_a_font) << "plain text";
  struct Case {
    const char* name;
    std::vector<FontCandidate> fonts;
    // Null keeps the lookup that env() sets up.
    std::function<base::Result<fs::path, std::string>()> documents;
    Json report;
    std::string error;
  };
  // The lookup's own message is not passed on: the command answers "unknown path".
  const auto no_home = []() -> base::Result<fs::path, std::string> { return base::Err{std::string("no home")}; };
  const std::string missing = (dir.path() / "missing.ttc").string();
  const std::string junk = not_a_font.string();
  // The first readable font file decides. In the second case a good font follows the bad one and
  // is not tried, so the export fails instead of changing fonts unnoticed. Face 40 is asked for
  // once as the regular and once as the bold face, and both must be refused.
  const Case cases[] = {
      {"no font file readable", {{missing, 0, std::nullopt}}, nullptr, report_json(report), std::string(kNoFont)},
      {"first readable file is not a font",
       {{missing, 0, std::nullopt}, {junk, 0, std::nullopt}, kFontCandidates[0]},
       nullptr,
       report_json(report),
       "unusable font"},
      {"no such face in the collection",
       {{kFontCandidates[0].file, 40, std::nullopt}},
       nullptr,
       report_json(report),
       "unusable font"},
      {"no such bold face", {{kFontCandidates[0].file, 2, 40}}, nullptr, report_json(report), "unusable font"},
      {"no home folder", kFontCandidates, no_home, report_json(report), "unknown path"},
      {"not a report", kFontCandidates, nullptr, Json::object(),
       "invalid args `report` for command `audit_export_pdf`: missing field `version`"},
  };
  // The cases share one temporary folder, so the check after the loop covers all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e.fonts = c.fonts;
    if (c.documents) e.documents = c.documents;
    auto r = audit_export_pdf_command(e, c.report, Json());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing was left behind.
  EXPECT_FALSE(fs::exists(dir.path() / "Documents"));
}

}  // namespace
}  // namespace tr::auditpdf
