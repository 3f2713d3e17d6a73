// The screen source against a real X server: an Xvfb started on a free
// display number for this test program and stopped when it ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "tr/testsupport/xvfb.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "linux_x11_backend.hpp"
#include "tr/capture/screen_source.hpp"

namespace tr::capture {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The quadrant rectangles and fixed sample positions below are written for 320 x 240; change them
// together.
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;
// Generous: the machine may be loaded, and nothing waits this long when all is well.
constexpr microseconds kFrameWait = std::chrono::seconds(10);

using testsupport::Xvfb;

// rgb is 0xRRGGBB and goes to the server unchanged as the foreground pixel value.
struct Rect {
  std::int16_t x, y;
  std::uint16_t w, h;
  std::uint32_t rgb;
};

// Fills rectangles of the root window and waits until the server did it.
void draw(const std::string& display, std::initializer_list<Rect> rects) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  // xcb_connect() reports failure through the connection's error state, not a null pointer. A
  // failed ASSERT here leaves draw() only; the calling test goes on.
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, screen->root, 0, nullptr);
  for (const Rect& r : rects) {
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &r.rgb);
    const xcb_rectangle_t rect{r.x, r.y, r.w, r.h};
    xcb_poly_fill_rectangle(conn, screen->root, gc, 1, &rect);
  }
  xcb_free_gc(conn, gc);
  // A round trip: the server handles one connection's requests in order, so once this reply
  // arrives the rectangles are drawn. The reply is allocated by xcb and belongs to the caller,
  // hence the free().
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  xcb_disconnect(conn);
}

constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00;

void draw_quadrants(const std::string& display) {
  draw(display,
       {{0, 0, 160, 120, kWhite}, {160, 0, 160, 120, kRed}, {0, 120, 160, 120, kBlue}, {160, 120, 160, 120, kGreen}});
}

struct Yuv {
  int y, cb, cr;
};

// Reads one pixel of an NV12 frame, where each 2 x 2 block shares one Cb/Cr pair. Pixel (101, 51)
// uses chroma row 25, bytes 100 and 101. The frame must have a buffer and contain the position.
Yuv sample(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const PixelBuffer& b = *frame.pixel_buffer;
  const std::uint8_t* uv = b.plane(1) + (y / 2) * b.bytes_per_row(1) + (x / 2) * 2;
  return {b.plane(0)[y * b.bytes_per_row(0) + x], uv[0], uv[1]};
}

// Video-range BT.601 values of the drawn colours.
struct QuadrantCase {
  const char* colour;
  double fx, fy;  // position as a fraction of the frame
  Yuv expected;
};
// White has no colour, so both chroma values rest at 128. Red adds about 65.5 to the luma base of
// 16 and the full 112 to Cr, giving 128 + 112 = 240.
const QuadrantCase kQuadrants[] = {
    {"white", 0.25, 0.25, {235, 128, 128}},
    {"red", 0.75, 0.25, {82, 90, 240}},
    {"blue", 0.25, 0.75, {41, 240, 110}},
    {"green", 0.75, 0.75, {145, 54, 34}},
};

// Samples the centre of each quadrant, for example (80, 60) and (240, 180) at 320 x 240, well away
// from the borders where neighbouring colours may mix. The tolerance of 2 leaves room for rounding
// in the conversion.
void expect_quadrants(const CapturedFrame& frame) {
  for (const auto& q : kQuadrants) {
    const Yuv got =
        sample(frame, static_cast<std::uint32_t>(q.fx * frame.width), static_cast<std::uint32_t>(q.fy * frame.height));
    EXPECT_NEAR(got.y, q.expected.y, 2) << q.colour;
    EXPECT_NEAR(got.cb, q.expected.cb, 2) << q.colour;
    EXPECT_NEAR(got.cr, q.expected.cr, 2) << q.colour;
  }
}

// Failures here are not fatal: the caller gets a frame without a pixel buffer and has to check
// that before sampling.
CapturedFrame wait_frame(CaptureSource& source) {
  auto got = source.next_frame(kFrameWait);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message());
  EXPECT_TRUE(got.ok() && got->has_value()) << "no frame within the wait";
  return got.ok() && got->has_value() ? std::move(**got) : CapturedFrame{};
}

