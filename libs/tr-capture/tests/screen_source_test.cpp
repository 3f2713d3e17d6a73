/*
 * Tests the path of a captured screen sample: a backend hands samples to a ScreenOutputHandler,
 * which numbers them and puts them in a small FrameChannel, and ScreenCaptureSource takes them out
 * through next_frame. The handler is first driven alone. A fake backend then exposes the handler
 * it was given, so tests can feed a started source without a real display. The remaining tests
 * cover the arithmetic for capture size and refresh rate.
 */
#include "tr/capture/screen_source.hpp"

#include <gtest/gtest.h>

#include "tr/capture/synthetic_source.hpp"

#include <memory>
#include <vector>

namespace tr::capture {
namespace {

using std::chrono::microseconds;

// The pixels are left as the buffer's constructor made them, since these tests look at format,
// size and lifetime but not at content.
PixelBufferRef image(std::uint32_t w, std::uint32_t h, PixelFormat format = PixelFormat::Nv12) {
  return std::make_shared<PixelBuffer>(format, w, h);
}

ScreenSample complete_sample(std::int64_t pts_value = 0, std::int32_t timescale = 1'000'000) {
  return ScreenSample{true, SampleStatus::Complete, image(16, 8), pts_value, timescale};
}

// The test holds the channel and the drop counter jointly with the handler, so it can play the
// consumer. The handler must be declared last because it is built from the other two. Each test
// gets a fresh fixture, so numbering starts at 0.
class OutputHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FrameChannel> channel = std::make_shared<FrameChannel>(ScreenOutputHandler::kFrameChannelCapacity);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  ScreenOutputHandler handler{channel, dropped};
};

// The time in microseconds is value * 1,000,000 / timescale, rounded down: 90,001 at 90 kHz is
// 1,000,011.1 and gives 1,000,011. For the large case the product is 9e24, far beyond 64 bits,
// although the result 9e15 fits. A negative value or a timescale of zero or less cannot be used,
// and the frame's own capture time takes its place.
TEST_F(OutputHandlerTest, PresentationTimeFromSampleOrCaptureClock) {
  struct Case {
    const char* shows;
    std::int64_t value;
    std::int32_t timescale;
    std::int64_t expected;  // -1: the capture time
  } const cases[] = {
      {"microsecond timescale", 1'234'567, 1'000'000, 1'234'567},
      {"90 kHz timescale truncates", 90'001, 90'000, 1'000'011},
      {"large values use a wide intermediate", 9'000'000'000'000'000'000, 1'000'000'000, 9'000'000'000'000'000},
      {"zero is a valid time", 0, 600, 0},
      {"negative value falls back", -1, 1'000'000, -1},
      {"zero timescale falls back", 5, 0, -1},
      {"negative timescale falls back", 5, -3, -1},
  };
  for (const auto& c : cases) {
    handler.on_sample(complete_sample(c.value, c.timescale));
    auto frame = channel->try_recv();
    ASSERT_TRUE(frame) << c.shows;
    // The capture time is not known in advance, so the fallback cases compare two fields of the
    // same frame.
    const std::int64_t expected = c.expected == -1 ? static_cast<std::int64_t>(frame->captured_us) : c.expected;
    EXPECT_EQ(frame->pts_us, expected) << c.shows;
  }
}

// A sample must pass three conditions to become a frame: it is screen output, its status is
// Complete, and it has an image. Each rejected case breaks one of them and keeps the others.
TEST_F(OutputHandlerTest, OnlyCompleteScreenSamplesBecomeFrames) {
  struct Case {
    const char* shows;
    ScreenSample sample;
    bool delivered;
  } const cases[] = {
      {"complete", complete_sample(), true},
      {"idle: the screen did not change", {true, SampleStatus::Idle, image(16, 8)}, false},
      {"blank", {true, SampleStatus::Blank, image(16, 8)}, false},
      {"suspended", {true, SampleStatus::Suspended, image(16, 8)}, false},
      {"started", {true, SampleStatus::Started, image(16, 8)}, false},
      {"stopped", {true, SampleStatus::Stopped, image(16, 8)}, false},
      {"no status", {true, std::nullopt, image(16, 8)}, false},
      {"no image", {true, SampleStatus::Complete, nullptr}, false},
      {"not screen output", {false, SampleStatus::Complete, image(16, 8)}, false},
  };
  for (const auto& c : cases) {
    handler.on_sample(c.sample);
    // Receiving here also empties the channel, so a frame from one case cannot be mistaken for the
    // result of the next.
    auto frame = channel->try_recv();
    EXPECT_EQ(frame.has_value(), c.delivered) << c.shows;
  }
}

// The idle sample comes first to show that a rejected sample uses up no sequence number: the first
// complete one is still 0. Size and the bgra flag come from the image itself, as the 40 x 20
// sample shows.
TEST_F(OutputHandlerTest, FramesAreNumberedAndSized) {
  handler.on_sample({true, SampleStatus::Idle, image(16, 8)});
  handler.on_sample(complete_sample());
  handler.on_sample({true, SampleStatus::Complete, image(40, 20, PixelFormat::Bgra), 7, 1'000'000});
  auto first = channel->try_recv();
  auto second = channel->try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(second->seq, 1u);
  EXPECT_FALSE(first->bgra);
  EXPECT_TRUE(second->bgra);
  EXPECT_EQ(second->width, 40u);
  EXPECT_EQ(second->height, 20u);
}

// The channel holds two frames. Of the five sent, 0, 1 and 2 are pushed out by newer ones and
// counted as dropped, leaving 3 and 4. Sending does not wait for the consumer.
TEST_F(OutputHandlerTest, SlowConsumerLosesTheOldestFrames) {
  for (int i = 0; i < 5; ++i) handler.on_sample(complete_sample(i));
  EXPECT_EQ(channel->size(), 2u);
  EXPECT_EQ(dropped->load(), 3u);
  EXPECT_EQ(channel->try_recv()->seq, 3u);
  EXPECT_EQ(channel->try_recv()->seq, 4u);
}

// With no receiver left, the handler must let go of the image rather than keep it alive. Such a
// frame is not counted as dropped, because that counter stands for a consumer that was too slow.
TEST_F(OutputHandlerTest, ClosedChannelReleasesTheFrame) {
  std::weak_ptr<PixelBuffer> watched;
  {
    ScreenSample sample = complete_sample();
    // A weak pointer sees the buffer's lifetime without prolonging it. The inner scope ends the
    // sample too, so anything still holding the image afterwards would be the handler or the
    // channel.
    watched = sample.image;
    channel->close_receivers();
    handler.on_sample(std::move(sample));
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(dropped->load(), 0u);
}

// Stands in for the platform: records calls and lets the test feed samples.
class FakeBackend final : public ScreenBackend {
 public:
  // Shared between test and backend, because the source takes ownership of the backend and the
  // test could not reach it otherwise. The handler kept here is the test's way to inject samples.
  struct Log {
    int starts = 0;
    int stops = 0;
    std::optional<Failure> fail_start;
    std::shared_ptr<ScreenOutputHandler> handler;
  };
  explicit FakeBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  tr::base::Result<void, Failure> start(const CaptureConfig&, std::shared_ptr<ScreenOutputHandler> h) override {
    ++log_->starts;
    // The attempt is counted before this check, and a failed start stores no handler, so the
    // handler passed in is released on return.
    if (log_->fail_start) return tr::base::Err{*log_->fail_start};
    log_->handler = std::move(h);
    return tr::base::ok_result;
  }
  tr::base::Result<void, std::string> stop() override {
    ++log_->stops;
    // Gives up the backend's reference to the handler, so no sample can be fed through the log
    // after a stop.
    log_->handler.reset();
    return tr::base::ok_result;
  }

 private:
  std::shared_ptr<Log> log_;
};

// The log is created first because the source's initialiser passes it to the fake backend. The
// configured 1920 x 1080 is the size reported until a frame arrives.
class ScreenSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend::Log> log = std::make_shared<FakeBackend::Log>();
  ScreenCaptureSource source{CaptureConfig{1920, 1080, 60, true}, std::make_unique<FakeBackend>(log)};
};

// A source not yet started and one that was stopped give the same error. The second stop must not
// reach the backend, hence the count that stays at 1.
TEST_F(ScreenSourceTest, NextFrameBeforeStartAndAfterStopFails) {
  auto before = source.next_frame(microseconds(0));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "capture source stopped");
  ASSERT_TRUE(source.start());
  source.stop();
  auto after = source.next_frame(microseconds(0));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), CaptureError::stopped());
  EXPECT_EQ(log->stops, 1);
  source.stop();
  EXPECT_EQ(log->stops, 1);
}

