/*
 * Averages, per pixel, how much luma detail a picture holds and how far it moved from an earlier
 * one. One row helper does most of the summing for both measures, and one iterator turns
 * macroblock flags into pixel runs for both the comparison and the copy. The kept luma is the
 * state they share: the comparison reads it, the copy overwrites it. A picture therefore has to be
 * compared before it is kept, or it would be measured against itself. With nothing kept, or a
 * different size, the comparison falls back to spatial detail.
 */
#include "picture_change.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tr::video::detail {
namespace {

constexpr std::uint32_t kMacroblock = 16;

// Sums of absolute differences over one 16-pixel row of a macroblock:
// against the kept picture, against the pixel beside (`side`: the row one
// pixel left, or right at the picture's left edge) and the row above.
struct RowSums {
  std::uint32_t change = 0;
  std::uint32_t detail = 0;
};

#if defined(__SSE2__)
std::uint32_t sum_of(__m128i sad) {
  // _mm_sad_epu8 leaves one partial sum in the low bits of each 64-bit half, at most 8 * 255 =
  // 2040, so 32-bit reads lose nothing.
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sad) + _mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}
#endif

RowSums row_sums(const std::uint8_t* now, const std::uint8_t* before, const std::uint8_t* side,
                 const std::uint8_t* above) {
#if defined(__SSE2__)
  const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now));
  const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before));
  const __m128i beside = _mm_loadu_si128(reinterpret_cast<const __m128i*>(side));
  const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above));
  return {sum_of(_mm_sad_epu8(row, kept)), sum_of(_mm_sad_epu8(row, beside)) + sum_of(_mm_sad_epu8(row, up))};
#else
  RowSums sums;
  for (std::uint32_t x = 0; x < kMacroblock; ++x) {
    sums.change += static_cast<std::uint32_t>(std::abs(now[x] - before[x]));
    sums.detail += static_cast<std::uint32_t>(std::abs(now[x] - side[x]) + std::abs(now[x] - above[x]));
  }
  return sums;
#endif
}

}  // namespace

double spatial_detail(const tr::capture::PixelBuffer& picture) {
  const std::uint32_t width = picture.width();
  const std::uint32_t rows = picture.plane_rows(0);
  if (width < 2 || rows < 2) return 0;
  const std::size_t stride = picture.bytes_per_row(0);
  std::uint64_t sum = 0;
  std::uint64_t pixels = 0;
  for (std::uint32_t y = 1; y < rows; y += 2) {
    const std::uint8_t* line = picture.plane(0) + std::size_t{y} * stride;
    const std::uint8_t* above = line - stride;
    std::uint32_t x = 1;
    for (; x + kMacroblock <= width; x += kMacroblock) {
      // The row doubles as its own earlier picture, since only the detail sum is wanted. Starting
      // at x = 1 gives each pixel a left neighbour: a width of 17 is one full step, a width of 16
      // leaves 15 pixels to the loop below.
      sum += row_sums(line + x, line + x, line + x - 1, above + x).detail;
    }
    for (; x < width; ++x) {
      sum += static_cast<std::uint32_t>(std::abs(line[x] - line[x - 1]) + std::abs(line[x] - above[x]));
    }
    pixels += width - 1;
  }
  // Each pixel added two differences, left and above, hence the 2.
  return static_cast<double>(sum) / (2.0 * static_cast<double>(pixels));
}

