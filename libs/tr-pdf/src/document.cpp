/*
 * Turns drawing calls into PDF operators and then into one finished byte string. A page collects
 * operators in tail_ until a text run takes them over, so the painting order follows the order of
 * the calls. Glyphs are recorded as indexes into a variant table that belongs to the font and is
 * shared by the pages, which is why text can be written out only in finish(). There the fonts are
 * subset first, then page contents, attachments, information and catalog become numbered objects,
 * and the cross-reference table comes last. A font has to be added before text is drawn with it,
 * because unknown indexes are skipped.
 */
#include "tr/pdf/document.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "subset.hpp"
#include "text_runs.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/utf8.hpp"

namespace tr::pdf {

// Every glyph drawn gets one code for each text it stands for, so the text
// layer reads what the report says even where one glyph shows several
// characters (the missing-glyph box above all). Codes are two bytes: past
// 65,536 variants a font gets a further encoding, a font resource of its own
// over the same embedded program.
struct Document::FontUse {
  std::shared_ptr<const FontFace> face;
  // Kept ordered, so the same glyphs give the same subset tag whatever order they were drawn in.
  std::set<std::uint32_t> glyphs;
  std::vector<std::pair<std::uint32_t, std::u32string>> variants;  // glyph, its text; the index makes the code
  // The reverse of `variants`: the mapped value is the position of the same pair in that vector,
  // so the two must grow together.
  std::map<std::pair<std::uint32_t, std::u32string>, std::uint32_t> variant_of;

  // Answers the variant number for a glyph and its text, adding it on first use. With an empty
  // table, (5, "a") gets 0, (5, "b") gets 1, and (5, "a") again gets 0. Numbers already handed out
  // sit in page runs, so entries must not be moved or removed.
  std::uint32_t variant(std::uint32_t glyph, std::u32string text) {
    glyphs.insert(glyph);
    auto [it, added] = variant_of.try_emplace({glyph, std::move(text)}, static_cast<std::uint32_t>(variants.size()));
    if (added) variants.push_back(it->first);
    return it->second;
  }
};

namespace {

// Decimal without exponent, at most three decimals.
std::string num(double v) {
  // "nan" and "inf" are not PDF numbers, so a non-finite value is written as 0.
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  // The fixed three decimals guarantee a point, which stops the loop before it reaches the zeros
  // of a whole number: "100.000" becomes "100." and then "100", while "12.500" becomes "12.5". A
  // tiny negative such as -0.0001 ends as "-0" and is turned into "0".
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0" || s.empty()) s = "0";
  return s;
}

// Scales 0..255 to the 0..1 range that `rg` expects, so 128 is written as 0.502. This sets the
// fill colour, which paints both rectangles and text.
std::string colour_op(Rgb c) { return num(c.r / 255.0) + " " + num(c.g / 255.0) + " " + num(c.b / 255.0) + " rg\n"; }

// A PDF name: delimiters, '#' and bytes outside the printable range as #xx.
std::string pdf_name(std::string_view text) {
  static constexpr std::string_view kDelimiters = "()<>[]{}/%#";
  std::string out = "/";
  // The bytes are read as unsigned so that those from 0x80 up compare above 0x7e instead of
  // turning negative. "application/json" comes out as /application#2Fjson.
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e || kDelimiters.find(static_cast<char>(c)) != std::string_view::npos) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "#%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void append_utf16be_hex(std::string& out, char32_t cp) {
  char buf[16];
  if (cp >= 0x10000) {
    // Code points past U+FFFF need a surrogate pair. For U+1F600, v is 0xF600: the upper ten bits,
    // 0x3D, give D83D and the lower ten, 0x200, give DE00.
    const char32_t v = cp - 0x10000;
    std::snprintf(buf, sizeof buf, "%04X%04X", static_cast<unsigned>(0xD800 + (v >> 10)),
                  static_cast<unsigned>(0xDC00 + (v & 0x3ff)));
  } else {
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cp));
  }
  out += buf;
}

// A text string: UTF-16BE with a byte-order mark, written in hex.
std::string text_string(std::string_view utf8) {
  // FEFF is the byte-order mark; "A" becomes <FEFF0041>, and empty text leaves the mark alone.
  std::string out = "<FEFF";
  for (char32_t cp : base::utf8_code_points(utf8)) append_utf16be_hex(out, cp);
  return out + ">";
}

