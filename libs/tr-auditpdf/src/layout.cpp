/*
 * Measures and wraps text, places it on report pages and draws the placed items. The layout
 * functions share the cursor layout.y, which grows down the page: each one breaks its text against
 * a chain of fonts, opens a new page when kBottomLimit would be passed, adds runs and rectangles,
 * and leaves the cursor below what it placed. They must therefore be called in reading order.
 * Drawing is a separate step that turns the top-down positions into PDF's bottom-up ones.
 */
#include "tr/auditpdf/layout.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "tr/auditpdf/labels.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"

namespace tr::auditpdf {
namespace {

// Row text starts at x 162, so a full line ends at 549, inside the tint that ends at 553.
constexpr double kRowTextWidth = 387;
constexpr double kRowLine = 13;
// Where rows and paragraphs start on a page after the first.
constexpr double kRowPageTop = 46;

// The first face in the chain that has the glyph sets the width, so the order of the faces
// matters. A character found in none is measured as glyph 0 of the first face. Advances are in
// font units: 500 of 1000 units per em at size 9 gives 4.5.
double char_width(const FaceChain& faces, char32_t c, double size) {
  for (const pdf::FontFace* face : faces)
    if (auto g = face->glyph_for(c)) return face->advance(*g) * size / face->metrics().units_per_em;
  if (faces.empty()) return size * 0.5;
  const pdf::FontFace& first = *faces.front();
  return first.advance(0) * size / first.metrics().units_per_em;
}

double width_of(const FaceChain& faces, std::u32string_view text, double size) {
  double w = 0;
  for (char32_t c : text) w += char_width(faces, c, size);
  return w;
}

bool is_break_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r'; }

// Tokens: a run of ASCII other than the five break characters, each of
// those alone, each non-ASCII character alone.
std::vector<std::u32string> tokens_of(std::u32string_view piece) {
  // A line may break between any two tokens, so non-ASCII text can break after each character
  // while an ASCII word stays whole: "ab 中文" gives "ab", " ", "中" and "文".
  std::vector<std::u32string> out;
  for (std::size_t i = 0; i < piece.size();) {
    const char32_t c = piece[i];
    if (c < 0x80 && !is_break_space(c)) {
      std::size_t j = i;
      while (j < piece.size() && piece[j] < 0x80 && !is_break_space(piece[j])) ++j;
      out.emplace_back(piece.substr(i, j - i));
      i = j;
    } else {
      out.emplace_back(1, c);
      ++i;
    }
  }
  return out;
}

std::string trimmed_end(const std::u32string& line) {
  return std::string(base::trim_unicode_space_end(base::utf8_from_code_points(line)));
}

bool only_white_space(const std::u32string& line) {
  return base::trim_unicode_space(base::utf8_from_code_points(line)).empty();
}

Rgb severity_colour(Severity s) {
  switch (s) {
    case Severity::High: return kHigh;
    case Severity::Medium: return kMedium;
    case Severity::Low: return kLow;
    case Severity::None: break;
  }
  return kMuted;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last, so month
  // lengths follow one formula. Day 0 of 1970 becomes 719468: era 4, year 369 of the era, day 306
  // of that year, which comes out as 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down to the era
  // that contains them.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next civil year.
  if (m <= 2) ++y;
}

// Rounds down where plain division would round toward zero: -1 second over 86400 gives day -1, not
// day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t local_seconds(std::uint64_t ms, std::int32_t offset_min) {
  return static_cast<std::int64_t>(ms / 1000) + static_cast<std::int64_t>(offset_min) * 60;
}

std::string two(std::int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

}  // namespace

// The order of the flags does not matter: low never replaces medium, and high ends the search.
// Unknown severity words are ignored, so an entry that has no others yields None.
Severity highest_severity(const record::AuditEntry& entry) {
  Severity s = Severity::None;
  for (const auto& f : entry.flags) {
    if (f.severity == "high") return Severity::High;
    if (f.severity == "medium") s = Severity::Medium;
    if (f.severity == "low" && s == Severity::None) s = Severity::Low;
  }
  return s;
}

// The main face comes first and so wins over the fallbacks. The chain holds bare pointers and must
// not outlive the faces it points to.
FaceChain PageLayout::faces(bool is_bold) const {
  FaceChain out{&face(is_bold)};
  for (const auto& f : is_bold ? bold_fallbacks : regular_fallbacks) out.push_back(f.get());
  return out;
}

double text_width(const FaceChain& faces, std::string_view text, double size) {
  if (text.empty() || faces.empty()) return 0;
  return width_of(faces, base::utf8_code_points(text), size);
}

double text_width(const pdf::FontFace& face, std::string_view text, double size) {
  return text_width(FaceChain{&face}, text, size);
}

std::vector<std::string> wrap_text(const pdf::FontFace& face, std::string_view text, double size, double max_width) {
  return wrap_text(FaceChain{&face}, text, size, max_width);
}

// Fills each line greedily and treats a line feed as a forced break. The result has at least one
// line: empty text gives one empty string, and a trailing line feed adds another.
std::vector<std::string> wrap_text(const FaceChain& face, std::string_view text, double size, double max_width) {
  std::vector<std::string> lines;
  const std::u32string all = base::utf8_code_points(text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = all.find(U'\n', start);
    const std::u32string_view piece =
        std::u32string_view(all).substr(start, lf == std::u32string::npos ? std::u32string::npos : lf - start);
    std::u32string line;
    double line_width = 0;
    for (const auto& token : tokens_of(piece)) {
      const double token_width = width_of(face, token, size);
      if (line_width + token_width <= max_width) {
        line += token;
        line_width += token_width;
        continue;
      }
      // A line of nothing but white space is dropped here, so an indent before an overlong word
      // leaves no blank line.
      if (!only_white_space(line)) lines.push_back(trimmed_end(line));
      line.clear();
      line_width = 0;
      for (char32_t c : token) {
        const double w = char_width(face, c, size);
        // A token wider than the line is split between characters. The check for an empty line
        // lets a character wider than max_width stand alone, so no empty lines are emitted before
        // it.
        if (!line.empty() && line_width + w > max_width) {
          lines.push_back(base::utf8_from_code_points(line));
          line.clear();
          line_width = 0;
        }
        line.push_back(c);
        line_width += w;
      }
      // When the token that overflowed was a space, it is discarded so that the next line does not
      // begin with it.
      if (only_white_space(line)) {
        line.clear();
        line_width = 0;
      }
    }
    // Pushed even when empty, which keeps the blank lines of the source text.
    lines.push_back(trimmed_end(line));
    if (lf == std::u32string::npos) break;
    start = lf + 1;
  }
  return lines;
}

namespace {

// The length of the escape "\u{hex}" that begins at `at`, 0 when none does.
std::size_t escape_at(std::u32string_view text, std::size_t at) {
  if (text.substr(at, 3) != U"\\u{") return 0;
  const auto is_hex = [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
  };
  constexpr std::size_t kMaxDigits = 6;
  std::size_t end = at + 3;
  while (end < text.size() && end - (at + 3) < kMaxDigits && is_hex(text[end])) ++end;
  return end > at + 3 && end < text.size() && text[end] == U'}' ? end + 1 - at : 0;
}

// The largest cut at or before `cut` that splits neither a character as it
// reads (a grapheme cluster) nor an escape.
std::size_t whole_cut(std::u32string_view text, std::size_t cut) {
  if (cut >= text.size()) return text.size();
  for (std::size_t at = 0; at < cut; ++at) {
    const std::size_t len = escape_at(text, at);
    if (len == 0) continue;
    // The cut falls inside this escape, so it moves to the escape's start and is checked again
    // there, since that point may itself lie inside a cluster. An escape of length 9 at 5 with a
    // cut at 8 retries with 5.
    if (at + len > cut) return whole_cut(text, at);
    at += len - 1;
  }
  const icu::UnicodeString shown =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> chars(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the cut is kept, having been checked against escapes alone.
  if (U_FAILURE(status) || !chars) return cut;
  chars->setText(shown);
  // Cuts count code points but ICU boundaries count UTF-16 units, so the position is converted
  // here and converted back below. A character outside the basic plane takes two units.
  const int32_t at16 = shown.moveIndex32(0, static_cast<int32_t>(cut));
  if (chars->isBoundary(at16)) return cut;
  const int32_t before = chars->preceding(at16);
  return before == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(shown.countChar32(0, before));
}

}  // namespace

// Here n counts code points, not bytes. The result can be shorter than n, even empty when the
// first cluster is longer than n.
std::string whole_prefix(std::string_view text, std::size_t n) {
  const std::u32string all = base::utf8_code_points(text);
  return base::utf8_from_code_points(std::u32string_view(all).substr(0, whole_cut(all, n)));
}

// Text that fits is returned as wrapped, without an ellipsis. Otherwise the first wrapped line is
// cut back to a whole character or escape, loses trailing spaces and middle dots, and gets the
// ellipsis. Text that starts with a line feed gives the ellipsis alone.
std::string one_line_text(const FaceChain& faces, std::string_view text, double size, double max_width) {
  const auto lines = wrap_text(faces, text, size, max_width);
  if (lines.size() <= 1) return lines.empty() ? std::string() : lines[0];
  // The first line is the text's beginning (white space before a word that
  // fills a line alone left out): cut there, or before, where whole.
  const std::u32string all = base::utf8_code_points(text);
  const std::u32string first = base::utf8_code_points(lines[0]);
  // Wrapping may have dropped leading white space, so the line's real offset is looked up before
  // the cut is measured in the full text. The cut needs the full text to see a cluster or escape
  // that runs past the line's end.
  const std::size_t at = first.empty() ? 0 : all.find(first);
  std::u32string kept;
  if (at == std::u32string::npos) {
    kept = first;
  } else {
    const std::size_t cut = whole_cut(all, at + first.size());
    if (cut > at) kept = all.substr(at, cut - at);
  }
  while (!kept.empty() && (kept.back() == U' ' || kept.back() == U'\u00B7')) kept.pop_back();
  return base::utf8_from_code_points(kept) + "\u2026";
}

std::string format_local_time(std::uint64_t ms, std::int32_t offset_min) {
  const std::int64_t t = local_seconds(ms, offset_min);
  // Rounding down keeps the seconds of the day between 0 and 86399 for times before 1970. With ms
  // 0 and offset -60, t is -3600, giving day -1 and 82800 seconds, shown as "1969-12-31 23:00:00
  // UTC-01:00".
  const std::int64_t days = floor_div(t, 86400);
  const std::int64_t secs = t - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  // The sign is printed separately, because an offset of -30 has zero whole hours and would
  // otherwise lose it. Widening first keeps the absolute value in range for the smallest 32-bit
  // offset.
  const std::int64_t off = std::abs(static_cast<std::int64_t>(offset_min));
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld UTC%c%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60), offset_min < 0 ? '-' : '+', static_cast<long long>(off / 60),
                static_cast<long long>(off % 60));
  return buf;
}

