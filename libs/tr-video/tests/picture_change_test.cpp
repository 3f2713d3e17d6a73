/*
 * Checks two measures on small synthetic luma pictures whose results can be worked out by hand:
 * how much detail a picture has, and how far it lies from a picture kept earlier. The history is
 * filled with keep, asked with difference and emptied with forget. Both keep and difference take
 * an optional map with one byte per macroblock, in which 0 marks a changed one and 1 one to pass
 * over.
 */
#include "picture_change.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tr::video::detail {
namespace {

using tr::capture::PixelBuffer;
using tr::capture::PixelFormat;

constexpr std::uint32_t kWidth = 64;  // 4 x 3 macroblocks
constexpr std::uint32_t kHeight = 48;

// Fills only the luma plane, by row stride, as the measures under test are about luma.
PixelBuffer luma_of(const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& level) {
  PixelBuffer picture(PixelFormat::Nv12, kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) picture.plane(0)[y * picture.bytes_per_row(0) + x] = level(x, y);
  }
  return picture;
}

// Columns alternating 40 and 140: a step of 100 across, none down.
std::uint8_t stripes(std::uint32_t x, std::uint32_t) { return x % 2 ? 140 : 40; }

TEST(SpatialDetail, IsTheMeanStepBetweenNeighbours) {
  EXPECT_DOUBLE_EQ(spatial_detail(luma_of([](auto, auto) { return std::uint8_t{90}; })), 0.0);
  // Steps of 100 across and 0 down average to 50.
  EXPECT_DOUBLE_EQ(spatial_detail(luma_of(stripes)), 50.0);
}

TEST(LumaHistory, DifferenceFromTheKeptPicture) {
  const PixelBuffer kept = luma_of(stripes);
  // Only the macroblock at column 1, row 2 told as changed.
  std::vector<std::uint8_t> one_told(12, 1);
  // The map runs row by row with 4 macroblocks each, so this is entry 9: x from 16 to 31, y from
  // 32 to 47.
  one_told[2 * 4 + 1] = 0;
  struct Case {
    const char* shows;
    std::function<std::uint8_t(std::uint32_t, std::uint32_t)> now;
    const std::vector<std::uint8_t>* told;
    double expected;
  } const cases[] = {
      {"the same picture", stripes, nullptr, 0},
      {"every pixel 10 brighter", [](auto x, auto y) { return std::uint8_t(stripes(x, y) + 10); }, nullptr, 10},
      {"a change outside the told macroblocks is not looked at",
       [](auto x, auto y) { return std::uint8_t(stripes(x, y) + (x < 16 ? 10 : 0)); }, &one_told, 0},
      {"a change inside them is",
       [](auto x, auto y) { return std::uint8_t(stripes(x, y) + (x >= 16 && x < 32 ? 10 : 0)); }, &one_told, 10},
      {"a new picture counts no more than its own detail (coded from scratch)",
       [](auto x, auto) { return std::uint8_t(x % 2 ? 40 : 140); }, nullptr, 50},
  };
  for (const Case& c : cases) {
    LumaHistory history(kWidth, kHeight);
    history.keep(kept, nullptr);
    EXPECT_DOUBLE_EQ(history.difference(luma_of(c.now), c.told), c.expected) << c.shows;
  }
}

// Adding 10 everywhere leaves the steps between neighbours alone, so the brighter picture's own
// detail is 50 as well. That is the answer whenever nothing is kept, both at the start and after
// forget.
TEST(LumaHistory, KeepsOnlyToldMacroblocksAndForgets) {
  LumaHistory history(kWidth, kHeight);
  const PixelBuffer brighter = luma_of([](auto x, auto y) { return std::uint8_t(stripes(x, y) + 10); });
  // Before anything is kept: the picture's own detail.
  EXPECT_DOUBLE_EQ(history.difference(brighter, nullptr), 50.0);
  history.keep(luma_of(stripes), nullptr);
  std::vector<std::uint8_t> first_told(12, 1);
  first_told[0] = 0;
  history.keep(brighter, &first_told);
  // Now only the other 11 macroblocks differ from `brighter`.
  EXPECT_DOUBLE_EQ(history.difference(brighter, nullptr), 10.0 * 11 / 12);
  history.forget();
  EXPECT_DOUBLE_EQ(history.difference(brighter, nullptr), 50.0);
}

}  // namespace
}  // namespace tr::video::detail
