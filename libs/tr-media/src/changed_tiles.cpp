/*
 * Measures what share of the picture changed between two readings. The picture is cut into square
 * tiles, each with a stored hash, and a tile whose new hash differs is flagged. `take` runs once
 * per picture and hashes just the damaged tiles when the damage can be followed, otherwise all of
 * them. `take_share` turns the flags into a fraction and clears them, so flags add up over the
 * pictures in between, while the hashes stay as the base for the next comparison.
 */
#include "tr/media/changed_tiles.hpp"

#include <algorithm>
#include <cstring>

namespace tr::media {
namespace {

// Hashing one row in four keeps the cost down; a change that lies wholly in the rows between is
// not seen.
constexpr std::uint32_t kRowStep = 4;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;
constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;

std::uint32_t bytes_per_pixel(const capture::PixelBuffer& b) {
  return b.format() == capture::PixelFormat::Bgra ? 4 : 1;
}

}  // namespace

// Rounding up gives the partial tiles at the right and bottom edges a place of their own.
void ChangedTiles::resize(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  cols_ = (width + kChangeTile - 1) / kChangeTile;
  rows_ = (height + kChangeTile - 1) / kChangeTile;
  prints_.assign(std::size_t{cols_} * rows_, 0);
  changed_.assign(prints_.size(), 0);
}

// The column and row ranges exclude their ends. Flags are only raised here, so a tile that changes
// and then changes back still counts.
void ChangedTiles::compare(const capture::PixelBuffer& picture, std::uint32_t col0, std::uint32_t col1,
                           std::uint32_t row0, std::uint32_t row1) {
  const std::uint32_t bpp = bytes_per_pixel(picture);
  const std::uint8_t* plane = picture.plane(0);
  const std::size_t stride = picture.bytes_per_row(0);
  for (std::uint32_t row = row0; row < row1; ++row) {
    const std::uint32_t top = row * kChangeTile;
    const std::uint32_t bottom = std::min(top + kChangeTile, height_);
    for (std::uint32_t col = col0; col < col1; ++col) {
      const std::uint32_t left = col * kChangeTile;
      const std::size_t bytes = std::size_t{std::min(left + kChangeTile, width_) - left} * bpp;
      std::uint64_t h = kOffset;
      for (std::uint32_t y = top; y < bottom; y += kRowStep) {
        const std::uint8_t* p = plane + y * stride + std::size_t{left} * bpp;
        std::size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
          std::uint64_t word;
          std::memcpy(&word, p + i, 8);
          h = (h ^ word) * kPrime;
        }
        // The bytes left after the 8-byte words go in singly: a 13-byte row is one word and 5
        // bytes.
        for (; i < bytes; ++i) h = (h ^ p[i]) * kPrime;
      }
      const std::size_t at = std::size_t{row} * cols_ + col;
      if (prints_[at] != h) changed_[at] = 1;
      prints_[at] = h;
    }
  }
}

void ChangedTiles::take(const capture::CapturedFrame& picture) {
  // Leaves `last_seq_` alone, so the next picture shows a gap and is compared in full.
  if (!picture.pixel_buffer) return;
  const capture::PixelBuffer& buffer = *picture.pixel_buffer;
  const bool first = !seen_any_;
  const bool resized = buffer.width() != width_ || buffer.height() != height_;
  // Damage is told against the source's picture just before; after a gap
  // (a picture the source dropped) every tile is looked at.
  const bool follows = !first && !resized && picture.seq == last_seq_ + 1;
  seen_any_ = true;
  last_seq_ = picture.seq;
  if (resized) resize(buffer.width(), buffer.height());
  if (first || resized) {
    compare(buffer, 0, cols_, 0, rows_);
    // The comparison above was run for its hashes alone. A first picture has no predecessor and
    // counts as unchanged, a resized one as changed throughout.
    std::fill(changed_.begin(), changed_.end(), static_cast<std::uint8_t>(first ? 0 : 1));
    return;
  }
  if (!follows || !picture.damage) {
    compare(buffer, 0, cols_, 0, rows_);
    return;
  }
  for (const capture::CaptureRegion& r : *picture.damage) {
    const std::int64_t left = std::clamp<std::int64_t>(r.x, 0, width_);
    const std::int64_t top = std::clamp<std::int64_t>(r.y, 0, height_);
    const std::int64_t right = std::clamp<std::int64_t>(std::int64_t{r.x} + r.width, 0, width_);
    const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{r.y} + r.height, 0, height_);
    if (right <= left || bottom <= top) continue;
    // `right` and `bottom` are exclusive, hence the - 1: a region ending exactly at the first
    // tile's edge gives an end column of 1 and leaves the second tile out.
    compare(buffer, static_cast<std::uint32_t>(left / kChangeTile),
            static_cast<std::uint32_t>((right - 1) / kChangeTile + 1), static_cast<std::uint32_t>(top / kChangeTile),
            static_cast<std::uint32_t>((bottom - 1) / kChangeTile + 1));
  }
}

double ChangedTiles::take_share() {
  if (changed_.empty()) return 0;
  const auto count = std::count(changed_.begin(), changed_.end(), std::uint8_t{1});
  std::fill(changed_.begin(), changed_.end(), std::uint8_t{0});
  return static_cast<double>(count) / static_cast<double>(changed_.size());
}

}  // namespace tr::media
