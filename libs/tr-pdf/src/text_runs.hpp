#pragma once
// A line of text cut into the pieces that are shaped one at a time: the
// bidirectional runs of a left-to-right line (so Arabic and Hebrew read right
// to left inside it), each cut where the face that draws the characters or
// their script changes. Pieces come in visual order, left to right.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tr/pdf/font.hpp"

namespace tr::pdf {

struct TextPiece {
  std::size_t start = 0;  // bytes of the text
  std::size_t length = 0;
  std::size_t face = 0;  // index into the faces given; 0 also for what no face has
  bool rtl = false;
  std::uint32_t script = 0;  // ISO 15924 tag as HarfBuzz reads it; 0 when only common characters
  bool operator==(const TextPiece&) const = default;
};

// Which face draws `c`: the first whose character map has it, or none.
std::optional<std::size_t> face_for(std::span<const FontFace* const> faces, char32_t c);

std::vector<TextPiece> text_pieces(std::span<const FontFace* const> faces, std::string_view text);

}  // namespace tr::pdf
