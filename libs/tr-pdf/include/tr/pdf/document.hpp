#pragma once
// A small PDF writer: pages of filled rectangles and shaped text, fonts
// embedded as subset CID fonts (Type0, Identity-H, /W widths, ToUnicode),
// document information, the document language and embedded files attached
// as associated files. Streams are Flate-compressed; the whole file is built
// in memory. Coordinates are PDF points with the origin at the bottom left.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/pdf/font.hpp"

namespace tr::pdf {

inline constexpr std::string_view kWriterName = "tr-pdf";

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

struct DocumentInfo {
  std::string title;
  std::string creator;
  std::string producer;
  std::string language;  // BCP 47 tag for /Lang; empty: none
};

struct EmbeddedFile {
  std::string name;       // file name shown and extracted
  std::string mime_type;  // e.g. "application/json"
  std::string description;
  std::string relationship;  // AFRelationship: Source, Data, Alternative, Supplement, Unspecified
  base::Bytes bytes;
};

class Document;

class Page {
 public:
  double width() const { return width_; }
  double height() const { return height_; }
  // Nothing is drawn for a rectangle with a non-finite corner or a negative size.
  void fill_rect(double x, double y, double w, double h, Rgb colour);
  // Draws UTF-8 text with its baseline starting at (x, y), shaped with the
  // face; `font` is an index from Document::add_font.
  void draw_text(std::size_t font, std::string_view text, double x, double y, double size, Rgb colour);
  // The same with fallbacks: each character is drawn with the first of
  // `fonts` that has it, and what none has with the first font's missing-glyph
  // box. Right-to-left scripts read right to left inside the left-to-right
  // line, and each piece is shaped with its own script and direction. The text
  // layer holds the text itself, the boxes' characters included.
  void draw_text(std::span<const std::size_t> fonts, std::string_view text, double x, double y, double size,
                 Rgb colour);

 private:
  friend class Document;
  Page(Document& doc, double w, double h) : doc_(&doc), width_(w), height_(h) {}
  // Content up to each text run; a run's glyph codes are known only once
  // the fonts are subset, so runs are written out at finish().
  struct GlyphRun {
    std::string before;  // operators ahead of the run
    std::size_t font = 0;
    double size = 0;
    std::vector<std::uint32_t> glyphs;  // the font's glyph variants (FontUse)
    std::vector<double> shift_after;    // TJ adjustment after each glyph, thousandths of an em
    std::vector<double> rise;           // each glyph's rise above the baseline, points
    std::string after;                  // operators closing the run
  };
  // Draws one piece of a line with one face; answers its advance in points.
  double draw_piece(std::size_t font, std::string_view text, std::size_t start, std::size_t length, bool rtl,
                    std::uint32_t script, double x, double y, double size, Rgb colour);
  Document* doc_;
  double width_;
  double height_;
  std::vector<GlyphRun> runs_;
  std::string tail_;  // operators after the last run
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Adding the same face twice gives the same index.
  std::size_t add_font(std::shared_ptr<const FontFace> face);
  Page& add_page(double width, double height);
  std::size_t page_count() const { return pages_.size(); }
  void set_info(DocumentInfo info) { info_ = std::move(info); }
  void attach(EmbeddedFile file) { files_.push_back(std::move(file)); }

  // The finished file; the error names what failed (e.g. font subsetting).
  base::Result<base::Bytes, std::string> finish();

  struct FontUse;

 private:
  friend class Page;
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<std::unique_ptr<FontUse>> fonts_;
  DocumentInfo info_;
  std::vector<EmbeddedFile> files_;
};

}  // namespace tr::pdf