// Starting a running source succeeds without touching the backend. Comparing the handler pointers
// shows that the stream in progress was not replaced.
TEST_F(ScreenSourceTest, SecondStartKeepsTheRunningStream) {
  ASSERT_TRUE(source.start());
  auto handler = log->handler;
  ASSERT_TRUE(source.start());
  EXPECT_EQ(log->starts, 1);
  EXPECT_EQ(log->handler, handler);
}

TEST_F(ScreenSourceTest, DeliversFramesAndTracksTheirSize) {
  EXPECT_EQ(source.frame_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_STREQ(source.name(), "screencapturekit");
  ASSERT_TRUE(source.start());
  // A timeout is not an error: the result is ok but holds no frame. Callers have to check both
  // levels.
  auto empty = source.next_frame(microseconds(1000));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  log->handler->on_sample({true, SampleStatus::Complete, image(1280, 720), 5, 1'000'000});
  auto got = source.next_frame(microseconds(0));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->pts_us, 5);
  // The reported size follows the last delivered frame, not the configuration, so it changes from
  // 1920 x 1080 to 1280 x 720 here.
  EXPECT_EQ(source.frame_size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
}

// Adding the largest duration to a clock reading would overflow, and a deadline that wrapped into
// the past could look expired. The queued frame must come back all the same.
TEST_F(ScreenSourceTest, HugeTimeoutStillReturnsQueuedFrame) {
  ASSERT_TRUE(source.start());
  log->handler->on_sample(complete_sample());
  auto got = source.next_frame(microseconds::max());
  ASSERT_TRUE(got.ok() && got->has_value());
}

TEST_F(ScreenSourceTest, BackendThatGoesAwayStopsTheSource) {
  ASSERT_TRUE(source.start());
  log->handler->on_sample(complete_sample());
  // Drops the handler as a backend would if it died by itself, without stop being called on the
  // source.
  log->handler.reset();
  auto queued = source.next_frame(microseconds(0));
  ASSERT_TRUE(queued.ok() && queued->has_value());
  // Frames already queued are delivered first, and then the source reports that it stopped. With
  // this timeout, a source that missed the handler's end would hang here instead of failing.
  auto gone = source.next_frame(microseconds::max());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), CaptureError::stopped());
}