// One X server serves the whole suite, and SetUp() paints it black before each test so that no
// test sees what an earlier one drew.
class ScreenCaptureX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Xvfb::start(kScreenWidth, kScreenHeight).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so the tests can use server_
    // without checking it.
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    draw(server_->display(), {{0, 0, kScreenWidth, kScreenHeight, kBlack}});
  }
  std::unique_ptr<ScreenCaptureSource> native_source() const {
    // The configured size equals the screen's, so pictures are not scaled and pixel positions
    // match those drawn.
    return std::make_unique<ScreenCaptureSource>(CaptureConfig{kScreenWidth, kScreenHeight, 30, false},
                                                 make_x11_backend(server_->display()));
  }
  static Xvfb* server_;
};
Xvfb* ScreenCaptureX11::server_ = nullptr;

TEST_F(ScreenCaptureX11, FramesShowWhatIsOnTheScreen) {
  draw_quadrants(server_->display());
  auto source = native_source();
  ASSERT_TRUE(source->start());
  const CapturedFrame frame = wait_frame(*source);
  ASSERT_TRUE(frame.pixel_buffer);
  EXPECT_EQ(frame.width, static_cast<std::uint32_t>(kScreenWidth));
  EXPECT_EQ(frame.height, static_cast<std::uint32_t>(kScreenHeight));
  EXPECT_FALSE(frame.bgra);
  EXPECT_EQ(frame.seq, 0u);
  expect_quadrants(frame);
}

// One display of several: the frame is that display's rectangle of the
// desktop, at its own size within the configured size.
TEST_F(ScreenCaptureX11, RegionOfChosenDisplayIsCropped) {
  struct Case {
    const char* what;
    CaptureRegion region;
    std::uint32_t colour_y;  // the region is drawn in one colour
    std::uint32_t frame_width;
  };
  // In the last case the region starts at (240, 180), so only 80 x 60 of it lies on the 320 x 240
  // screen; that part fits the 160 x 120 box and keeps its width of 80. The luma values are those
  // of red, blue and green.
  const Case cases[] = {
      {"top-right quadrant", {160, 0, 160, 120}, 82, 160},
      {"bottom-left quadrant", {0, 120, 160, 120}, 41, 160},
      {"partly off the screen: only the part on it, not enlarged", {240, 180, 400, 400}, 145, 80},
  };
  for (const Case& c : cases) {
    draw_quadrants(server_->display());
    CaptureConfig config{160, 120, 30, false};
    config.region = c.region;
    ScreenCaptureSource source(config, make_x11_backend(server_->display()));
    ASSERT_TRUE(source.start()) << c.what;
    const CapturedFrame frame = wait_frame(source);
    ASSERT_TRUE(frame.pixel_buffer) << c.what;
    EXPECT_EQ(frame.width, c.frame_width) << c.what;
    // Samples near all four corners and in the middle: a crop shifted or sized wrongly would take
    // in a neighbouring quadrant at one of them.
    for (auto [fx, fy] : {std::pair{0.05, 0.05}, {0.95, 0.05}, {0.05, 0.95}, {0.95, 0.95}, {0.5, 0.5}}) {
      const auto x = static_cast<std::uint32_t>(fx * frame.width);
      const auto y = static_cast<std::uint32_t>(fy * frame.height);
      EXPECT_NEAR(sample(frame, x, y).y, c.colour_y, 2) << c.what << " at " << fx << "," << fy;
    }
    source.stop();
  }
}

TEST_F(ScreenCaptureX11, RegionOffTheScreenIsNoDisplay) {
  CaptureConfig config{160, 120, 30, false};
  // Columns run from 0 to 319, so a region starting at 320 shares no pixel with the screen.
  config.region = CaptureRegion{kScreenWidth, 0, 100, 100};
  ScreenCaptureSource source(config, make_x11_backend(server_->display()));
  auto started = source.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CaptureError::Kind::NoDisplay);
}

