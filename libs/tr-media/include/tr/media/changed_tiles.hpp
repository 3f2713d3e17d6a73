#pragma once
// How much of the host's picture moves: the share of its 16 x 16 tiles that
// differ between a picture sent and the picture sent before it. Every new
// picture of the source is looked at, also those that are not sent, so
// that what changed in between counts. A tile is compared by a fingerprint
// of every fourth row of its first plane; where the source says what
// changed (CapturedFrame::damage) only those tiles are looked at.

#include <cstdint>
#include <vector>

#include "tr/capture/capture_source.hpp"

namespace tr::media {

inline constexpr std::uint32_t kChangeTile = 16;

class ChangedTiles {
 public:
  // A new picture of the source (not the last one again). The first picture
  // changes nothing (there is nothing to compare it with); one of another
  // size changes every tile.
  void take(const capture::CapturedFrame& picture);
  // The share (0..1) of the tiles changed since the previous call.
  double take_share();

 private:
  void resize(std::uint32_t width, std::uint32_t height);
  // Fingerprints the tiles in [col0, col1) x [row0, row1) and marks those that differ.
  void compare(const capture::PixelBuffer& picture, std::uint32_t col0, std::uint32_t col1, std::uint32_t row0,
               std::uint32_t row1);

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t cols_ = 0;
  std::uint32_t rows_ = 0;
  std::vector<std::uint64_t> prints_;
  std::vector<std::uint8_t> changed_;
  bool seen_any_ = false;
  std::uint64_t last_seq_ = 0;
};

}  // namespace tr::media