// A literal string of printable ASCII (anything else is dropped).
std::string ascii_string(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) continue;
    // An unescaped parenthesis or backslash would change where the string ends or what it holds,
    // so "a(b" is written as (a\(b).
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + ")";
}

base::Result<std::string, std::string> deflate(std::string_view data) {
  // compressBound gives the largest size the packed data can take, so the buffer is big enough for
  // input that does not shrink. compress2 then replaces `size` with the real length, to which the
  // string is cut.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return base::Err{std::string("stream compression failed")};
  }
  out.resize(size);
  return out;
}

// Holds the bodies of the indirect objects until they are written. An object's number is its
// position in bodies_ plus one, since number 0 is reserved in the cross-reference table.
class Objects {
 public:
  // Gives out a number before the body exists, so that objects can refer to each other in either
  // direction. The body must be filled in with set() before write().
  int reserve() {
    bodies_.emplace_back();
    return static_cast<int>(bodies_.size());
  }
  void set(int id, std::string body) { bodies_[static_cast<std::size_t>(id - 1)] = std::move(body); }
  // A Flate-compressed stream; `dict` holds the entries besides /Length and /Filter.
  base::Result<void, std::string> set_stream(int id, const std::string& dict, std::string_view data) {
    // Compression comes first because /Length must state the packed size. On failure the body of
    // `id` stays as it was.
    auto packed = deflate(data);
    if (!packed) return base::Err{packed.error()};
    set(id, "<<" + dict + " /Length " + std::to_string(packed->size()) + " /Filter /FlateDecode>>\nstream\n" + *packed +
                "\nendstream");
    return base::ok_result;
  }
  int add(std::string body) {
    const int id = reserve();
    set(id, std::move(body));
    return id;
  }
  base::Result<int, std::string> add_stream(const std::string& dict, std::string_view data) {
    const int id = reserve();
    if (auto r = set_stream(id, dict, data); !r) return base::Err{r.error()};
    return id;
  }
  // Joins the objects into the file. The order is fixed: offsets are taken as the bodies are
  // appended, the table needs those offsets, and the trailer needs the position of the table.
  std::string write(int root, int info) const {
    // The second line is a comment with four bytes above 0x7F, which marks the file as binary for
    // tools that would otherwise treat it as text.
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Entry 0 is the head of the free list, hence one entry more than there are objects.
    out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
      char line[24];
      // Each entry must be exactly 20 bytes, because readers find entry n by multiplication: ten
      // digits, a space, five digits, a space, the letter, a space and a newline.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      out += line;
    }
    // The identifier is derived from everything written so far rather than from time or chance, so
    // equal output gets an equal identifier. The first 16 bytes of the hash serve for both halves.
    const auto id = base::sha256(base::as_bytes(out));
    const std::string id_hex = base::to_hex(std::span(id.data(), 16));
    out += "trailer\n<</Size " + std::to_string(bodies_.size() + 1) + " /Root " + ref(root) + " /Info " + ref(info) +
           " /ID [<" + id_hex + "> <" + id_hex + ">]>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }
  static std::string ref(int id) { return std::to_string(id) + " 0 R"; }

 private:
  std::vector<std::string> bodies_;
};

// Four digits for a two-byte code; the mask keeps larger values from widening the code.
std::string hex4(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v & 0xFFFF));
  return buf;
}