std::string format_time_of_day(std::uint64_t ms, std::int32_t offset_min) {
  std::int64_t s = local_seconds(ms, offset_min) % 86400;
  // The remainder of a negative time is negative, so a day is added to bring it into range.
  if (s < 0) s += 86400;
  return two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
}

void layout_heading(PageLayout& layout, std::string_view text) {
  // Asks for 40 units so that a heading is not left at the very bottom of a page. From y 100 the
  // baseline lands at 124, the rule at 130 and the cursor at 132.
  if (layout.y + 40 > kBottomLimit) {
    layout.new_page();
    layout.y = 70;
  } else {
    layout.y += 24;
  }
  layout.add(TextRun{std::string(text), kLeft, layout.y, 12, true, kInk});
  layout.add(FilledRect{kLeft, layout.y + 6, kContentWidth, 0.6, kHairline});
  layout.y += 8;
}

void layout_paragraph(PageLayout& layout, std::string_view text, bool bold, Rgb colour, double size) {
  for (auto& line : wrap_text(layout.faces(bold), text, size, kContentWidth)) {
    // Tested for each line, so a long paragraph can run over several pages. The cursor moves
    // before the line is added and ends on the last baseline.
    if (layout.y + 1.45 * size > kBottomLimit) {
      layout.new_page();
      layout.y = kRowPageTop;
    }
    layout.y += 1.45 * size;
    layout.add(TextRun{std::move(line), kLeft, layout.y, size, bold, colour});
  }
}