TEST_F(ScreenCaptureX11, UnchangedScreenGivesNoNewFrameUntilItChanges) {
  auto source = native_source();
  ASSERT_TRUE(source->start());
  const CapturedFrame first = wait_frame(*source);
  // Black in video range, as painted by SetUp().
  EXPECT_EQ(sample(first, 100, 100).y, 16);

  // A quiet screen ends in a timeout, which is a successful result without a frame and not an
  // error.
  auto idle = source->next_frame(milliseconds(300));
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->has_value()) << "a frame arrived although nothing was drawn";

  draw(server_->display(), {{0, 0, kScreenWidth, kScreenHeight, kWhite}});
  CapturedFrame changed = wait_frame(*source);
  // Drawing may reach the server in pieces; the last frame shows all of it.
  while (changed.pixel_buffer && sample(changed, 300, 220).y != 235) changed = wait_frame(*source);
  ASSERT_TRUE(changed.pixel_buffer);
  // Only greater, not the next number: several pictures may pass before the white one is complete.
  EXPECT_GT(changed.seq, first.seq);
  EXPECT_EQ(sample(changed, 10, 10).y, 235);
}

// What a frame says changed since the previous one covers every pixel that
// did, also while drawing goes on during the grabs; and a small change is
// told as a small area, not the whole screen.
TEST_F(ScreenCaptureX11, DamageCoversEveryChange) {
  auto source = native_source();
  ASSERT_TRUE(source->start());
  CapturedFrame previous = wait_frame(*source);
  ASSERT_TRUE(previous.pixel_buffer);
  // Unset damage differs from an empty list: it gives no areas at all, so the whole picture has to
  // be taken as new.
  EXPECT_FALSE(previous.damage) << "the first frame has nothing to differ from";

  std::atomic<bool> drawing{true};
  std::thread drawer([&] {
    constexpr std::uint32_t kColours[] = {kWhite, kRed, kBlue, kGreen, kBlack};
    // The fixed seed gives the same rectangles in every run; only their timing against the grabs
    // varies.
    std::uint32_t state = 7;
    for (int i = 0; i < 60; ++i) {
      // Unsigned arithmetic wraps at 2^32 by definition, which this generator relies on. The
      // positions come from its higher bits.
      state = state * 1664525u + 1013904223u;
      // At most 279, so a rectangle 37 wide ends by column 316; y is at most 209 and ends by row
      // 232. Each one lies fully on the screen.
      const auto x = static_cast<std::int16_t>((state >> 8) % (kScreenWidth - 40));
      const auto y = static_cast<std::int16_t>((state >> 20) % (kScreenHeight - 30));
      draw(server_->display(), {{x, y, 37, 23, kColours[i % 5]}});
      // Pauses of 3 to 9 ms in a shifting rhythm, so that drawing falls at different moments of a
      // grab.
      std::this_thread::sleep_for(milliseconds(3 + i % 7));
    }
    drawing = false;
  });
  int compared = 0;
  bool small_damage_seen = false;
  // Counts the pixels that differ between two frames although the damage of b does not cover them.
  // The caller must make sure that b.damage is set.
  const auto differing_outside = [](const CapturedFrame& a, const CapturedFrame& b) {
    int count = 0;
    for (std::uint32_t y = 0; y < kScreenHeight; ++y) {
      for (std::uint32_t x = 0; x < kScreenWidth; ++x) {
        bool inside = false;
        for (const CaptureRegion& r : *b.damage) {
          // Rectangles are half-open, and the sums are done in 64 bits so that x + width cannot
          // wrap.
          inside = inside || (std::int64_t{x} >= r.x && std::int64_t{x} < std::int64_t{r.x} + r.width &&
                              std::int64_t{y} >= r.y && std::int64_t{y} < std::int64_t{r.y} + r.height);
        }
        if (inside) continue;
        const Yuv pa = sample(a, x, y), pb = sample(b, x, y);
        if (pa.y != pb.y || pa.cb != pb.cb || pa.cr != pb.cr) ++count;
      }
    }
    return count;
  };
  // Goes on after the drawer has finished if no pair has been compared yet.
  while (drawing || compared == 0) {
    auto got = source->next_frame(milliseconds(500));
    ASSERT_TRUE(got.ok());
    if (!got->has_value()) continue;
    CapturedFrame frame = std::move(**got);
    // Damage is relative to the frame directly before. When the queue drops one, the numbers have
    // a gap and the two frames at hand cannot be compared.
    if (frame.seq == previous.seq + 1 && frame.damage) {
      ++compared;
      EXPECT_EQ(differing_outside(previous, frame), 0) << "frame " << frame.seq;
      std::uint64_t area = 0;
      for (const CaptureRegion& r : *frame.damage) area += std::uint64_t{r.width} * r.height;
      // A quarter of the screen is 19200 pixels, while one drawn rectangle has 37 * 23 = 851, so
      // several changes in one grab still pass. Overlapping areas are counted twice.
      small_damage_seen = small_damage_seen || area <= kScreenWidth * kScreenHeight / 4;
    }
    // Also done when the comparison was skipped, so that the next frame again meets its direct
    // predecessor.
    previous = std::move(frame);
  }
  drawer.join();
  EXPECT_GT(compared, 0);
  EXPECT_TRUE(small_damage_seen);

  // Once the screen rests, the last picture (built from changed rows only)
  // is the one a fresh source takes whole.
  while (true) {
    auto got = source->next_frame(milliseconds(300));
    ASSERT_TRUE(got.ok());
    if (!got->has_value()) break;
    previous = std::move(**got);
  }
  // A new source has no earlier picture to build on, so its first frame shows the screen without
  // relying on any damage.
  auto fresh = native_source();
  ASSERT_TRUE(fresh->start());
  const CapturedFrame whole = wait_frame(*fresh);
  ASSERT_TRUE(whole.pixel_buffer);
  int differing = 0;
  for (std::uint32_t y = 0; y < kScreenHeight; ++y) {
    for (std::uint32_t x = 0; x < kScreenWidth; ++x) {
      const Yuv a = sample(previous, x, y), b = sample(whole, x, y);
      if (a.y != b.y || a.cb != b.cb || a.cr != b.cr) ++differing;
    }
  }
  // No tolerance: both pictures come from the same screen content through the same conversion, so
  // a difference means a row that was not refreshed.
  EXPECT_EQ(differing, 0);
}

