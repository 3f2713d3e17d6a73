#pragma once
// The audit document's page layout: text measured with the font's character
// map and advances, wrapped to widths, and placed as text runs and filled
// rectangles on A4 pages (points, y from the top edge growing downwards).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr/pdf/document.hpp"
#include "tr/pdf/font.hpp"
#include "tr/record/audit.hpp"

namespace tr::auditpdf {

using pdf::Rgb;

inline constexpr double kPageWidth = 595;
inline constexpr double kPageHeight = 842;
inline constexpr double kLeft = 46;
inline constexpr double kContentWidth = 503;
inline constexpr double kBottomLimit = 778;
inline constexpr double kFooterBaseline = 810;

inline constexpr Rgb kAccent{232, 106, 42};
inline constexpr Rgb kInk{29, 27, 24};
inline constexpr Rgb kMuted{107, 102, 94};
inline constexpr Rgb kHairline{228, 223, 214};
inline constexpr Rgb kHigh{196, 50, 43};
inline constexpr Rgb kHighTint{251, 234, 232};
inline constexpr Rgb kMedium{183, 121, 15};
inline constexpr Rgb kMediumTint{251, 243, 226};
inline constexpr Rgb kLow{75, 111, 168};
inline constexpr Rgb kLowTint{251, 243, 226};
inline constexpr Rgb kGreen{47, 125, 79};
inline constexpr Rgb kGreenTint{239, 245, 238};

struct TextRun {
  std::string text;
  double x = 0;
  double y = 0;  // baseline
  double size = 0;
  bool bold = false;
  Rgb colour;
  bool operator==(const TextRun&) const = default;
};
struct FilledRect {
  double x = 0;
  double y = 0;  // top edge
  double width = 0;
  double height = 0;
  Rgb colour;
  bool operator==(const FilledRect&) const = default;
};
using LayoutItem = std::variant<TextRun, FilledRect>;

using FaceChain = std::vector<const pdf::FontFace*>;

struct PageLayout {
  std::vector<std::vector<LayoutItem>> pages{1};
  double y = 0;
  std::shared_ptr<const pdf::FontFace> regular;
  std::shared_ptr<const pdf::FontFace> bold;
  // Faces for characters the regular or bold face lacks, tried in order.
  std::vector<std::shared_ptr<const pdf::FontFace>> regular_fallbacks;
  std::vector<std::shared_ptr<const pdf::FontFace>> bold_fallbacks;

  void new_page() { pages.emplace_back(); }
  void add(LayoutItem item) { pages.back().push_back(std::move(item)); }
  const pdf::FontFace& face(bool is_bold) const { return is_bold ? *bold : *regular; }
  // The face, then its fallbacks: what draws a text run of that weight.
  FaceChain faces(bool is_bold) const;
};

enum class Severity : std::uint8_t { None, Low, Medium, High };
Severity highest_severity(const record::AuditEntry& entry);

// Width in points: each character's advance in the first face that maps it;
// where none does, the advance of the first face's missing-glyph box, which
// is what the page shows for it.
double text_width(const FaceChain& faces, std::string_view text, double size);
double text_width(const pdf::FontFace& face, std::string_view text, double size);
// Lines no wider than `max_width` where the text allows: breaks at line
// feeds, between words and white space, and between any two characters of
// non-ASCII text or of a word that does not fit a line alone.
std::vector<std::string> wrap_text(const FaceChain& faces, std::string_view text, double size, double max_width);
std::vector<std::string> wrap_text(const pdf::FontFace& face, std::string_view text, double size, double max_width);
// The first `n` characters of a text as the page shows it, fewer where the
// cut would split what reads as one character (a letter and its marks, an
// emoji sequence) or an escape that stands for one ("\u{2067}").
std::string whole_prefix(std::string_view text, std::size_t n);
// A text on one line of `max_width`: the text itself when it fits, else its
// first wrapped line, cut only where whole_prefix may cut, ending in "…".
std::string one_line_text(const FaceChain& faces, std::string_view text, double size, double max_width);
// "2026-03-04 13:06:07 UTC+08:00".
std::string format_local_time(std::uint64_t ms, std::int32_t offset_min);
// The local time of day "HH:MM:SS".
std::string format_time_of_day(std::uint64_t ms, std::int32_t offset_min);

void layout_heading(PageLayout& layout, std::string_view text);
void layout_paragraph(PageLayout& layout, std::string_view text, bool bold, Rgb colour, double size);
void layout_timeline_row(PageLayout& layout, const record::AuditEntry& entry, bool chinese, std::int32_t offset_min);

// Draws one item on a page (PDF coordinates are flipped here); `regular`
// and `bold` are the document's font indices, each face then its fallbacks.
void draw_layout_item(pdf::Page& page, const LayoutItem& item, std::span<const std::size_t> regular,
                      std::span<const std::size_t> bold);
void draw_layout_item(pdf::Page& page, const LayoutItem& item, std::size_t regular, std::size_t bold);

}  // namespace tr::auditpdf
