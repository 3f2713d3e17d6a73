#pragma once
// One face of a font file (TrueType, OpenType/CFF, or a collection of them),
// read from bytes the caller holds: the character map and advances for
// measuring, HarfBuzz shaping for drawing. A Document embeds the glyphs a
// page used as a subset of this face.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::pdf {

// One glyph of shaped text, in font units.
struct ShapedGlyph {
  std::uint32_t glyph = 0;
  std::int32_t x_advance = 0;
  std::int32_t x_offset = 0;
  std::int32_t y_offset = 0;
  std::uint32_t cluster = 0;  // byte offset of the glyph's first character in the text
};

struct FontMetrics {
  std::uint16_t units_per_em = 1000;
  std::int32_t ascender = 0;
  std::int32_t descender = 0;
  std::int32_t cap_height = 0;
  std::int32_t bbox[4] = {0, 0, 0, 0};  // x min, y min, x max, y max
  bool italic = false;
};

class FontFace {
 public:
  // Fails with a short reason when `index` names no usable face in the bytes.
  static base::Result<std::shared_ptr<FontFace>, std::string> load(std::shared_ptr<const base::Bytes> file,
                                                                   std::uint32_t index);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  const std::shared_ptr<const base::Bytes>& file() const { return file_; }
  std::uint32_t index() const { return index_; }
  const FontMetrics& metrics() const { return metrics_; }
  // The PostScript name, reduced to characters a PDF name may hold.
  const std::string& postscript_name() const { return name_; }
  // Outlines in a CFF table rather than TrueType glyf.
  bool is_cff() const { return cff_; }
  bool has_charmap() const;

  // The glyph the character map gives `codepoint` (with a symbol map, codes
  // up to 0xFF are also tried at U+F000 plus the code); nothing without one.
  std::optional<std::uint32_t> glyph_for(char32_t codepoint) const;
  // Horizontal advance in font units (variation adjustments included).
  std::int32_t advance(std::uint32_t glyph) const;
  // Glyphs for UTF-8 text with the face's own shaping rules.
  std::vector<ShapedGlyph> shape(std::string_view text) const;
  // Glyphs for the bytes [start, start + length) of `text`, the rest serving
  // as context, in left-to-right visual order: `rtl` gives the direction,
  // `script` an ISO 15924 tag as HarfBuzz reads it (0: guessed from the text).
  std::vector<ShapedGlyph> shape(std::string_view text, std::size_t start, std::size_t length, bool rtl,
                                 std::uint32_t script) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  FontFace() = default;
  std::shared_ptr<const base::Bytes> file_;
  std::uint32_t index_ = 0;
  FontMetrics metrics_;
  std::string name_;
  bool cff_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr::pdf
