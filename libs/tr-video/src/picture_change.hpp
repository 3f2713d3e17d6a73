#pragma once
// What the rate control foresees a picture's size by: how much detail a
// keyframe codes, and how far a picture moved from the one encoded before
// it, measured over the macroblocks that will be coded only (a mostly
// still screen costs next to nothing here).

#include <cstdint>
#include <vector>

#include "tr/capture/pixel_buffer.hpp"

namespace tr::video::detail {

// Mean absolute luma step between horizontally and vertically neighbouring
// pixels (on every other row).
double spatial_detail(const tr::capture::PixelBuffer& picture);

// The luma of the picture encoded last, kept where it changed.
class LumaHistory {
 public:
  // For pictures of `width` x `height`.
  LumaHistory(std::uint32_t width, std::uint32_t height);

  // Mean absolute luma difference against the kept picture over the
  // macroblocks whose entry in `changed` is 0 (all of them when `changed`
  // is null), each macroblock's no more than its own spatial detail; the
  // whole picture's spatial detail while nothing is kept.
  double difference(const tr::capture::PixelBuffer& picture, const std::vector<std::uint8_t>* changed) const;
  // Keeps those macroblocks of `picture` (all when `changed` is null).
  void keep(const tr::capture::PixelBuffer& picture, const std::vector<std::uint8_t>* changed);
  // Nothing kept any more (the next picture is not coded from the last).
  void forget() { kept_ = false; }

 private:
  // Calls `run(top_row, rows, left_px, width_px)` for each stretch of
  // macroblocks to visit, one macroblock row at a time.
  template <class Run>
  void for_each_run(const std::vector<std::uint8_t>* changed, Run&& run) const;

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t mb_cols_;
  std::uint32_t mb_rows_;
  std::vector<std::uint8_t> luma_;
  bool kept_ = false;
};

}  // namespace tr::video::detail