TEST_F(ScreenCaptureX11, StopEndsFramesAndStartResumes) {
  auto source = native_source();
  ASSERT_TRUE(source->start());
  wait_frame(*source);
  source->stop();
  // stop() has dropped the channel, so even a poll reports an error here, not the empty result of
  // a timeout.
  auto stopped = source->next_frame(milliseconds(0));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "capture source stopped");
  ASSERT_TRUE(source->start());
  // Drawn after the restart, so the first frame may still be black or partly drawn. The loop below
  // waits for the centre of the green quadrant, the last one painted, to reach luma 145.
  draw_quadrants(server_->display());
  CapturedFrame frame = wait_frame(*source);
  while (frame.pixel_buffer && sample(frame, 240, 180).y != 145) frame = wait_frame(*source);
  ASSERT_TRUE(frame.pixel_buffer);
  expect_quadrants(frame);
}

// The factory's source opened on `display` (DISPLAY pointed at it meanwhile).
std::unique_ptr<CaptureSource> factory_source(const std::string& display) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because setenv() may invalidate the string that getenv() returned.
  const std::string previous = saved ? saved : "";
  setenv("DISPLAY", display.c_str(), 1);
  auto opened = open_capture_source(CaptureKind::Screen);
  if (saved) {
    setenv("DISPLAY", previous.c_str(), 1);
  } else {
    // An unset variable is restored as unset, which is not the same as an empty one.
    unsetenv("DISPLAY");
  }
  EXPECT_TRUE(opened.ok()) << opened.error();
  // Null after a failure already reported above, so callers check the pointer before use.
  return opened.ok() ? std::move(*opened) : nullptr;
}

