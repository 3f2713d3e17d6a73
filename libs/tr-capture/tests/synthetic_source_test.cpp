/*
 * Tests a capture source that draws its own moving picture, from the single pixels up to the paced
 * source. The expected pixels follow from the frame number: a diagonal ramp, a white bar, drifting
 * chroma and a caption box drawn over them. The source tests replace clock and sleep with a fake
 * pair, so pacing is checked to the microsecond without real waiting. Further tests cover buffer
 * reuse in the pool, error texts and opening a source by kind.
 */
#include "tr/capture/synthetic_source.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tr/base/clock.hpp"

namespace tr::capture {
namespace {

using std::chrono::microseconds;

std::uint8_t luma(const PixelBuffer& b, std::uint32_t x, std::uint32_t y) {
  return b.plane(0)[y * b.bytes_per_row(0) + x];
}
// Chroma coordinates count pairs, not pixels: cx and cy name one 2 x 2 block of the picture. Cb is
// the even byte of the pair and Cr the byte after it.
std::uint8_t cb(const PixelBuffer& b, std::uint32_t cx, std::uint32_t cy) {
  return b.plane(1)[cy * b.bytes_per_row(1) + 2 * cx];
}
std::uint8_t cr(const PixelBuffer& b, std::uint32_t cx, std::uint32_t cy) {
  return b.plane(1)[cy * b.bytes_per_row(1) + 2 * cx + 1];
}

enum class Plane { Y, Cb, Cr };

// For Y, x and y are pixels. For Cb and Cr they are chroma coordinates, so at 1920 x 1080 the last
// chroma row is 539.
struct PixelCase {
  const char* shows;
  std::uint64_t n;
  Plane plane;
  std::uint32_t x, y;
  std::uint8_t expected;
};

// The ramp is (x + y + 4n) % 256 * 219 / 255 + 16 in integers: column 100 of row 0 gives 85 + 16 =
// 101. The bar starts at column 12n modulo the width, so frame 160 brings it back to 0. Cb is 96 +
// (cx + 4n) % 64 and Cr is 96 + (cy + 2n) % 64. Glyph dots are 4 x 4 pixels starting at column 36,
// row 36, inside a box that begins at 32.
TEST(TestPattern, FullHdPixelsMatchTheFormulas) {
  const PixelCase cases[] = {
      {"ramp at column 100 of row 0", 0, Plane::Y, 100, 0, 101},
      {"ramp moves 4 steps per frame", 1, Plane::Y, 100, 0, 105},
      {"ramp is diagonal", 0, Plane::Y, 600, 300, (900 % 256) * 219 / 255 + 16},
      {"ramp wraps to black level at 256", 0, Plane::Y, 156, 100, 16},
      {"bar covers column 0", 0, Plane::Y, 0, 0, 235},
      {"bar is 80 wide at 1920", 0, Plane::Y, 79, 500, 235},
      {"right of the bar is ramp", 0, Plane::Y, 80, 500, 74},
      {"bar moves 12 pixels per frame", 1, Plane::Y, 91, 900, 235},
      {"bar wraps at the width", 160, Plane::Y, 0, 900, 235},
      {"left of the bar after it moved", 1, Plane::Y, 11, 900, (11 + 900 + 4) % 256 * 219 / 255 + 16},
      {"bar left of the caption box is kept", 0, Plane::Y, 20, 40, 235},
      {"caption box covers the bar", 0, Plane::Y, 33, 33, 16},
      {"caption box top margin", 0, Plane::Y, 40, 35, 16},
      {"caption box ends at row 71", 0, Plane::Y, 300, 71, 16},
      {"below the caption box is ramp", 0, Plane::Y, 300, 72, (300 + 72) % 256 * 219 / 255 + 16},
      {"T top row starts at column 36", 0, Plane::Y, 36, 36, 235},
      {"T top row is 24 pixels wide", 0, Plane::Y, 59, 39, 235},
      {"T top row ends before column 60", 0, Plane::Y, 60, 36, 16},
      {"T stem row has a gap at bit 1", 0, Plane::Y, 41, 42, 16},
      {"T stem row bit 2 is set", 0, Plane::Y, 44, 40, 235},
      {"T bottom row is blank", 0, Plane::Y, 40, 64, 16},
      {"second glyph O starts 32 pixels on", 0, Plane::Y, 68 + 8, 36, 235},
      {"Cb at pair 0", 0, Plane::Cb, 0, 0, 96},
      {"Cr at row 0", 0, Plane::Cr, 0, 0, 96},
      {"Cb follows the pair", 0, Plane::Cb, 70, 10, 102},
      {"Cr follows the row", 0, Plane::Cr, 70, 10, 106},
      {"Cb moves 4 per frame", 1, Plane::Cb, 0, 0, 100},
      {"Cr moves 2 per frame", 1, Plane::Cr, 0, 0, 98},
      {"Cb wraps at 64", 16, Plane::Cb, 0, 0, 96},
      {"Cr wraps at 64", 32, Plane::Cr, 0, 539, 96 + (539 + 64) % 64},
  };
  // One buffer serves all cases, so each drawing must cover everything the one before left. A bar
  // from frame 160, for instance, must be gone when frame 1 is checked at column 11.
  PixelBuffer buffer(PixelFormat::Nv12, 1920, 1080);
  for (const auto& c : cases) {
    draw_test_pattern(buffer, c.n, synthetic_caption(c.n, 0));
    const std::uint8_t got = c.plane == Plane::Y    ? luma(buffer, c.x, c.y)
                             : c.plane == Plane::Cb ? cb(buffer, c.x, c.y)
                                                    : cr(buffer, c.x, c.y);
    EXPECT_EQ(got, c.expected) << c.shows;
  }
}

TEST(TestPattern, CaptionBoxFitsTheCaptionLength) {
  PixelBuffer buffer(PixelFormat::Nv12, 1920, 1080);
  const std::string caption = synthetic_caption(0, 123);
  draw_test_pattern(buffer, 0, caption);
  // The box starts at column 32 and holds 32 pixels per character plus a margin of 4 on both
  // sides. This caption has 33 characters, so the box ends before column 1096. Row 68 lies in the
  // margin below the glyphs, where no lit dot can disturb the check.
  const std::uint32_t box_end = 32 + 32 * static_cast<std::uint32_t>(caption.size()) + 8;
  EXPECT_EQ(luma(buffer, box_end - 1, 68), 16);
  // The first column past the box shows the ramp again: (1096 + 68) % 256 is 140, which gives 120
  // + 16 = 136.
  EXPECT_EQ(luma(buffer, box_end, 68), (box_end + 68) % 256 * 219 / 255 + 16);
}

struct SmallCase {
  const char* shows;
  std::uint32_t w, h;
  std::uint32_t x, y;
  int expected;  // -1: the pixel is left untouched (zero from a fresh buffer)
};

// Glyph rows are cut at the bottom edge, but glyph columns are drawn whole or not at all. At
// height 38, rows 36 and 37 of the first dot row still appear. At width 50 the dot column at 48 to
// 51 does not fit and stays dark, while the one at 44 to 47 is drawn. A box that would begin
// outside the frame is left out.
TEST(TestPattern, SmallFramesDrawOnlyWhatFits) {
  const SmallCase cases[] = {
      {"height 32 draws no caption box", 200, 32, 31, 31, (31 + 31) * 219 / 255 + 16},
      {"height 40 draws only glyph row 0", 200, 40, 36, 39, 235},
      {"height 40 has its box down to the last row", 200, 40, 60, 39, 16},
      {"height 38 cuts glyph rows at the edge", 200, 38, 36, 37, 235},
      {"width 50 draws whole glyph columns only", 50, 100, 47, 36, 235},
      {"width 50 leaves a cut glyph column dark", 50, 100, 48, 36, 16},
      {"width 39 has no room for a glyph column", 39, 100, 37, 36, 16},
      {"width 20 draws no caption box", 20, 100, 2, 40, 235},
  };
  for (const auto& c : cases) {
    PixelBuffer buffer(PixelFormat::Nv12, c.w, c.h);
    draw_test_pattern(buffer, 0, synthetic_caption(0, 0));
    EXPECT_EQ(luma(buffer, c.x, c.y), c.expected) << c.shows;
  }
}

// One column cannot hold a chroma pair. Drawn chroma is at least 96, so a zero shows that the
// bytes were not written.
TEST(TestPattern, WidthBelowTwoDrawsNoChroma) {
  PixelBuffer buffer(PixelFormat::Nv12, 1, 4);
  draw_test_pattern(buffer, 5, "x");
  EXPECT_EQ(cb(buffer, 0, 0), 0);
  EXPECT_EQ(cr(buffer, 0, 1), 0);
}

// The frame number is padded to six digits but not cut to them, so frame 1,000,000 makes the
// caption, and with it the box, one character wider.
TEST(TestPattern, CaptionNumbersFrameAndTime) {
  struct Case {
    std::uint64_t n, t;
    const char* expected;
  } const cases[] = {
      {0, 0, "TOVAK-REMOTE  FRAME 000000  T=0"},
      {42, 987654321, "TOVAK-REMOTE  FRAME 000042  T=987654321"},
      {999999, 1, "TOVAK-REMOTE  FRAME 999999  T=1"},
      {1000000, 1, "TOVAK-REMOTE  FRAME 1000000  T=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(synthetic_caption(c.n, c.t), c.expected);
}

// A manual clock whose sleeps advance it, recording each sleep.
struct FakePacing {
  tr::base::ManualClock clock{5'000'000};
  std::vector<std::uint64_t> sleeps;
  // The returned pacing points at this object's clock and captures this, so the object must stay
  // in place and outlive the source that uses it.
  SyntheticSource::Pacing pacing() {
    return {&clock, [this](std::uint64_t us) {
              sleeps.push_back(us);
              clock.advance_us(us);
            }};
  }
};

// The fake is declared before the source, so it is built first and destroyed last, as the pointers
// inside the pacing require.
class SyntheticSourceTest : public ::testing::Test {
 protected:
  FakePacing fake;
  SyntheticSource source{CaptureConfig{64, 48, 60, true}, fake.pacing()};
};

// The steps build on each other, since the clock and the next frame number carry over. Frame 1 is
// due at 16,666. The short timeout then moves the clock to 21,666, and frame 2, due at 33,333,
// needs the remaining 11,667. A call that returns nothing does not use up a number. After a delay
// of one second the overdue frames 3 and 4 still come in order, without sleeping.
TEST_F(SyntheticSourceTest, PacesFramesAtTheFrameRate) {
  // Each step: advance the clock, call next_frame with a timeout, and what
  // comes back. Frame n is due at start + n * 16666.666 us.
  struct Step {
    const char* shows;
    std::uint64_t advance_us;
    std::int64_t timeout_us;
    bool frame;
    std::uint64_t seq;
    std::vector<std::uint64_t> sleeps;
  } const steps[] = {
      {"frame 0 is due at start", 0, 100'000, true, 0, {}},
      {"ahead of time within the timeout sleeps until due", 0, 100'000, true, 1, {16'666}},
      {"a timeout shorter than the wait returns nothing", 0, 5'000, false, 0, {5'000}},
      {"the rest of the wait is slept next time", 0, 100'000, true, 2, {11'667}},
      {"a zero timeout ahead of time returns nothing", 0, 0, false, 0, {0}},
      {"a source that fell behind draws at once", 1'000'000, 0, true, 3, {}},
      {"and does not skip frames", 0, 0, true, 4, {}},
  };
  ASSERT_TRUE(source.start());
  for (const auto& s : steps) {
    // The record is cleared for each step, so the comparison below sees just the sleeps of that
    // one call.
    fake.sleeps.clear();
    fake.clock.advance_us(s.advance_us);
    auto got = source.next_frame(microseconds(s.timeout_us));
    ASSERT_TRUE(got.ok()) << s.shows;
    ASSERT_EQ(got->has_value(), s.frame) << s.shows;
    // The number in a step that expects no frame is a filler and is not compared.
    if (s.frame) {
      EXPECT_EQ((*got)->seq, s.seq) << s.shows;
    }
    EXPECT_EQ(fake.sleeps, s.sleeps) << s.shows;
  }
  EXPECT_EQ(source.dropped_frames(), 0u);
}

TEST_F(SyntheticSourceTest, FramesDescribeThemselves) {
  ASSERT_TRUE(source.start());
  auto got = source.next_frame(microseconds(0));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  const CapturedFrame& frame = **got;
  EXPECT_EQ(frame.seq, 0u);
  EXPECT_EQ(frame.width, 64u);
  EXPECT_EQ(frame.height, 48u);
  EXPECT_FALSE(frame.bgra);
  ASSERT_TRUE(frame.pixel_buffer);
  EXPECT_EQ(frame.pixel_buffer->format(), PixelFormat::Nv12);
  EXPECT_EQ(frame.pixel_buffer->width(), 64u);
  EXPECT_LE(static_cast<std::uint64_t>(frame.pts_us), frame.captured_us);
  // The caption carries the presentation time.
  PixelBuffer expected(PixelFormat::Nv12, 64, 48);
  // Redrawing frame 0 with the reported presentation time must give the same luma, which ties the
  // picture to the frame's metadata. Rows are compared one at a time, 64 bytes each, to leave out
  // padding.
  draw_test_pattern(expected, 0, synthetic_caption(0, static_cast<std::uint64_t>(frame.pts_us)));
  for (std::uint32_t y = 0; y < 48; ++y) {
    ASSERT_EQ(0, std::memcmp(frame.pixel_buffer->plane(0) + y * frame.pixel_buffer->bytes_per_row(0),
                             expected.plane(0) + y * expected.bytes_per_row(0), 64))
        << "row " << y;
  }
  EXPECT_EQ(source.frame_size(), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  EXPECT_STREQ(source.name(), "synthetic");
}

TEST_F(SyntheticSourceTest, StoppedSourceRefusesFrames) {
  auto before = source.next_frame(microseconds(0));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "capture source stopped");

  ASSERT_TRUE(source.start());
  ASSERT_TRUE(source.next_frame(microseconds(0)).ok());
  source.stop();
  auto after = source.next_frame(microseconds(0));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), CaptureError::stopped());
}