std::string to_unicode_cmap(const std::map<std::uint32_t, std::u32string>& by_code) {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  // Codes without text get no mapping, which keeps the silent glyphs of a cluster out of the text
  // layer.
  std::vector<std::pair<std::uint32_t, const std::u32string*>> entries;
  for (const auto& [code, text] : by_code)
    if (!text.empty()) entries.emplace_back(code, &text);
  // One bfchar block may hold at most 100 entries, so 250 entries are written as blocks of 100,
  // 100 and 50.
  for (std::size_t i = 0; i < entries.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, entries.size() - i);
    out += std::to_string(n) + " beginbfchar\n";
    for (std::size_t k = i; k < i + n; ++k) {
      out += "<" + hex4(entries[k].first) + "> <";
      // A code may stand for several characters: a ligature for "fi" maps to <00660069>.
      for (char32_t cp : *entries[k].second) append_utf16be_hex(out, cp);
      out += ">\n";
    }
    out += "endbfchar\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

// Six capitals naming a subset, the same for the same glyphs of the same face.
std::string subset_tag(const FontFace& face, const std::set<std::uint32_t>& glyphs) {
  std::string seed = face.postscript_name();
  // The commas keep glyph lists apart that would otherwise run together, such as 1, 23 and 12, 3.
  for (std::uint32_t g : glyphs) seed += "," + std::to_string(g);
  const auto h = base::sha256(base::as_bytes(seed));
  std::string tag;
  for (int i = 0; i < 6; ++i) tag.push_back(static_cast<char>('A' + h[static_cast<std::size_t>(i)] % 26));
  return tag;
}

constexpr std::size_t kCodesPerEncoding = 65536;

// The page resource name of a font's encoding: F0, then F0_1 and on.
std::string resource_name(std::size_t font, std::size_t encoding) {
  // Used both for the font resources and for the Tf operators in page content; the two must agree,
  // or a page would select a font it does not list.
  return "F" + std::to_string(font) + (encoding == 0 ? std::string() : "_" + std::to_string(encoding));
}

// The encoding CMap: each two-byte code to the CID of its glyph.
std::string encoding_cmap_text(const std::string& name, const FontSubset& s,
                               const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cids) {
  std::string out =
      "%!PS-Adobe-3.0 Resource-CMap\n/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo 3 dict dup begin\n/Registry " +
      ascii_string(s.registry) + " def\n/Ordering " + ascii_string(s.ordering) + " def\n/Supplement " +
      std::to_string(s.supplement) + " def\nend def\n/CMapName " + pdf_name(name) +
      " def\n/CMapType 1 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  // The same limit of 100 entries per block as for bfchar.
  for (std::size_t i = 0; i < cids.size(); i += 100) {
    const std::size_t n = std::min<std::size_t>(100, cids.size() - i);
    out += std::to_string(n) + " begincidchar\n";
    for (std::size_t k = i; k < i + n; ++k)
      out += "<" + hex4(cids[k].first) + "> " + std::to_string(cids[k].second) + "\n";
    out += "endcidchar\n";
  }
  out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return out;
}

// Font units to thousandths of an em, rounded to the three decimals num() prints. The TJ
// adjustments are thus computed against the very width written to /W: 1229 units at 2048 per em
// give 600.098 in both places.
double width_1000(const FontFace& face, std::int32_t units) {
  return std::round(units * 1000.0 / face.metrics().units_per_em * 1000.0) / 1000.0;
}

}  // namespace

void Page::fill_rect(double x, double y, double w, double h, Rgb colour) {
  // A zero width or height passes this check; only negative or non-finite values are dropped.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0) return;
  tail_ += colour_op(colour) + num(x) + " " + num(y) + " " + num(w) + " " + num(h) + " re f\n";
}

void Page::draw_text(std::size_t font, std::string_view text, double x, double y, double size, Rgb colour) {
  draw_text(std::span<const std::size_t>(&font, 1), text, x, y, size, colour);
}

