/*
 * Turns packed BGRA pictures into NV12 planes. When source and output sizes match, convert() hands
 * the picture to bgra_to_nv12_rows(), which walks it two rows at a time: an AVX2 pass covers the
 * largest multiple of 32 columns and the scalar pass finishes the rest. Both use the same integer
 * coefficients and biases, so they produce the same bytes. When the sizes differ, libswscale
 * scales and converts in one step through a context kept between calls.
 */
#include "tr/capture/nv12_convert.hpp"

#include <immintrin.h>

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

namespace tr::capture {
namespace {

// BT.601 video range in 15-bit fixed point (exact to the nearest level):
// Y from one pixel, Cb and Cr from the sum of a 2x2 block (two more bits).
constexpr int kShift = 15;
// At 15 bits each coefficient fits the signed 16-bit lanes of _mm256_madd_epi16; one more bit
// would take kYg to 33038, past 32767. The Y weights sum to 28141, so white gives (255 * 28141 +
// kLumaBias) >> 15 = 235 and black gives 16.
constexpr int kYr = 8414, kYg = 16519, kYb = 3208;
// The Cb weights sum to zero, as do the Cr weights, so a grey block leaves only the bias and lands
// on 128.
constexpr int kUr = -4857, kUg = -9535, kUb = 14392;
constexpr int kVr = 14392, kVg = -12052, kVb = -2340;
// Both biases join the level offset with half a unit of the final shift, so the right shift rounds
// to nearest instead of down.
constexpr int kLumaBias = (16 << kShift) + (1 << (kShift - 1));
constexpr int kChromaBias = (128 << (kShift + 2)) + (1 << (kShift + 1));

inline std::uint8_t luma(const std::uint8_t* px) {
  return static_cast<std::uint8_t>((kYr * px[2] + kYg * px[1] + kYb * px[0] + kLumaBias) >> kShift);
}

// Inputs are sums of four samples, 0..1020; the two extra shift bits divide by four. Pure blue
// gives Cb = (14392 * 1020 + kChromaBias) >> 17 = 240, so no clamp is needed.
inline void chroma(int b4, int g4, int r4, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((kUr * r4 + kUg * g4 + kUb * b4 + kChromaBias) >> (kShift + 2));
  out[1] = static_cast<std::uint8_t>((kVr * r4 + kVg * g4 + kVb * b4 + kChromaBias) >> (kShift + 2));
}

// Columns [x0, width) of one row pair; `bottom` is `top` on an odd last row.
void row_pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t x0, std::uint32_t width,
                     std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv) {
  // x0 must be even, because x doubles as the byte offset of the block's (Cb, Cr) pair.
  for (std::uint32_t x = x0; x < width; x += 2) {
    // On an odd width the last column pairs with itself, which keeps the chroma divisor at four.
    // With width 5, x = 4 gives x1 = 4 and chroma still writes uv[4] and uv[5], so the uv row
    // needs the width rounded up to even.
    const std::uint32_t x1 = std::min(x + 1, width - 1);
    const std::uint8_t* a = top + 4 * x;
    const std::uint8_t* b = top + 4 * x1;
    const std::uint8_t* c = bottom + 4 * x;
    const std::uint8_t* d = bottom + 4 * x1;
    y_top[x] = luma(a);
    if (x1 != x) y_top[x1] = luma(b);
    if (y_bottom) {
      y_bottom[x] = luma(c);
      if (x1 != x) y_bottom[x1] = luma(d);
    }
    chroma(a[0] + b[0] + c[0] + d[0], a[1] + b[1] + c[1] + d[1], a[2] + b[2] + c[2] + d[2], uv + x);
  }
}

// 8 pixels (32 bytes) to eight 32-bit luma values, in order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i px) {
  const __m256i zero = _mm256_setzero_si256();
  // The zero weight drops the fourth byte, so alpha or padding has no effect.
  const __m256i coeff = _mm256_setr_epi16(kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0, kYb, kYg, kYr, 0);
  // unpacklo holds pixels 0,1 | 4,5 and unpackhi 2,3 | 6,7, so the
  // horizontal add lands them in order 0..3 | 4..7.
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coeff);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coeff);
  const __m256i sum = _mm256_hadd_epi32(lo, hi);
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kLumaBias)), kShift);
}

