#include "nv12_convert.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tr::capture {

Nv12Converter::~Nv12Converter() { sws_freeContext(ctx_); }

bool Nv12Converter::convert(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                            std::uint32_t height, PixelBuffer& out) {
  if (out.format() != PixelFormat::Nv12 || width == 0 || height == 0) return false;
  if (!ctx_ || src_w_ != width || src_h_ != height || dst_w_ != out.width() || dst_h_ != out.height()) {
    sws_freeContext(ctx_);
    // Point sampling when no scaling is needed keeps the picture exact.
    const int flags = (width == out.width() && height == out.height()) ? SWS_POINT : SWS_BILINEAR;
    ctx_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                          static_cast<int>(out.width()), static_cast<int>(out.height()), AV_PIX_FMT_NV12,
                          flags | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!ctx_) return false;
    src_w_ = width;
    src_h_ = height;
    dst_w_ = out.width();
    dst_h_ = out.height();
  }
  const std::uint8_t* src[1] = {bgra};
  const int src_stride[1] = {static_cast<int>(bgra_stride)};
  std::uint8_t* dst[2] = {out.plane(0), out.plane(1)};
  const int dst_stride[2] = {static_cast<int>(out.bytes_per_row(0)), static_cast<int>(out.bytes_per_row(1))};
  return sws_scale(ctx_, src, src_stride, 0, static_cast<int>(height), dst, dst_stride) > 0;
}

}  // namespace tr::capture