void Page::draw_text(std::span<const std::size_t> fonts, std::string_view text, double x, double y, double size,
                     Rgb colour) {
  if (text.empty() || !std::isfinite(size) || size <= 0) return;
  // `ids` and `faces` run in parallel. Skipped indexes make positions in `faces` differ from
  // document font indexes, so a piece's face has to be mapped back through `ids`.
  std::vector<std::size_t> ids;
  std::vector<const FontFace*> faces;
  for (std::size_t f : fonts) {
    if (f >= doc_->fonts_.size()) continue;
    ids.push_back(f);
    faces.push_back(doc_->fonts_[f]->face.get());
  }
  if (faces.empty()) return;
  // Placed left to right, written in the order of the text: extraction
  // that follows the content reads right-to-left pieces in their place.
  const std::size_t first = runs_.size();
  std::string ahead = std::move(tail_);  // what was drawn before the line stays before it
  // With tail_ empty, the first piece drawn cannot pick up the earlier operators; after the sort
  // below its run may no longer be the first.
  tail_.clear();
  std::vector<std::pair<std::size_t, std::size_t>> order;  // text start, run
  double pen = x;
  for (const TextPiece& piece : text_pieces(faces, text)) {
    const std::size_t before = runs_.size();
    pen += draw_piece(ids[piece.face], text, piece.start, piece.length, piece.rtl, piece.script, pen, y, size, colour);
    // A piece that shapes to no glyphs adds no run and must not enter the order.
    if (runs_.size() > before) order.emplace_back(piece.start, runs_.size() - 1);
  }
  std::sort(order.begin(), order.end());
  std::vector<GlyphRun> placed;
  // Runs are moved out before being put back, since they change places among the same slots. If
  // pieces starting at bytes 0, 10 and 4 were drawn in that order, the runs are taken as first,
  // third, second.
  for (const auto& [start, run] : order) placed.push_back(std::move(runs_[run]));
  // Nothing was drawn, so the earlier operators go back to tail_ instead of being lost.
  if (placed.empty()) {
    tail_ = std::move(ahead);
    return;
  }
  placed.front().before = ahead + placed.front().before;
  // Each run added by this call has one entry in `order`, so `placed` fills exactly the slots from
  // `first` on.
  for (std::size_t i = 0; i < placed.size(); ++i) runs_[first + i] = std::move(placed[i]);
}

double Page::draw_piece(std::size_t font, std::string_view text, std::size_t start, std::size_t length, bool rtl,
                        std::uint32_t script, double x, double y, double size, Rgb colour) {
  auto& use = *doc_->fonts_[font];
  const FontFace& face = *use.face;
  const auto glyphs = face.shape(text, start, length, rtl, script);
  if (glyphs.empty()) return 0;
  const double upem = face.metrics().units_per_em;
  const auto units = [&](std::int32_t v) { return v * 1000.0 / upem; };  // thousandths of an em
  GlyphRun run;
  // TJ moves by each glyph's /W width; the shaper's advances and offsets
  // become adjustments between glyphs (the first glyph's offset moves the start).
  const double start_x = x + units(glyphs[0].x_offset) * size / 1000.0;
  // Colour and an absolute text matrix are set for every run, so a run does not depend on the one
  // before it. That is what allows draw_text to reorder them.
  run.before = std::move(tail_) + colour_op(colour) + "BT\n1 0 0 1 " + num(start_x) + " " + num(y) + " Tm\n";
  tail_.clear();
  run.font = font;
  run.size = size;
  // Cluster starts in text order: a cluster's characters run up to the next
  // one. One glyph of it carries its text; the others carry none.
  std::vector<std::uint32_t> starts;
  starts.reserve(glyphs.size());
  for (const auto& g : glyphs) starts.push_back(g.cluster);
  // Right-to-left glyphs arrive with falling cluster offsets; the binary search below needs them
  // rising.
  std::sort(starts.begin(), starts.end());
  const std::size_t piece_end = start + length;
  // The glyph that carries a cluster's text: its first one that moves the
  // pen (the base letter rather than a mark over it), else its first.
  std::vector<bool> carries(glyphs.size(), false);
  // Walks groups of neighbouring glyphs that share a cluster and marks one glyph in each group.
  for (std::size_t i = 0; i < glyphs.size();) {
    std::size_t j = i;
    while (j < glyphs.size() && glyphs[j].cluster == glyphs[i].cluster) ++j;
    std::size_t pick = i;
    for (std::size_t k = i; k < j; ++k)
      if (glyphs[k].x_advance != 0) {
        pick = k;
        break;
      }
    carries[pick] = true;
    i = j;
  }
  double advance = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const auto& g = glyphs[i];
    // Finds the first start beyond this cluster, passing over duplicates. With starts 4, 4, 7 and
    // a piece ending at 9, cluster 4 covers bytes 4 to 6 and cluster 7 covers bytes 7 and 8.
    const auto next = std::upper_bound(starts.begin(), starts.end(), g.cluster);
    const std::size_t end = next == starts.end() ? piece_end : std::min<std::size_t>(*next, piece_end);
    std::u32string chars;
    if (carries[i] && g.cluster < end) chars = base::utf8_code_points(text.substr(g.cluster, end - g.cluster));
    // Glyphs that carry nothing are still registered, with empty text, so that they are embedded
    // and get a code.
    run.glyphs.push_back(use.variant(g.glyph, std::move(chars)));
    const double next_offset = i + 1 < glyphs.size() ? units(glyphs[i + 1].x_offset) : 0.0;
    // The distance from where this glyph is drawn to where the next one is: the advance plus the
    // change in horizontal offset.
    const double move = units(g.x_advance) + next_offset - units(g.x_offset);
    // TJ subtracts its numbers from the position, hence the sign. If the next glyph should start
    // after 550 but the /W width is 600, the adjustment is 50 and pulls it back.
    run.shift_after.push_back(-(move - width_1000(face, face.advance(g.glyph))));
    run.rise.push_back(g.y_offset * size / upem);
    // Sums the plain advances without offsets, so a shifted mark does not displace the piece that
    // follows.
    advance += units(g.x_advance) * size / 1000.0;
  }
  run.after = "ET\n";
  runs_.push_back(std::move(run));
  return advance;
}