// Four vectors of eight 32-bit values to 32 bytes in order.
__attribute__((target("avx2"))) inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
  // Both packs stay inside 128-bit lanes and leave a0-3 b0-3 c0-3 d0-3 | a4-7 b4-7 c4-7 d4-7; the
  // permute interleaves the two lanes to restore the order.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 8 pixels of a top and a bottom row to four (Cb, Cr) pairs as eight 32-bit values.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i top, __m256i bottom) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i u = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  const __m256i v = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  // Adding the rows before multiplying halves the madd work; a sum is at most 510, well within 16
  // bits.
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  // Per column: lane 0 holds columns 0..3, lane 1 columns 4..7.
  const __m256i cb = _mm256_hadd_epi32(_mm256_madd_epi16(lo, u), _mm256_madd_epi16(hi, u));
  const __m256i cr = _mm256_hadd_epi32(_mm256_madd_epi16(lo, v), _mm256_madd_epi16(hi, v));
  // Column pairs: lane 0 [cb0 cb1 cr0 cr1], lane 1 [cb2 cb3 cr2 cr3] (block numbers).
  const __m256i blocks = _mm256_hadd_epi32(cb, cr);
  const __m256i scaled = _mm256_srai_epi32(_mm256_add_epi32(blocks, _mm256_set1_epi32(kChromaBias)), kShift + 2);
  // Swaps the middle values of each lane, so cb0 cb1 cr0 cr1 becomes the interleaved cb0 cr0 cb1
  // cr1 of NV12.
  return _mm256_shuffle_epi32(scaled, _MM_SHUFFLE(3, 1, 2, 0));
}

// Returns the columns done, a multiple of 32, where the scalar pass resumes: width 1366 gives 1344
// and leaves 22. The caller must have confirmed AVX2 at run time, since the target attribute emits
// those instructions whatever the build's baseline.
__attribute__((target("avx2"))) std::uint32_t row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                            std::uint32_t width, std::uint8_t* y_top,
                                                            std::uint8_t* y_bottom, std::uint8_t* uv) {
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i t[4], b[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * x + 32 * i));
      b[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * x + 32 * i));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + x),
                        pack32(luma8(t[0]), luma8(t[1]), luma8(t[2]), luma8(t[3])));
    if (y_bottom) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + x),
                          pack32(luma8(b[0]), luma8(b[1]), luma8(b[2]), luma8(b[3])));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        pack32(chroma8(t[0], b[0]), chroma8(t[1], b[1]), chroma8(t[2], b[2]), chroma8(t[3], b[3])));
  }
  return x;
}

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

bool nv12_simd_available() {
  static const bool available = detect_avx2();
  return available;
}

// Rows are handled in whole pairs because two luma rows share one chroma row. With height 8, the
// range 3..5 converts rows 2 to 5, so bands converted in parallel must meet at even rows or they
// write the same lines. Nothing is scaled or checked here: `out` must be NV12 and at least width
// by height.
void bgra_to_nv12_rows(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width, std::uint32_t height,
                       std::uint32_t first_row, std::uint32_t end_row, PixelBuffer& out, bool allow_simd) {
  const bool simd = allow_simd && nv12_simd_available();
  end_row = std::min(end_row, height);
  for (std::uint32_t y = first_row & ~1u; y < end_row; y += 2) {
    const std::uint8_t* top = bgra + y * bgra_stride;
    const bool has_bottom = y + 1 < height;
    const std::uint8_t* bottom = has_bottom ? top + bgra_stride : top;
    std::uint8_t* y_top = out.plane(0) + y * out.bytes_per_row(0);
    std::uint8_t* y_bottom = has_bottom ? y_top + out.bytes_per_row(0) : nullptr;
    std::uint8_t* uv = out.plane(1) + (y / 2) * out.bytes_per_row(1);
    const std::uint32_t done = simd ? row_pair_avx2(top, bottom, width, y_top, y_bottom, uv) : 0;
    row_pair_scalar(top, bottom, done, width, y_top, y_bottom, uv);
  }
}

Nv12Converter::~Nv12Converter() { sws_freeContext(ctx_); }

bool Nv12Converter::convert(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint32_t width,
                            std::uint32_t height, PixelBuffer& out) {
  if (out.format() != PixelFormat::Nv12 || width == 0 || height == 0) return false;
  if (width == out.width() && height == out.height()) {
    bgra_to_nv12_rows(bgra, bgra_stride, width, height, 0, height, out);
    return true;
  }
  // The context is tied to all four sizes, so a change in one rebuilds it. If the rebuild fails,
  // ctx_ is left null and the next scaled call tries again.
  if (!ctx_ || src_w_ != width || src_h_ != height || dst_w_ != out.width() || dst_h_ != out.height()) {
    sws_freeContext(ctx_);
    ctx_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                          static_cast<int>(out.width()), static_cast<int>(out.height()), AV_PIX_FMT_NV12, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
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