// Macroblock counts round up: a height of 1080 gives 68 rows, the last only 8 pixels high. The
// luma is stored without row padding.
LumaHistory::LumaHistory(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      mb_cols_((width + kMacroblock - 1) / kMacroblock),
      mb_rows_((height + kMacroblock - 1) / kMacroblock),
      luma_(std::size_t{width} * height) {}

template <class Run>
void LumaHistory::for_each_run(const std::vector<std::uint8_t>* changed, Run&& run) const {
  for (std::uint32_t mb_y = 0; mb_y < mb_rows_; ++mb_y) {
    const std::uint32_t top = mb_y * kMacroblock;
    const std::uint32_t rows = std::min(kMacroblock, height_ - top);
    if (!changed) {
      run(top, rows, 0u, width_);
      continue;
    }
    // Flags lie row by row, mb_cols_ to a row, and a nonzero one skips its macroblock.
    // Neighbouring zeros merge into one run, clipped to the picture: with a width of 60, flags 0 0
    // 1 0 give left 0, width 32 and left 48, width 12.
    const std::uint8_t* line = changed->data() + std::size_t{mb_y} * mb_cols_;
    for (std::uint32_t mb_x = 0; mb_x < mb_cols_;) {
      if (line[mb_x] != 0) {
        ++mb_x;
        continue;
      }
      const std::uint32_t first = mb_x;
      while (mb_x < mb_cols_ && line[mb_x] == 0) ++mb_x;
      const std::uint32_t left = first * kMacroblock;
      run(top, rows, left, std::min(mb_x * kMacroblock, width_) - left);
    }
  }
}

double LumaHistory::difference(const tr::capture::PixelBuffer& picture,
                               const std::vector<std::uint8_t>* changed) const {
  if (!kept_ || picture.width() != width_ || picture.height() != height_) return spatial_detail(picture);
  const std::size_t stride = picture.bytes_per_row(0);
  std::uint64_t sum = 0;
  std::uint64_t pixels = 0;
  for_each_run(changed, [&](std::uint32_t top, std::uint32_t rows, std::uint32_t left, std::uint32_t width) {
    // Macroblock by macroblock, the smaller of the change and the detail:
    // the encoder codes a macroblock from scratch where that is cheaper.
    for (std::uint32_t x0 = left; x0 < left + width; x0 += kMacroblock) {
      const std::uint32_t columns = std::min(kMacroblock, left + width - x0);
      std::uint32_t change = 0;
      std::uint32_t detail = 0;
      // Every other row is enough for an estimate.
      for (std::uint32_t y = top; y < top + rows; y += 2) {
        const std::uint8_t* now = picture.plane(0) + std::size_t{y} * stride + x0;
        const std::uint8_t* before = luma_.data() + std::size_t{y} * width_ + x0;
        const std::uint8_t* above = y > 0 ? now - stride : now + stride;
        if (columns == kMacroblock) {
          const RowSums sums = row_sums(now, before, x0 > 0 ? now - 1 : now + 1, above);
          change += sums.change;
          detail += sums.detail;
          continue;
        }
        for (std::uint32_t x = 0; x < columns; ++x) {
          const std::uint8_t side = x0 + x > 0 ? now[static_cast<std::ptrdiff_t>(x) - 1] : now[x];
          change += static_cast<std::uint32_t>(std::abs(now[x] - before[x]));
          detail += static_cast<std::uint32_t>(std::abs(now[x] - side) + std::abs(now[x] - above[x]));
        }
      }
      // The detail holds two differences per pixel and the change only one, so it is halved before
      // they compete.
      sum += std::min(change, detail / 2);
      // Visited rows round up: 5 rows means rows 0, 2 and 4.
      pixels += std::uint64_t{(rows + 1) / 2} * columns;
    }
  });
  // With every macroblock flagged no pixel is visited, which counts as no difference.
  return pixels ? static_cast<double>(sum) / static_cast<double>(pixels) : 0;
}

void LumaHistory::keep(const tr::capture::PixelBuffer& picture, const std::vector<std::uint8_t>* changed) {
  if (picture.width() != width_ || picture.height() != height_) {
    kept_ = false;
    return;
  }
  // Without a valid history the skipped macroblocks would keep stale or initial values, so the
  // flags are ignored and the whole picture is copied.
  if (!kept_) changed = nullptr;
  for_each_run(changed, [&](std::uint32_t top, std::uint32_t rows, std::uint32_t left, std::uint32_t width) {
    for (std::uint32_t y = top; y < top + rows; ++y) {
      std::memcpy(luma_.data() + std::size_t{y} * width_ + left,
                  picture.plane(0) + std::size_t{y} * picture.bytes_per_row(0) + left, width);
    }
  });
  kept_ = true;
}

}  // namespace tr::video::detail
