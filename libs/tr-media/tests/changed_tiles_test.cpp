/*
 * Checks which share of a picture's 16 x 16 pixel tiles ChangedTiles reports as changed. The tests
 * feed small drawn pictures to take, which gathers changed tiles over successive pictures, and
 * read the result with take_share, which also starts the count afresh. The first picture only
 * gives later ones something to be compared with.
 */
#include "tr/media/changed_tiles.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tr/capture/synthetic_source.hpp"

namespace tr::media {
namespace {

using capture::CapturedFrame;
using capture::CaptureRegion;
using capture::PixelBuffer;
using capture::PixelFormat;

constexpr std::uint32_t kW = 320, kH = 160;  // 20 x 10 tiles
// A double, so that 2 / kTiles gives 0.01 and not an integer 0.
constexpr double kTiles = 200;

// A grey picture with a white square of `side` pixels at (x, y).
CapturedFrame picture(std::uint64_t seq, std::uint32_t x, std::uint32_t y, std::uint32_t side,
                      std::optional<std::vector<CaptureRegion>> damage = std::nullopt,
                      PixelFormat format = PixelFormat::Nv12, std::uint32_t w = kW, std::uint32_t h = kH) {
  auto b = std::make_shared<PixelBuffer>(format, w, h);
  const std::uint32_t bpp = format == PixelFormat::Bgra ? 4 : 1;
  // Goes row by row because bytes_per_row may be larger than the visible w * bpp bytes. Only plane
  // 0 is drawn, so in NV12 the square differs in brightness alone.
  for (std::uint32_t row = 0; row < h; ++row) std::memset(b->plane(0) + row * b->bytes_per_row(0), 90, w * bpp);
  // The square is clipped at the right and bottom edges; x must not exceed w, or the unsigned w -
  // x wraps.
  for (std::uint32_t row = y; row < std::min(y + side, h); ++row)
    std::memset(b->plane(0) + row * b->bytes_per_row(0) + x * bpp, 235, std::min(side, w - x) * bpp);
  CapturedFrame f;
  f.pixel_buffer = b;
  f.seq = seq;
  f.width = w;
  f.height = h;
  f.bgra = format == PixelFormat::Bgra;
  f.damage = std::move(damage);
  return f;
}

TEST(ChangedTiles, AStillPictureChangesNothingAndAMovingOneMost) {
  ChangedTiles still;
  for (std::uint64_t n = 0; n < 5; ++n) still.take(picture(n, 32, 32, 16));
  EXPECT_EQ(still.take_share(), 0.0) << "the same picture again and again";

  // The synthetic source's pattern: everything moves each picture.
  ChangedTiles moving;
  for (std::uint64_t n = 0; n < 3; ++n) {
    auto b = std::make_shared<PixelBuffer>(PixelFormat::Nv12, kW, kH);
    capture::draw_test_pattern(*b, n, capture::synthetic_caption(n, 1000));
    moving.take(CapturedFrame{b, n, 0, 0, kW, kH, false});
  }
  EXPECT_GT(moving.take_share(), 0.25);
}

TEST(ChangedTiles, CountsTilesChangedSinceTheLastSentPicture) {
  struct Case {
    const char* shows;
    std::vector<CapturedFrame> pictures;  // after a first picture with the square at (0, 0)
    double share;
  };
  // Shares count distinct tiles. There and back touches the same two tiles twice and still gives
  // 2, where comparing only first and last would give 0. With the gap (seq 0, then 3) the whole
  // picture is compared: four tiles of the 32-pixel square plus the one left at (0, 0) make 5.
  const Case cases[] = {
      {"a square moved by one tile: where it left and where it came", {picture(1, 16, 0, 16)}, 2 / kTiles},
      {"changes of pictures not sent add up", {picture(1, 16, 0, 16), picture(2, 64, 64, 16)}, 3 / kTiles},
      {"a square moved there and back: both moves count", {picture(1, 16, 0, 16), picture(2, 0, 0, 16)}, 2 / kTiles},
      {"only what the damage names is looked at",
       {picture(1, 64, 64, 32, std::vector<CaptureRegion>{{64, 64, 16, 16}})},
       1 / kTiles},
      {"damage larger than the change counts only the change",
       {picture(1, 16, 0, 16, std::vector<CaptureRegion>{{0, 0, kW, kH}})},
       2 / kTiles},
      {"damage after a gap in the source's pictures is not trusted",
       {picture(3, 64, 64, 32, std::vector<CaptureRegion>{{0, 0, 16, 16}})},
       5 / kTiles},
      {"another size changes every tile", {picture(1, 0, 0, 16, std::nullopt, PixelFormat::Nv12, 160, 160)}, 1.0},
      {"pictures in BGRA",
       {picture(1, 0, 0, 16, std::nullopt, PixelFormat::Bgra), picture(2, 16, 16, 16, std::nullopt, PixelFormat::Bgra)},
       2 / kTiles},
  };
  for (const auto& c : cases) {
    ChangedTiles tiles;
    // The first picture takes the case's format, so that a change of format doesn't add to the
    // share.
    const bool bgra = c.pictures.front().bgra;
    tiles.take(picture(0, 0, 0, 16, std::nullopt, bgra ? PixelFormat::Bgra : PixelFormat::Nv12));
    EXPECT_EQ(tiles.take_share(), 0.0) << c.shows << ": the first picture has nothing to differ from";
    for (const auto& p : c.pictures) tiles.take(p);
    EXPECT_DOUBLE_EQ(tiles.take_share(), c.share) << c.shows;
    EXPECT_EQ(tiles.take_share(), 0.0) << c.shows << ": counted once";
  }
}

TEST(ChangedTiles, PicturesWithoutPixelsAreLeftOut) {
  ChangedTiles tiles;
  // A default frame has no pixel buffer, so take has nothing to compare and the share stays 0.
  tiles.take(CapturedFrame{});
  EXPECT_EQ(tiles.take_share(), 0.0);
}

}  // namespace
}  // namespace tr::media