// Unlike the screen source, starting again while running begins a new sequence. The clock is moved
// on by a second first, so that frames 0 to 2 are due and a zero timeout is enough to take them.
TEST_F(SyntheticSourceTest, SecondStartRestartsNumbering) {
  ASSERT_TRUE(source.start());
  fake.clock.advance_us(1'000'000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source.next_frame(microseconds(0)).ok());
  ASSERT_TRUE(source.start());
  auto got = source.next_frame(microseconds(0));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->seq, 0u);
}

TEST_F(SyntheticSourceTest, FramesOutliveTheStoppedSource) {
  ASSERT_TRUE(source.start());
  auto got = source.next_frame(microseconds(0));
  ASSERT_TRUE(got.ok() && got->has_value());
  // The moved frame holds its own reference to the pixels, so they stay readable after stop.
  // Column 0 of frame 0 lies under the bar, hence 235.
  CapturedFrame kept = std::move(**got);
  source.stop();
  EXPECT_EQ(kept.pixel_buffer->width(), 64u);
  EXPECT_EQ(kept.pixel_buffer->plane(0)[0], 235);
}

// Constructing a source with an unusable size succeeds, and the error appears at start. Zero on
// either side and one pixel over the maximum are both refused, and the source then stays stopped.
TEST(SyntheticSourceStart, UnusableSizeFailsWithPoolStatus) {
  struct Case {
    std::uint32_t w, h;
  } const cases[] = {{0, 1080}, {1920, 0}, {kMaxPixelBufferSide + 1, 16}};
  for (const auto& c : cases) {
    SyntheticSource source(CaptureConfig{c.w, c.h, 60, true});
    auto started = source.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "capture backend error: CVPixelBufferPoolCreate failed: -6661");
    EXPECT_FALSE(source.next_frame(microseconds(0)).ok());
  }
}