void layout_timeline_row(PageLayout& layout, const record::AuditEntry& entry, bool chinese, std::int32_t offset_min) {
  std::string text = entry.text;
  // The actor's name is put in front unless the text already begins with it.
  if (entry.actor && !entry.actor->empty() && !entry.text.starts_with(*entry.actor))
    text = *entry.actor + ": " + entry.text;
  const auto text_lines = wrap_text(layout.faces(false), text, 9, kRowTextWidth);

  std::vector<std::string> flag_lines;
  if (!entry.flags.empty()) {
    std::vector<std::string_view> seen;
    std::string joined;
    for (const auto& f : entry.flags) {
      // Each category appears once, with the rule and origin of its first flag; later flags of
      // that category add nothing to the line.
      if (std::find(seen.begin(), seen.end(), f.category) != seen.end()) continue;
      seen.push_back(f.category);
      if (!joined.empty()) joined += "  \u00B7  ";
      joined +=
          std::string(category_label(f.category, chinese)) + " (" + f.rule + ")" + (f.by == "model" ? " · AI" : "");
    }
    flag_lines = wrap_text(layout.faces(true), joined, 8, kRowTextWidth);
  }

  // A row that does not fit below the cursor starts a new page; one taller
  // than a page starts where it is (unless not a line fits there) and goes
  // on over as many pages as it needs, each part with its tint and bar, the
  // time and source at the head of the first.
  const std::size_t line_count = text_lines.size() + flag_lines.size();
  // Three lines take 13 * 3 + 6 = 45 units, the 6 being padding.
  const double h = kRowLine * static_cast<double>(line_count) + 6;
  const bool taller_than_a_page = kRowPageTop + h > kBottomLimit;
  const bool no_line_fits = layout.y + kRowLine + 6 > kBottomLimit;
  if (layout.y + h > kBottomLimit && (!taller_than_a_page || no_line_fits)) {
    layout.new_page();
    layout.y = kRowPageTop;
  }
  const Severity severity = highest_severity(entry);
  // Flags whose severities are all unknown leave the row untinted, though their line is still
  // printed.
  const bool tinted = !entry.flags.empty() && severity != Severity::None;
  std::size_t next = 0;
  do {
    const double top = layout.y;
    // Counts the lines that fit above the limit after padding: 60 units give 4. The minimum of one
    // makes each pass advance, so the loop ends.
    const auto room = static_cast<std::size_t>(std::max(1.0, std::floor((kBottomLimit - 6 - top) / kRowLine)));
    const std::size_t part = std::min(room, line_count - next);
    const double part_h = kRowLine * static_cast<double>(part) + 6;
    if (tinted) {
      // Low severity shares the medium tint; the narrow bar drawn over it carries its own colour.
      layout.add(FilledRect{42, top + 1, 511, part_h, severity == Severity::High ? kHighTint : kMediumTint});
      layout.add(FilledRect{42, top + 1, 2, part_h, severity_colour(severity)});
    }
    double b = top + 13;
    if (next == 0) {
      layout.add(TextRun{format_time_of_day(entry.at, offset_min), 46, b, 8.5, false, kMuted});
      layout.add(TextRun{std::string(source_label(entry.source, chinese)), 100, b, 8.5, false, kMuted});
    }
    // The index next runs through the text lines and then the flag lines as one sequence, and
    // keeps its value across pages. With three text lines, index 4 is flag_lines[1].
    for (const std::size_t end = next + part; next < end; ++next, b += kRowLine) {
      if (next < text_lines.size()) {
        layout.add(TextRun{text_lines[next], 162, b, 9, false, kInk});
      } else {
        layout.add(TextRun{flag_lines[next - text_lines.size()], 162, b, 8, true, severity_colour(severity)});
      }
    }
    layout.y = top + part_h;
    if (next < line_count) {
      layout.new_page();
      layout.y = kRowPageTop;
    }
  } while (next < line_count);
}

void draw_layout_item(pdf::Page& page, const LayoutItem& item, std::size_t regular, std::size_t bold) {
  // The spans point at this function's own parameters, so they are valid for the length of the
  // call and no longer.
  draw_layout_item(page, item, std::span<const std::size_t>(&regular, 1), std::span<const std::size_t>(&bold, 1));
}

void draw_layout_item(pdf::Page& page, const LayoutItem& item, std::span<const std::size_t> regular,
                      std::span<const std::size_t> bold) {
  if (const auto* t = std::get_if<TextRun>(&item)) {
    if (t->text.empty()) return;
    // PDF measures y from the bottom edge: a baseline at 100 on a page 842 high is drawn at 742.
    page.draw_text(t->bold ? bold : regular, t->text, t->x, page.height() - t->y, t->size, t->colour);
    return;
  }
  // A rectangle's y is its top edge while PDF wants the lower one, so the height is subtracted
  // too: y 100 and height 20 on a page 842 high give 722.
  const auto& r = std::get<FilledRect>(item);
  // The writer skips rectangles with non-finite corners or negative sizes.
  page.fill_rect(r.x, page.height() - r.y - r.height, r.width, r.height, r.colour);
}

}  // namespace tr::auditpdf