// Constructor and destructor are defined here because destroying fonts_ needs the complete
// FontUse, which the header only declares.
Document::Document() = default;
Document::~Document() = default;

// Faces are compared by pointer, so the same font loaded twice counts as two. Entries are never
// removed, which keeps the indexes held by page runs valid.
std::size_t Document::add_font(std::shared_ptr<const FontFace> face) {
  for (std::size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i]->face == face) return i;
  auto use = std::make_unique<FontUse>();
  use->face = std::move(face);
  fonts_.push_back(std::move(use));
  return fonts_.size() - 1;
}

Page& Document::add_page(double width, double height) {
  // The constructor is private to Page and its friend Document, which rules out make_unique. Each
  // page has its own allocation, so a returned reference stays valid when more pages are added.
  pages_.push_back(std::unique_ptr<Page>(new Page(*this, width, height)));
  return *pages_.back();
}

base::Result<base::Bytes, std::string> Document::finish() {
  Objects objects;
  // Reserved up front because every page names the page tree as its parent, while the tree can be
  // written only once the pages have their numbers.
  const int catalog = objects.reserve();
  const int pages_id = objects.reserve();

  // Fonts: subset what the pages used.
  std::vector<FontSubset> subsets(fonts_.size());
  std::string font_resources;
  for (std::size_t i = 0; i < fonts_.size(); ++i) {
    const FontUse& use = *fonts_[i];
    // A font without recorded glyphs appears in no run, so it is neither embedded nor listed as a
    // resource.
    if (use.glyphs.empty()) continue;
    const FontFace& face = *use.face;
    auto subset = subset_font(face, use.glyphs);
    if (!subset) return base::Err{subset.error()};
    subsets[i] = std::move(*subset);
    const FontSubset& s = subsets[i];
    const std::string base_font = subset_tag(face, use.glyphs) + "+" + face.postscript_name();
    const FontMetrics& m = face.metrics();
    const double k = 1000.0 / m.units_per_em;
    const std::string system_info = "<</Registry " + ascii_string(s.registry) + " /Ordering " +
                                    ascii_string(s.ordering) + " /Supplement " + std::to_string(s.supplement) + ">>";

    std::string program_dict;
    std::string file_key;
    std::string cid_subtype;
    // Stream entries, descriptor key and CIDFont subtype have to match the kind of program; a new
    // kind must set all three.
    switch (s.kind) {
      case FontProgram::TrueType:
        // /Length1 is the size of the uncompressed program, unlike the /Length that set_stream
        // adds.
        program_dict = " /Length1 " + std::to_string(s.program.size());
        file_key = "/FontFile2";
        cid_subtype = "/CIDFontType2";
        break;
      case FontProgram::CidKeyedCff:
        program_dict = " /Subtype /CIDFontType0C";
        file_key = "/FontFile3";
        cid_subtype = "/CIDFontType0";
        break;
      case FontProgram::OpenTypeCff:
        program_dict = " /Subtype /OpenType";
        file_key = "/FontFile3";
        cid_subtype = "/CIDFontType0";
        break;
    }
    auto file = objects.add_stream(program_dict,
                                   std::string_view(reinterpret_cast<const char*>(s.program.data()), s.program.size()));
    if (!file) return base::Err{file.error()};
    // Flags 4 marks the font as symbolic; 68 adds the italic bit, 64. The metrics are scaled by k
    // from font units to thousandths of an em.
    const int descriptor = objects.add(
        "<</Type /FontDescriptor /FontName " + pdf_name(base_font) + " /Flags " + (m.italic ? "68" : "4") +
        " /FontBBox [" + num(m.bbox[0] * k) + " " + num(m.bbox[1] * k) + " " + num(m.bbox[2] * k) + " " +
        num(m.bbox[3] * k) + "] /ItalicAngle 0 /Ascent " + num(m.ascender * k) + " /Descent " + num(m.descender * k) +
        " /CapHeight " + num(m.cap_height * k) + " /StemV 80 " + file_key + " " + Objects::ref(*file) + ">>");

    std::map<std::uint32_t, double> widths;  // CID -> width
    // Every glyph in use needs an entry in code_of. The widths are keyed by CID rather than by the
    // face's own glyph number, and the map puts them in rising order for /W.
    for (std::uint32_t g : use.glyphs) widths[s.code_of.at(g)] = width_1000(face, face.advance(g));
    std::string w = "[";
    for (const auto& [code, width] : widths) w += std::to_string(code) + " [" + num(width) + "] ";
    w += "]";
    std::string cid = "<</Type /Font /Subtype " + cid_subtype + " /BaseFont " + pdf_name(base_font) +
                      " /CIDSystemInfo " + system_info + " /FontDescriptor " + Objects::ref(descriptor) +
                      " /DW 1000 /W " + w;
    // Applies to TrueType outlines only: the CID is taken directly as the glyph index in the
    // subset.
    if (s.kind == FontProgram::TrueType) cid += " /CIDToGIDMap /Identity";
    const int descendant = objects.add(cid + ">>");
    // One font resource per 65,536 variants, each with its code-to-CID map
    // and its text for each code.
    for (std::size_t first = 0; first < use.variants.size(); first += kCodesPerEncoding) {
      // With 70,000 variants, encoding 0 holds 65,536 codes and encoding 1 the other 4,464;
      // variant 65,540 is code 4 of encoding 1. The page loop splits variant numbers by the same
      // division.
      const std::size_t encoding = first / kCodesPerEncoding;
      const std::size_t last = std::min(use.variants.size(), first + kCodesPerEncoding);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> cids;  // code, CID
      std::map<std::uint32_t, std::u32string> unicode;
      for (std::size_t v = first; v < last; ++v) {
        const auto code = static_cast<std::uint32_t>(v - first);
        // Several codes may lead to the same CID, which is how one glyph can stand for different
        // texts.
        cids.emplace_back(code, s.code_of.at(use.variants[v].first));
        if (!use.variants[v].second.empty()) unicode[code] = use.variants[v].second;
      }
      const std::string cmap_name = subset_tag(face, use.glyphs) + "-" + resource_name(i, encoding);
      auto encoding_cmap =
          objects.add_stream("/Type /CMap /CMapName " + pdf_name(cmap_name) + " /CIDSystemInfo " + system_info,
                             encoding_cmap_text(cmap_name, s, cids));
      if (!encoding_cmap) return base::Err{encoding_cmap.error()};
      auto to_unicode = objects.add_stream("", to_unicode_cmap(unicode));
      if (!to_unicode) return base::Err{to_unicode.error()};
      const int type0 = objects.add("<</Type /Font /Subtype /Type0 /BaseFont " + pdf_name(base_font) + " /Encoding " +
                                    Objects::ref(*encoding_cmap) + " /DescendantFonts [" + Objects::ref(descendant) +
                                    "] /ToUnicode " + Objects::ref(*to_unicode) + ">>");
      // Collected for the whole document: the pages all get the same resource list, whichever
      // fonts they use themselves.
      font_resources += "/" + resource_name(i, encoding) + " " + Objects::ref(type0) + " ";
    }
  }

  // Pages.
  std::string kids;
  for (const auto& page : pages_) {
    std::string content;
    for (const auto& run : page->runs_) {
      content += run.before;
      // Matches no real encoding, so the first glyph of a run selects the font and opens the TJ
      // array.
      std::size_t encoding = SIZE_MAX;
      // Starting from 0 is right only because a run that ends raised is reset below; the rise
      // outlasts ET.
      double rise = 0;
      for (std::size_t g = 0; g < run.glyphs.size(); ++g) {
        const std::uint32_t v = run.glyphs[g];
        const std::size_t glyph_encoding = v / kCodesPerEncoding;
        // Rounded to the precision num() prints, so invisible differences do not split the array.
        const double glyph_rise = std::round(run.rise[g] * 1000) / 1000;
        if (glyph_encoding != encoding || glyph_rise != rise) {
          // Font and rise cannot change inside a TJ array, so it is closed and reopened. The
          // adjustment after the previous glyph is already in the closed array and still takes
          // effect.
          if (g > 0) content += "] TJ\n";
          if (glyph_encoding != encoding)
            content += "/" + resource_name(run.font, glyph_encoding) + " " + num(run.size) + " Tf\n";
          if (glyph_rise != rise) content += num(glyph_rise) + " Ts\n";
          content += "[";
          encoding = glyph_encoding;
          rise = glyph_rise;
        }
        content += "<" + hex4(v % kCodesPerEncoding) + ">";
        // The adjustment after the last glyph is left out, as the next run sets its own position.
        // Variants 3 and 7 with an adjustment of 50 give [<0003>50<0007>] TJ.
        if (g + 1 < run.glyphs.size() && std::abs(run.shift_after[g]) >= 0.001) content += num(run.shift_after[g]);
      }
      content += "] TJ\n";
      if (rise != 0) content += "0 Ts\n";
      content += run.after;
    }
    content += page->tail_;
    auto stream = objects.add_stream("", content);
    if (!stream) return base::Err{stream.error()};
    const int id = objects.add("<</Type /Page /Parent " + Objects::ref(pages_id) + " /MediaBox [0 0 " +
                               num(page->width_) + " " + num(page->height_) + "] /Resources <</Font <<" +
                               font_resources + ">>>> /Contents " + Objects::ref(*stream) + ">>");
    kids += Objects::ref(id) + " ";
  }
  objects.set(pages_id, "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + ">>");

  // Attachments: embedded files that are also associated files of the document.
  std::string af;
  std::string names;
  // Name-tree keys go in byte order.
  std::stable_sort(files_.begin(), files_.end(),
                   [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
  for (const auto& f : files_) {
    auto stream = objects.add_stream("/Type /EmbeddedFile /Subtype " + pdf_name(f.mime_type) + " /Params <</Size " +
                                         std::to_string(f.bytes.size()) + ">>",
                                     std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
    if (!stream) return base::Err{stream.error()};
    // /F keeps only the printable ASCII characters of the name, while /UF carries it in full; both
    // point to the same stream.
    const int spec =
        objects.add("<</Type /Filespec /F " + ascii_string(f.name) + " /UF " + text_string(f.name) + " /Desc " +
                    text_string(f.description) + " /AFRelationship " + pdf_name(f.relationship) + " /EF <</F " +
                    Objects::ref(*stream) + " /UF " + Objects::ref(*stream) + ">>>>");
    af += Objects::ref(spec) + " ";
    names += ascii_string(f.name) + " " + Objects::ref(spec) + " ";
  }

  const int info = objects.add("<</Title " + text_string(info_.title) + " /Creator " + text_string(info_.creator) +
                               " /Producer " + text_string(info_.producer) + ">>");
  std::string root =
      "<</Type /Catalog /Pages " + Objects::ref(pages_id) + " /ViewerPreferences <</DisplayDocTitle true>>";
  if (!info_.language.empty()) root += " /Lang " + ascii_string(info_.language);
  // `af` and `names` refer to the same file specifications: one ties them to the document, the
  // other lists them by name.
  if (!files_.empty()) root += " /AF [" + af + "] /Names <</EmbeddedFiles <</Names [" + names + "]>>>>";
  objects.set(catalog, root + ">>");

  const std::string out = objects.write(catalog, info);
  return base::Bytes(out.begin(), out.end());
}

}  // namespace tr::pdf
