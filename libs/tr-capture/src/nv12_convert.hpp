#pragma once
// BGRA (or BGRX) pictures to NV12, video range BT.601, scaled to the output
// buffer's size.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tr/capture/pixel_buffer.hpp"

struct SwsContext;

namespace tr::capture {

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
