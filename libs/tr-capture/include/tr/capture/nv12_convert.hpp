#pragma once
// BGRA (or BGRX) pictures to NV12, video range BT.601. Same-size pictures
// take a hand-vectorised path (AVX2 where the processor has it); other
// sizes are scaled by libswscale.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tr/capture/pixel_buffer.hpp"

struct SwsContext;

namespace tr::capture {

// Rows [first_row, end_row) of a same-size conversion; first_row must be
// even. Chroma comes from each 2x2 block's sum; an odd last column or row
// repeats its neighbour. `allow_simd` false forces the portable loop (the
// vector path must give exactly the same bytes).
void bgra_to_nv12_rows(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width, std::uint32_t height,
                       std::uint32_t first_row, std::uint32_t end_row, PixelBuffer& out, bool allow_simd = true);

// True when this processor runs the AVX2 path.
bool nv12_simd_available();

class Nv12Converter {
 public:
  Nv12Converter() = default;
  ~Nv12Converter();
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  // False when the sizes cannot be converted.
  bool convert(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width, std::uint32_t height,
               PixelBuffer& out);

 private:
  SwsContext* ctx_ = nullptr;
  std::uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
};

}  // namespace tr::capture