TEST(PixelBufferPool, ReleasedBuffersAreReused) {
  auto pool = PixelBufferPool::create(32, 16);
  ASSERT_TRUE(pool.ok());
  {
    // Both buffers are held at once, which forces the pool to make two distinct ones. They go back
    // to it when this scope ends.
    auto a = (*pool)->take();
    auto b = (*pool)->take();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->get(), b->get());
  }
  // Each buffer is released at the end of its own statement, so five takes in a row are served
  // from the two that exist and the count stays at 2.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*pool)->take().ok());
  EXPECT_EQ((*pool)->allocated(), 2u);
}

TEST(CaptureErrorText, EachKindHasItsText) {
  struct Case {
    CaptureError error;
    const char* expected;
  } const cases[] = {
      {CaptureError::permission_denied("x"), "screen recording permission not granted: x"},
      {CaptureError::no_display(), "no display available to capture"},
      {CaptureError::unsupported("y"), "capture backend not implemented on this platform: y"},
      {CaptureError::backend("z"), "capture backend error: z"},
      {CaptureError::stopped(), "capture source stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

// Name and size are available from an opened source before it is started.
TEST(OpenCaptureSource, SyntheticIsFullHd) {
  auto source = open_capture_source(CaptureKind::Synthetic);
  ASSERT_TRUE(source.ok());
  EXPECT_STREQ((*source)->name(), "synthetic");
  EXPECT_EQ((*source)->frame_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

}  // namespace
}  // namespace tr::capture