TEST_F(ScreenCaptureX11, FactorySourceKeepsASmallerScreensOwnSize) {
  draw_quadrants(server_->display());
  auto opened = factory_source(server_->display());
  ASSERT_TRUE(opened);
  CaptureSource& source = *opened;
  EXPECT_STREQ(source.name(), "screencapturekit");
  // Before the first frame the size is the configured box; next_frame() replaces it with the size
  // of the frame delivered.
  EXPECT_EQ(source.frame_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  ASSERT_TRUE(source.start());
  const CapturedFrame frame = wait_frame(source);
  ASSERT_TRUE(frame.pixel_buffer);
  EXPECT_EQ(frame.width, static_cast<std::uint32_t>(kScreenWidth)) << "4:3 smaller than the 1920 x 1080 box";
  EXPECT_EQ(frame.height, static_cast<std::uint32_t>(kScreenHeight));
  expect_quadrants(frame);
}

// Screens of other shapes than 16:9: a square on them is a square in the
// picture, and the picture has the screen's shape.
TEST(ScreenCaptureShapes, ASquareStaysSquare) {
  struct Case {
    int width, height;
    std::uint32_t frame_width, frame_height;
  };
  // The scale is the smaller of the two ratios to 1920 x 1080: 2560 x 720 shrinks by 0.75 to 1920
  // x 540, and 1920 x 1200 by 0.9 to 1728 x 1080.
  const Case cases[] = {{2560, 720, 1920, 540}, {1920, 1200, 1728, 1080}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
    auto server = Xvfb::start(c.width, c.height);
    ASSERT_NE(server, nullptr) << what << ": Xvfb did not start";
    const auto side = static_cast<std::uint16_t>(240);
    // Drawn in order: the black background first, then the centred white square over it. Scaled,
    // the square's 240 pixels become 180 and 216.
    draw(server->display(), {{0, 0, static_cast<std::uint16_t>(c.width), static_cast<std::uint16_t>(c.height), kBlack},
                             {static_cast<std::int16_t>((c.width - side) / 2),
                              static_cast<std::int16_t>((c.height - side) / 2), side, side, kWhite}});
    auto source = factory_source(server->display());
    ASSERT_TRUE(source) << what;
    ASSERT_TRUE(source->start()) << what;
    const CapturedFrame frame = wait_frame(*source);
    ASSERT_TRUE(frame.pixel_buffer) << what;
    EXPECT_EQ(frame.width, c.frame_width) << what;
    EXPECT_EQ(frame.height, c.frame_height) << what;
    // The white square's extent through the picture's centre.
    std::uint32_t across = 0, down = 0;
    // Counts the bright pixels along the middle row, then the middle column. The limit of 128 lies
    // about halfway between black at 16 and white at 235.
    for (std::uint32_t x = 0; x < frame.width; ++x) across += sample(frame, x, frame.height / 2).y > 128 ? 1 : 0;
    for (std::uint32_t y = 0; y < frame.height; ++y) down += sample(frame, frame.width / 2, y).y > 128 ? 1 : 0;
    // Without this a picture lacking the square would pass, as 0 across equals 0 down.
    EXPECT_GT(across, 100u) << what;
    EXPECT_NEAR(static_cast<double>(across), static_cast<double>(down), 2.0) << what << ": the square is stretched";
    source->stop();
  }
}

TEST(ScreenCaptureNoDisplay, FailsWithItsText) {
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved ? saved : "";
  unsetenv("DISPLAY");
  auto opened = open_capture_source(CaptureKind::Screen);
  // Nothing to restore when the variable was unset before, since it still is.
  if (saved) setenv("DISPLAY", previous.c_str(), 1);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), std::string("screen recording permission not granted: ") + kScreenPermissionAdvice);

  // Making the backend for an unreachable display reports nothing yet; the failure comes from
  // start().
  ScreenCaptureSource source(CaptureConfig{}, make_x11_backend(":65000"));
  auto started = source.start();
  ASSERT_FALSE(started.ok());
  // rfind() with position 0 tests for a prefix, so further detail may follow the display name.
  EXPECT_EQ(started.error().message().rfind("capture backend error: X display: cannot open display \":65000\"", 0), 0u)
      << started.error().message();
  // The failed start() left no channel behind, so next_frame() reports stopped at once.
  EXPECT_FALSE(source.next_frame(milliseconds(0)).ok());
}

}  // namespace
}  // namespace tr::capture
