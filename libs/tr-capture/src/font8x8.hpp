#pragma once
// The public-domain 8x8 bitmap font of the 128 ASCII codes (font8x8_basic):
// one byte per glyph row, top row first, bit 0 the leftmost pixel.

#include <array>
#include <cstdint>

namespace tr::capture {

extern const std::array<std::array<std::uint8_t, 8>, 128> kFont8x8Basic;

}  // namespace tr::capture