// The drop count belongs to the source and survives a restart, while numbering begins again with
// each stream. With room for two frames, three samples lose one and the four after the restart
// lose two, 3 in total. The second stream's frames 0 and 1 are gone, so the next one is 2.
TEST_F(ScreenSourceTest, RestartKeepsCountingDroppedFrames) {
  ASSERT_TRUE(source.start());
  for (int i = 0; i < 3; ++i) log->handler->on_sample(complete_sample());
  source.stop();
  ASSERT_TRUE(source.start());
  EXPECT_EQ(log->starts, 2);
  for (int i = 0; i < 4; ++i) log->handler->on_sample(complete_sample());
  EXPECT_EQ(source.dropped_frames(), 3u);
  auto got = source.next_frame(microseconds(0));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->seq, 2u);
}

// The step that failed and its text together choose the error. For the content query, the code
// 3801 or the words declined or permission in either case mean a missing permission. For the
// capture start, declined does so but permission does not. Other texts become backend errors
// prefixed with the step.
TEST_F(ScreenSourceTest, StartFailuresMapToTheirErrors) {
  using Step = ScreenBackend::Step;
  struct Case {
    const char* shows;
    Step step;
    const char* text;
    const char* expected;
  } const cases[] = {
      {"content query code 3801", Step::Content, "error -3801", "screen recording permission not granted: error -3801"},
      {"content query declined", Step::Content, "User Declined",
       "screen recording permission not granted: User Declined"},
      {"content query mentions permission", Step::Content, "No Permission here",
       "screen recording permission not granted: No Permission here"},
      {"content query other error", Step::Content, "cannot open display \":9\"",
       "capture backend error: X display: cannot open display \":9\""},
      {"no display", Step::NoDisplay, "", "no display available to capture"},
      {"filter", Step::Filter, "bad depth", "capture backend error: content filter: bad depth"},
      {"stream creation", Step::StreamCreate, "no memory", "capture backend error: capture stream: no memory"},
      {"output registration", Step::OutputRegister, "no thread", "capture backend error: output handler: no thread"},
      {"capture start declined", Step::CaptureStart, "declined by user",
       "screen recording permission not granted: declined by user"},
      {"capture start does not look for permission", Step::CaptureStart, "permission",
       "capture backend error: capture start: permission"},
  };
  for (const auto& c : cases) {
    // The same source is used for all cases, so this also shows that a failed start leaves it
    // stopped and able to try again.
    log->fail_start = ScreenBackend::Failure{c.step, c.text};
    auto started = source.start();
    ASSERT_FALSE(started.ok()) << c.shows;
    EXPECT_EQ(started.error().message(), c.expected) << c.shows;
    EXPECT_FALSE(source.next_frame(microseconds(0)).ok()) << c.shows;
  }
}

// The scale is the smaller of the two box ratios and at most 1. For 3001 x 1999 the height
// decides: 1080 * 3001 / 1999 is 1621.4, and the nearest even width is 1622. A screen that already
// fits is not scaled and just loses an odd pixel, 1001 x 999 becoming 1000 x 998. A side never
// falls below 2: 8000 x 2 would shrink to a height of 0.48.
TEST(FitCaptureSize, KeepsTheScreensShapeInsideTheBoxNeverEnlarged) {
  struct Case {
    const char* shows;
    std::uint32_t width, height, box_width, box_height;
    std::pair<std::uint32_t, std::uint32_t> expected;
  };
  const Case cases[] = {
      {"a larger screen of the box's shape fills it", 2560, 1440, 1920, 1080, {1920, 1080}},
      {"a smaller screen keeps its own size", 1280, 720, 1920, 1080, {1280, 720}},
      {"a smaller screen of another shape keeps its own size", 320, 240, 1920, 1080, {320, 240}},
      {"a smaller odd side loses its last pixel", 1001, 999, 1920, 1080, {1000, 998}},
      {"a wide screen is letterboxed top and bottom", 2560, 720, 1920, 1080, {1920, 540}},
      {"a 16:10 screen is pillarboxed", 1920, 1200, 1920, 1080, {1728, 1080}},
      {"4:3", 2048, 1536, 1920, 1080, {1440, 1080}},
      {"an odd result is rounded to the nearest even size", 3001, 1999, 1920, 1080, {1622, 1080}},
      {"a sliver is at least 2 pixels", 8000, 2, 1920, 1080, {1920, 2}},
      {"an empty area takes the box", 0, 0, 1920, 1080, {1920, 1080}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_capture_size(c.width, c.height, c.box_width, c.box_height), c.expected) << c.shows;
  }
}

// The rate is the dot clock over htotal * vtotal: 148,500,000 / 2,475,000 is 60. Interlacing
// doubles it, so 74,250,000 gives 30 and then 60. Double scan halves it: 50,350,000 / 420,000 is
// 119.88, then 59.94. A zero total yields 0 instead of a division by zero.
TEST(ModeRefresh, PixelClockOverTheFramesLength) {
  struct Case {
    const char* shows;
    std::uint64_t dot_clock;
    std::uint32_t htotal, vtotal;
    bool interlaced, double_scan;
    double hz;
  };
  const Case cases[] = {
      {"1080p60", 148'500'000, 2200, 1125, false, false, 60.0},
      {"an NTSC-like rate", 148'351'648, 2200, 1125, false, false, 59.94},
      {"interlaced: two fields a frame", 74'250'000, 2200, 1125, true, false, 60.0},
      {"double scan: each line twice", 50'350'000, 800, 525, false, true, 59.94},
      {"no line length", 148'500'000, 0, 1125, false, false, 0.0},
      {"no frame length", 148'500'000, 2200, 0, false, false, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(mode_refresh_hz(c.dot_clock, c.htotal, c.vtotal, c.interlaced, c.double_scan), c.hz, 0.01) << c.shows;
}

// The test pattern is a display of its own rate.
TEST(SyntheticRefresh, IsTheConfiguredRate) {
  SyntheticSource source(CaptureConfig{640, 360, 30, false});
  EXPECT_EQ(source.refresh_hz(), 30.0);
}

}  // namespace
}  // namespace tr::capture
