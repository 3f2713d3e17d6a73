/*
 * Tests the host's capture and encode loop and the small rules it uses for skipping pictures,
 * following a new bit rate and reading the long-term reference setting. The rules are checked with
 * tables. The loop runs on the test's own thread with a scripted source, an encoder that logs its
 * calls and a fake session hook. The script is called with a rising index and plays the other
 * threads: it changes the shared session just before it returns a picture. When the loop has
 * returned, the tests compare the encoder's log, the frames in the channel and the shared state.
 */
#include "tr/media/capture_encode.hpp"

#include <gtest/gtest.h>

#include "tr/testsupport/scoped.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encode_fakes_util.hpp"
#include "tr/session/records.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::media {
namespace {

using test::EncoderLog;
using test::NextResult;
using test::RecordingEncoder;
using test::ScriptedSource;

// ---------------------------------------------------------------------------
// Rate fit

TEST(CaptureEncodeRateFit, SkipFactorFollowsBitsPerPixel) {
  // Here k is the factor in use before the call. The result depends on it: a factor is kept as
  // long as its bits per pixel reach the floor, but lowering it takes the higher ceiling, so a
  // rate between the two does not make it swing.
  struct Case {
    const char* name;
    std::uint32_t k;
    std::uint32_t bitrate;
    std::uint32_t expected;
  };
  // Full HD at 60 pictures per second is 124,416,000 pixels per second. 1.5 Mbit/s gives 0.012
  // bits per pixel at k 1, 0.024 at k 2 and 0.036 at k 3, the first that is enough. 4 Mbit/s gives
  // 0.032 at k 1, enough to stay there but not to come down to it.
  const Case cases[] = {
      {"30 Mbit/s encodes every picture", 1, 30'000'000, 1},
      {"1.5 Mbit/s: bpp(2) is short, bpp(3) enough: 20 fps", 1, 1'500'000, 3},
      {"500 kbit/s: nothing reaches the floor, 4 is taken untested", 1, 500'000, 4},
      {"4 stays 4 while the rate stays low", 4, 500'000, 4},
      {"k 2, a rise to bpp(1) above the ceiling returns to 1", 2, 5'000'000, 1},
      {"k 2, bpp(1) between floor and ceiling keeps 2", 2, 4'000'000, 2},
      {"k 2, bpp(1) exactly 0.0375 is below the computed ceiling", 2, 4'665'600, 2},
      {"k 2, one bit more reaches it", 2, 4'665'601, 1},
      {"k 4, a large rise comes down all the way", 4, 30'000'000, 1},
      {"k 3, a rise that fits 2 but not 1 stops at 2", 3, 4'000'000, 2},
      {"k 2 with bpp(2) short moves up to 3", 2, 1'500'000, 3},
      {"k 2 with bpp(2) enough and bpp(1) short stays", 2, 2'000'000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_skip_factor(c.k, c.bitrate, 1920, 1080), c.expected);
  }
  // The ceiling is a computed double a hair above 0.0375. That is why 4,665,600 / 124,416,000,
  // exactly 0.0375, does not reach it while one bit more does. A change in how the constant is
  // computed could move this edge.
  EXPECT_EQ(kUpperBitsPerPixel, 0.037500000000000006);
  EXPECT_EQ(fit_skip_factor(3, 1'000'000, 0, 1080), 3u);  // an empty frame size leaves k alone
}

TEST(CaptureEncodeRateFit, NewTargetAppliedOnlyBeyondOneTwentieth) {
  // The limit is a twentieth of the applied rate, and a change must exceed it: for 10 M that is
  // 500,000, so exactly 500,000 is not due. From 0 the limit is 0 too, and a target of 1 already
  // passes.
  struct Case {
    const char* name;
    std::uint32_t applied;
    std::uint32_t target;
    bool due;
  };
  const Case cases[] = {
      {"+400000 of 10 M is within", 10'000'000, 10'400'000, false},
      {"+500000 exactly is within", 10'000'000, 10'500'000, false},
      {"+600000 is applied", 10'000'000, 10'600'000, true},
      {"-600000 is applied", 10'000'000, 9'400'000, true},
      {"unchanged", 8'000'000, 8'000'000, false},
      {"from 0 any rate is applied", 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bitrate_change_due(c.applied, c.target), c.due);
  }
}

TEST(CaptureEncodeRateFit, LongTermReferencesFromTheEnvironmentText) {
  struct Case {
    const char* name;
    const char* value;
    bool wanted;
  };
  // Just the one-character text 0 switches the setting off by value, so 00 counts as on. The byte
  // ff cannot occur in UTF-8, which makes that text invalid, while c3 a9 is one valid two-byte
  // character.
  const Case cases[] = {
      {"unset", nullptr, false},
      {"empty", "", false},
      {"zero", "0", false},
      {"one", "1", true},
      {"any word", "yes", true},
      {"00 is not 0", "00", true},
      {"not UTF-8", "\xff\x01", false},
      {"UTF-8 text", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ltr_wanted(c.value), c.wanted);
  }
}

// ---------------------------------------------------------------------------
// The loop

class FakeHook final : public session::SessionHook {
 public:
  void host_session_started(const session::SessionInfo&) override {}
  // The script sets this flag between pictures, so a test can turn recording on and off in the
  // middle of a run.
  bool is_recording(std::string_view) override { return recording; }
  // Copies the id and the bytes, since the test reads them after the call has returned.
  void record_video(std::string_view id, const session::RecordedVideoFrame& f) override {
    std::lock_guard lock(mutex);
    frames.push_back({std::string(id), base::Bytes(f.bytes.begin(), f.bytes.end()), f.capture_us, f.frame_index,
                      f.last_input_seq, f.keyframe});
  }
  void record_audio(std::string_view, std::uint64_t, std::uint32_t, base::ByteView) override {}
  // Keeps a list instead of a flag, so the tests can tell one call from two.
  void session_ended(std::string_view id) override {
    std::lock_guard lock(mutex);
    ended.emplace_back(id);
  }

  // record_video fills this struct by position, so the order of the members matters.
  struct Frame {
    std::string session;
    base::Bytes bytes;
    std::uint64_t capture_us;
    std::uint64_t index;
    std::uint32_t input_seq;
    bool keyframe;
  };
  bool recording = false;
  std::mutex mutex;
  std::vector<Frame> frames;
  std::vector<std::string> ended;
};

// Restores what the variable held before, so tests never leak settings.
using ScopedEnv = testsupport::EnvVar;

// Holds one session with its fakes. A test sets the errors, answers and flags it needs, calls run
// or run_script once, then reads the logs. A second run within a test needs a new channel, because
// the first uses up the sending end.
class CaptureEncodeLoop : public ::testing::Test {
 protected:
  // The hook is global to the process, so TearDown must take it away again before the next test
  // installs its own.
  void SetUp() override { session::set_session_hook(hook); }
  void TearDown() override { session::set_session_hook(nullptr); }

  // Runs the loop on this thread with a source that gives `count` pictures
  // (running `at(n)` before picture n) and then raises the stop flag.
  void run(std::uint64_t count, std::function<void(std::uint64_t)> at = {}) {
    // The script holds its own reference, so it stays tied to this session even if the fixture
    // later gets a new one.
    auto s = shared;
    run_script([s, count, at](std::uint64_t n) -> NextResult {
      if (n >= count) {
        // The stop is raised on the call after the last picture, so all count pictures have passed
        // through the loop by then.
        s->stop = true;
        return std::optional<capture::CapturedFrame>();
      }
      // Runs before the picture is returned, so the loop sees the change when it handles picture n
      // and not one later.
      if (at) at(n);
      // Presentation times start at 2000 and capture times at 1000, so a mix-up of the two shows
      // in the results.
      return std::optional<capture::CapturedFrame>(
          test::test_picture(n, static_cast<std::int64_t>(2000 + n), 1000 + n));
    });
  }

  void run_script(ScriptedSource::Script script) {
    source_log = std::make_shared<ScriptedSource::Log>();
    CaptureEncodeParams p;
    // Moved rather than copied: together with the reset below it leaves the fixture without a
    // sending end, so the receiver can see the channel close when the loop returns.
    p.frames = std::move(sender);
    channel.first.reset();  // the loop holds the only sending end
    p.session_id = "sess-1";
    p.shared = shared;
    p.real_screen = false;
    auto log = source_log;
    auto start_error = source_start_error;
    auto open_error = source_open_error;
    p.open_source = [script, log, start_error, open_error,
                     this](bool real_screen) -> base::Result<std::unique_ptr<capture::CaptureSource>, std::string> {
      // Noted before the error check, so a test can see what was asked for even when opening
      // fails.
      opened_real_screen = real_screen;
      // There are two ways to fail: this one stops the source from being made, while start_error
      // is handed to the source for its start.
      if (open_error) return base::Err{*open_error};
      return std::unique_ptr<capture::CaptureSource>(std::make_unique<ScriptedSource>(script, log, start_error));
    };
    auto elog = encoder_log;
    p.make_encoder = [this, elog](std::uint32_t rate,
                                  bool ltr) -> base::Result<std::unique_ptr<video::VideoEncoder>, std::string> {
      asked_ltr = ltr;
      if (encoder_error) return base::Err{*encoder_error};
      // The encoder gets long-term references when the loop asks for them and the test says the
      // encoder has them; either one alone is not enough.
      return std::unique_ptr<video::VideoEncoder>(
          std::make_unique<RecordingEncoder>(rate, ltr && encoder_has_ltr, elog, answer, set_bitrate_ok));
    };
    // Returns when the loop has ended, so the checks that follow need not wait for anything.
    capture_encode_loop(std::move(p));
  }

  // A new session at `bitrate` with a new encoder log and frame channel, for
  // each case of a table.
  void fresh_session(std::uint32_t bitrate) {
    // The old session cannot serve again: its stop flag is up and its first keyframe request has
    // been used.
    shared = make_session_shared(1);
    shared->target_bitrate = bitrate;
    encoder_log = std::make_shared<EncoderLog>();
    channel = link::make_channel<HostFrame>(64);
    // These are further handles to the same ends that channel holds, so closing an end takes a
    // reset of both.
    sender = channel.first;
    receiver = channel.second;
  }

  // Takes the frames out of the channel, so a second call would find it empty; a test that needs
  // them twice keeps the result.
  std::vector<HostFrame> drain() {
    std::vector<HostFrame> out;
    while (auto f = receiver.try_pop()) out.push_back(std::move(*f));
    return out;
  }

  std::shared_ptr<SessionShared> shared = make_session_shared(1);
  std::shared_ptr<FakeHook> hook = std::make_shared<FakeHook>();
  std::shared_ptr<ScriptedSource::Log> source_log = std::make_shared<ScriptedSource::Log>();
  std::shared_ptr<EncoderLog> encoder_log = std::make_shared<EncoderLog>();
  std::optional<std::string> source_open_error;
  std::optional<capture::CaptureError> source_start_error;
  std::optional<std::string> encoder_error;
  bool encoder_has_ltr = false;
  RecordingEncoder::Answer answer;
  std::function<bool(std::uint32_t)> set_bitrate_ok;
  // Empty until the loop calls the factory, which sets a call with false apart from no call at
  // all.
  std::optional<bool> opened_real_screen;
  std::optional<bool> asked_ltr;
  // A channel larger than any test's output unless a test makes its own.
  std::pair<HostFrameSender, HostFrameReceiver> channel = link::make_channel<HostFrame>(64);
  HostFrameSender sender = channel.first;
  HostFrameReceiver receiver = channel.second;
};

TEST_F(CaptureEncodeLoop, HandsEachEncodedFrameToTheSenderWithItsTimesAndTags) {
  // A null value unsets the variable for this test, so a setting in the developer's shell cannot
  // change the result.
  ScopedEnv ltr("TR_LTR", nullptr);
  auto s = shared;
  // Each picture gets its own input number, so a number read too late or kept from the picture
  // before would show.
  run(3, [s](std::uint64_t n) { s->last_input_seq = static_cast<std::uint32_t>(40 + n); });

  auto frames = drain();
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].bytes, test::as_sent(test::test_encoded_frame(i, 2500, i == 0)));
    EXPECT_EQ(frames[i].capture_us, 1000 + i);  // the capture time is earlier than the presentation time here
    // The fake encoder stamps 5000 plus the picture number, so this shows that the encoder's own
    // time is passed on.
    EXPECT_EQ(frames[i].encode_done_us, 5000 + i);
    EXPECT_EQ(frames[i].input_seq, 40 + i);
    EXPECT_EQ(frames[i].keyframe, i == 0);  // force keyframe is set when the session is made
    EXPECT_EQ(frames[i].ltr_generation, 1u);
    EXPECT_FALSE(frames[i].ltr_token.has_value());
    EXPECT_FALSE(frames[i].ltr_refresh);
  }
  EXPECT_EQ(shared->keyframes_encoded.load(), 1u);
  // Running the loop does not make the session live by itself; the phase stays as it was.
  EXPECT_EQ(shared->state.load(), kPhaseAuthenticating);
  EXPECT_EQ(opened_real_screen, std::optional<bool>(false));
  EXPECT_EQ(asked_ltr, std::optional<bool>(false));
  EXPECT_EQ(source_log->stops, 1);  // the stop flag stops the source
  EXPECT_EQ(hook->ended, (std::vector<std::string>{"sess-1"}));
  EXPECT_TRUE(receiver.disconnected());  // the sending end was released
}

TEST_F(CaptureEncodeLoop, LowBitRatesSkipPicturesAndRequestsAreServedAtOnce) {
  struct Case {
    const char* name;
    std::uint32_t bitrate;
    std::optional<std::uint64_t> keyframe_request_at;
    std::vector<std::uint64_t> encoded;
    std::vector<bool> keyframes;
  };
  // Skipping counts from the last coded picture. At a factor of 3 that gives 0, 3 and 6. A request
  // at 2 is served with picture 2 and restarts the count, so the next is 5, and 8 lies past the
  // seven pictures.
  const Case cases[] = {
      {"30 Mbit/s encodes all",
       30'000'000,
       {},
       {0, 1, 2, 3, 4, 5, 6},
       {true, false, false, false, false, false, false}},
      {"1.5 Mbit/s encodes every third", 1'500'000, {}, {0, 3, 6}, {true, false, false}},
      {"500 kbit/s encodes every fourth", 500'000, {}, {0, 4}, {true, false}},
      {"a keyframe request while skipping takes the next picture", 1'500'000, 2, {0, 2, 5}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session(c.bitrate);
    auto s = shared;
    auto at = c.keyframe_request_at;
    // The flag is raised once and not lowered by the script; the expected single extra keyframe
    // shows that the loop takes it down.
    run(7, [s, at](std::uint64_t n) {
      if (at && n == *at) s->force_keyframe = true;
    });
    std::vector<std::uint64_t> encoded;
    std::vector<bool> keyframes;
    for (const auto& call : encoder_log->copy_calls()) encoded.push_back(call.seq);
    for (const auto& f : drain()) keyframes.push_back(f.keyframe);
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_EQ(keyframes, c.keyframes);
  }
}

// A viewer's window slower than the stream asks for frames further apart:
// a picture captured sooner than that after the last coded one is skipped,
// while a keyframe or a recovery asked for goes at once. Pictures come at
// 60 per second.
TEST_F(CaptureEncodeLoop, PicturesComeNoCloserThanTheViewersWindowAsks) {
  // Three pictures are 50,001 µs apart, just over 50 ms, while two make only 33,334. For 200 ms it
  // takes twelve, 200,004 µs, since eleven make 183,337. A rounded-down 16,666 would miss both
  // limits and shift the expected pictures.
  constexpr std::uint64_t kPictureUs = 16'667;
  struct Case {
    const char* name;
    std::uint32_t bitrate;
    std::uint64_t interval_us;
    std::uint64_t pictures;
    std::uint64_t still_waits;  // empty waits after the pictures
    std::optional<std::uint64_t> keyframe_request_at;
    std::optional<std::uint64_t> recovery_at;
    std::vector<std::uint64_t> encoded;
  };
  // With 80 ms asked for, four pictures make 66,668 µs and five 83,335, so every fifth is coded
  // although the bit rate alone would allow every third. A request at 2 moves the later pictures
  // to 5, 8 and 11.
  const Case cases[] = {
      {"no ask: every picture", 30'000'000, 0, 7, 0, {}, {}, {0, 1, 2, 3, 4, 5, 6}},
      {"50 ms: every third", 30'000'000, 50'000, 13, 0, {}, {}, {0, 3, 6, 9, 12}},
      {"200 ms: one in twelve", 30'000'000, 200'000, 13, 0, {}, {}, {0, 12}},
      {"a keyframe asked for goes at once", 30'000'000, 50'000, 12, 0, 2, {}, {0, 2, 5, 8, 11}},
      {"a recovery asked for goes at once", 30'000'000, 50'000, 12, 0, {}, 2, {0, 2, 5, 8, 11}},
      // 1.5 Mbit/s alone codes every third picture (50 ms apart).
      {"the slower of bit rate and window holds", 1'500'000, 80'000, 13, 0, {}, {}, {0, 5, 10}},
      {"a held last picture goes once its time has come", 30'000'000, 50'000, 2, 4, {}, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session(c.bitrate);
    shared->frame_interval_us = c.interval_us;
    auto s = shared;
    run_script([s, c](std::uint64_t n) -> NextResult {
      if (c.keyframe_request_at && n == *c.keyframe_request_at) s->force_keyframe = true;
      if (c.recovery_at && n == *c.recovery_at) s->recovery_requested = true;
      if (n < c.pictures) {
        // Capture and presentation time are equal here, so the spacing is the same whichever of
        // the two the loop measures by.
        const std::uint64_t at = 1000 + n * kPictureUs;
        return std::optional<capture::CapturedFrame>(test::test_picture(n, static_cast<std::int64_t>(at), at));
      }
      // Up to this call the source returns no picture and no error, as a still screen does; that
      // gives the loop its chance to send a held picture.
      if (n >= c.pictures + c.still_waits) s->stop = true;
      return std::optional<capture::CapturedFrame>();
    });
    std::vector<std::uint64_t> encoded;
    for (const auto& call : encoder_log->copy_calls()) encoded.push_back(call.seq);
    EXPECT_EQ(encoded, c.encoded);
    // Each encoder call must yield one frame in the channel, so nothing coded is lost on the way.
    EXPECT_EQ(drain().size(), c.encoded.size());
  }
}

// A still screen gives no pictures: the last one is coded again when it was
// skipped or a keyframe is asked for, instead of staying unshown until the
// screen next changes.
TEST_F(CaptureEncodeLoop, StillScreenGetsItsLastPictureWhenItIsOwed) {
  struct Case {
    const char* name;
    std::uint32_t bitrate;
    std::uint64_t pictures;
    std::optional<std::uint64_t> keyframe_request_at;
    std::vector<std::uint64_t> encoded;
    std::vector<bool> keyframes;
  };
  // At 500 kbit/s picture 0 is coded and 1 and 2 are skipped, so 2 is owed once the screen is
  // still. In the second case the request arrives on call 3, after the only picture, and picture 0
  // is coded twice, the second time as a keyframe.
  const Case cases[] = {
      {"a skipped last picture goes out", 500'000, 3, {}, {0, 2}, {true, false}},
      {"a keyframe asked for takes the last picture", 30'000'000, 1, 3, {0, 0}, {true, true}},
      {"nothing owed, nothing coded again", 30'000'000, 2, {}, {0, 1}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session(c.bitrate);
    auto s = shared;
    const std::uint64_t pictures = c.pictures;
    const auto at = c.keyframe_request_at;
    // The pictures, then a still screen for a few waits, then the stop.
    run_script([s, pictures, at](std::uint64_t n) -> NextResult {
      // The index counts calls, not pictures, so a request can fall into the still time after the
      // last picture.
      if (at && n == *at) s->force_keyframe = true;
      if (n < pictures) {
        return std::optional<capture::CapturedFrame>(
            test::test_picture(n, static_cast<std::int64_t>(2000 + n), 1000 + n));
      }
      // With 3 pictures, calls 3 to 6 come back empty and call 7 raises the stop. The extra empty
      // calls would also expose a last picture that is coded over and over.
      if (n >= pictures + 4) s->stop = true;
      return std::optional<capture::CapturedFrame>();
    });
    std::vector<std::uint64_t> encoded;
    std::vector<bool> keyframes;
    for (const auto& call : encoder_log->copy_calls()) encoded.push_back(call.seq);
    for (const auto& f : drain()) keyframes.push_back(f.keyframe);
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_EQ(keyframes, c.keyframes);
  }
}

TEST_F(CaptureEncodeLoop, TargetChangesAreAppliedBeyondTheThresholdAndRetriedOnFailure) {
  shared->target_bitrate = 10'000'000;
  // From 10 M the limit is 500,000, so 10.4 M is ignored and 10.6 M applied. The limit is then
  // 530,000, which 12 M clearly passes. The repeated last value gives the loop a picture on which
  // to try again.
  std::vector<std::uint32_t> targets = {10'000'000, 10'400'000, 10'600'000, 12'000'000, 12'000'000};
  // The encoder refuses 12 Mbit/s once; the loop asks again on the next encoded picture.
  int refusals = 1;
  // The first ask for 12 M finds refusals at 1 and fails; the second finds 0 and succeeds. Other
  // rates do not touch the count.
  set_bitrate_ok = [&refusals](std::uint32_t rate) { return rate != 12'000'000 || refusals-- <= 0; };
  auto s = shared;
  run(targets.size(), [s, targets](std::uint64_t n) { s->target_bitrate = targets[n]; });
  EXPECT_EQ(encoder_log->created, (std::vector<std::uint32_t>{10'000'000}));
  // The log holds refused asks as well, hence 12 M twice.
  EXPECT_EQ(encoder_log->set_bitrate, (std::vector<std::uint32_t>{10'600'000, 12'000'000, 12'000'000}));
  std::vector<std::uint32_t> ran_at;
  for (const auto& call : encoder_log->copy_calls()) ran_at.push_back(call.bitrate);
  // The fourth picture still runs at 10.6 M: a refused rate must not be taken as applied, or the
  // loop would not ask again.
  EXPECT_EQ(ran_at, (std::vector<std::uint32_t>{10'000'000, 10'000'000, 10'600'000, 10'600'000, 12'000'000}));
}

TEST_F(CaptureEncodeLoop, RecoveryIsServedByAReferenceRefreshOrAKeyframe) {
  struct Case {
    const char* name;
    const char* tr_ltr;
    bool encoder_has_ltr;
    std::vector<std::uint64_t> acked;
    bool refresh;
    std::uint64_t refresh_recoveries;
    std::uint64_t keyframe_recoveries;
  };
  // A refresh needs three things at once: the setting on, an encoder with references and at least
  // one acknowledged one. Each of the other cases lacks one of them and falls back to a keyframe.
  const Case cases[] = {
      {"references off: a keyframe", nullptr, true, {7, 9}, false, 0, 1},
      {"TR_LTR=0: a keyframe", "0", true, {7, 9}, false, 0, 1},
      {"references on, nothing acknowledged: a keyframe", "1", true, {}, false, 0, 1},
      {"references on and acknowledged: a refresh", "1", true, {7, 9}, true, 1, 0},
      {"encoder without references: a keyframe", "1", false, {7, 9}, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TR_LTR", c.tr_ltr);
    shared = make_session_shared(1);
    encoder_log = std::make_shared<EncoderLog>();
    encoder_has_ltr = c.encoder_has_ltr;
    channel = link::make_channel<HostFrame>(64);
    sender = channel.first;
    receiver = channel.second;
    auto s = shared;
    const auto acked = c.acked;
    // Picture 0 is the first keyframe; the viewer acknowledges and then asks to recover.
    run(3, [s, acked](std::uint64_t n) {
      if (n == 1) {
        // The acknowledgements are in place before the request is raised, so both are there when
        // the loop handles picture 1.
        s->ltr.with([&](LtrState& l) { l.acked.assign(acked.begin(), acked.end()); });
        s->recovery_requested = true;
      }
    });
    auto calls = encoder_log->copy_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].force_ltr_refresh, c.refresh);
    EXPECT_EQ(calls[1].force_keyframe, !c.refresh);
    const bool ltr_enabled = c.tr_ltr && std::string(c.tr_ltr) != "0" && c.encoder_has_ltr;
    // Acknowledged tokens reach the encoder only when references are enabled; otherwise the list
    // stays empty although the session holds some.
    EXPECT_EQ(calls[1].ack_tokens, ltr_enabled ? c.acked : std::vector<std::uint64_t>{});
    EXPECT_FALSE(calls[2].force_keyframe || calls[2].force_ltr_refresh);  // a request is served once
    LtrState ltr = shared->ltr.get();
    EXPECT_EQ(ltr.enabled, ltr_enabled);
    EXPECT_EQ(ltr.refresh_recoveries, c.refresh_recoveries);
    EXPECT_EQ(ltr.keyframe_recoveries, c.keyframe_recoveries);
    auto frames = drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].ltr_refresh, c.refresh);
    // A keyframe makes earlier references useless and so opens generation 2, while a refresh
    // builds on them and stays in generation 1. The first keyframe of the session does not count
    // up.
    EXPECT_EQ(frames[1].ltr_generation, c.refresh ? 1u : 2u);
  }
}

TEST_F(CaptureEncodeLoop, AKeyframeStartsANewReferenceGeneration) {
  ScopedEnv env("TR_LTR", "1");
  encoder_has_ltr = true;
  answer = [](const capture::CapturedFrame& f,
              const video::EncodeOptions& o) -> base::Result<std::optional<video::EncodedFrame>, video::EncoderError> {
    auto e = test::test_encoded_frame(f.seq, 10, o.force_keyframe);
    // Gives each picture its own token, so the check for 101 shows that frame 1 carries the token
    // of picture 1.
    e.ltr_token = static_cast<std::int64_t>(100 + f.seq);
    return std::optional<video::EncodedFrame>(std::move(e));
  };
  auto s = shared;
  run(3, [s](std::uint64_t n) {
    if (n == 1) {
      // Fills both lists while picture 1 is handled, so that the keyframe at picture 2 has
      // something to clear.
      s->ltr.with([](LtrState& l) {
        l.acked = {5};
        l.pending = {{3, 6}};
      });
    }
    if (n == 2) s->force_keyframe = true;
  });
  auto frames = drain();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].ltr_generation, 1u);
  EXPECT_EQ(frames[1].ltr_generation, 1u);
  EXPECT_EQ(frames[2].ltr_generation, 2u);
  EXPECT_EQ(frames[1].ltr_token, std::optional<std::uint64_t>(101));
  LtrState ltr = shared->ltr.get();
  // Acknowledgements from before the keyframe name references that no longer exist; keeping them
  // would let a later recovery refresh from one of them.
  EXPECT_TRUE(ltr.acked.empty());
  EXPECT_TRUE(ltr.pending.empty());
  EXPECT_EQ(shared->keyframes_encoded.load(), 2u);
}

TEST_F(CaptureEncodeLoop, RecordsEachFrameWhileTheSessionIsRecorded) {
  auto h = hook;
  auto s = shared;
  bool recording_seen[4] = {};
  run(4, [h, s, &recording_seen](std::uint64_t n) {
    // On call n the script sees what the loop left behind after picture n - 1, which is why the
    // index is one lower and call 0 records nothing.
    if (n > 0) recording_seen[n - 1] = s->recording.load();
    h->recording = n == 1 || n == 2;
    s->last_input_seq = static_cast<std::uint32_t>(n);
  });
  ASSERT_EQ(hook->frames.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hook->frames[i].session, "sess-1");
    // The index counts recorded frames from 0, not pictures of the session: pictures 1 and 2 get 0
    // and 1.
    EXPECT_EQ(hook->frames[i].index, i);
    EXPECT_EQ(hook->frames[i].capture_us, 1001 + i);
    EXPECT_EQ(hook->frames[i].input_seq, 1 + i);
    EXPECT_EQ(hook->frames[i].bytes, test::as_sent(test::test_encoded_frame(1 + i, 2500, false)));
  }
  EXPECT_FALSE(recording_seen[0]);
  EXPECT_TRUE(recording_seen[1]);
  EXPECT_TRUE(recording_seen[2]);
  // Picture 3 comes with recording off again, so the shared flag must have followed the hook back
  // down.
  EXPECT_FALSE(shared->recording.load());
}

TEST_F(CaptureEncodeLoop, AFullChannelCostsFramesNotTheLoop) {
  channel = link::make_channel<HostFrame>(kHostFrameChannelCapacity);
  sender = channel.first;
  receiver = channel.second;
  // Nothing reads the channel while the loop runs on this thread, so a send that waited for room
  // would hang the test here.
  run(7);
  EXPECT_EQ(encoder_log->copy_calls().size(), 7u);
  auto frames = drain();
  // Frames that find the channel full are dropped and those already in it stay, so the first
  // keyframe survives at the front.
  ASSERT_EQ(frames.size(), kHostFrameChannelCapacity);
  EXPECT_TRUE(frames[0].keyframe);
}

TEST_F(CaptureEncodeLoop, AGoneSenderEndsTheLoopWithoutAReason) {
  // Both handles to the receiving end must go, or the channel would still count as open.
  receiver.reset();
  channel.second.reset();
  run(5);
  // The loop learns of the closed channel when it hands over the first frame, so one picture is
  // encoded before it ends.
  EXPECT_EQ(encoder_log->copy_calls().size(), 1u);
  EXPECT_FALSE(shared->end_reason().has_value());
  EXPECT_EQ(shared->state.load(), kPhaseAuthenticating);
  // This end did not come from the stop flag, so the source gets no stop call, but the hook is
  // still told that the session ended.
  EXPECT_EQ(source_log->stops, 0);
  EXPECT_EQ(hook->ended, (std::vector<std::string>{"sess-1"}));
}

TEST_F(CaptureEncodeLoop, FatalErrorsEndTheSessionAndTellTheHook) {
  struct Case {
    const char* name;
    std::optional<std::string> open_error;
    std::optional<capture::CaptureError> start_error;
    std::optional<std::string> encoder_error;
    bool capture_fails;
    bool encode_fails;
    std::string reason;
  };
  const Case cases[] = {
      {"source cannot open",
       std::string("screen recording permission not granted: ask"),
       {},
       {},
       false,
       false,
       "Capture failed to start: screen recording permission not granted: ask"},
      {"source cannot start",
       {},
       capture::CaptureError::no_display(),
       {},
       false,
       false,
       "Capture failed to start: " + capture::CaptureError::no_display().message()},
      {"encoder cannot be made",
       {},
       {},
       std::string("no H.264 here"),
       false,
       false,
       "Video encoder failed to start: no H.264 here"},
      {"capture stops", {}, {}, {}, true, false, "Capture stopped: " + capture::CaptureError::stopped().message()},
      {"encoding fails",
       {},
       {},
       {},
       false,
       true,
       "Encode failed: " + video::EncoderError::platform_call("VTCompressionSessionEncodeFrame", -12911).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared = make_session_shared(1);
    // The hook belongs to the fixture and outlives each case, so calls from the case before must
    // be cleared.
    hook->ended.clear();
    source_open_error = c.open_error;
    source_start_error = c.start_error;
    encoder_error = c.encoder_error;
    // Takes away the failing answer of an earlier case, so the order of the table does not matter.
    answer = {};
    if (c.encode_fails)
      answer =
          [](const capture::CapturedFrame& f,
             const video::EncodeOptions& o) -> base::Result<std::optional<video::EncodedFrame>, video::EncoderError> {
        // Picture 0 is encoded first, so the failure hits a loop that is already running and not
        // its start.
        if (f.seq == 1) return base::Err{video::EncoderError::platform_call("VTCompressionSessionEncodeFrame", -12911)};
        return std::optional<video::EncodedFrame>(test::test_encoded_frame(f.seq, 10, o.force_keyframe));
      };
    channel = link::make_channel<HostFrame>(64);
    sender = channel.first;
    receiver = channel.second;
    auto s = shared;
    const bool capture_fails = c.capture_fails;
    run_script([s, capture_fails](std::uint64_t n) -> NextResult {
      if (capture_fails && n == 1) return base::Err{capture::CaptureError::stopped()};
      // Ends the run in case the loop wrongly goes on after the failure; the test then fails on
      // its checks instead of hanging.
      if (n >= 4) {
        s->stop = true;
        return std::optional<capture::CapturedFrame>();
      }
      return std::optional<capture::CapturedFrame>(test::test_picture(n, 1, 1));
    });
    EXPECT_EQ(shared->state.load(), kPhaseEnded);
    // The reason names the step that failed, followed by the text of the error underneath, and
    // must match in full.
    EXPECT_EQ(shared->end_reason(), c.reason);
    EXPECT_EQ(hook->ended, (std::vector<std::string>{"sess-1"}));
    EXPECT_EQ(source_log->stops, 0);  // only the stop flag stops the source
    // The loop ends the session through its phase and reason and leaves the stop flag alone.
    EXPECT_FALSE(shared->stop.load());
  }
}

TEST_F(CaptureEncodeLoop, AnEncoderThatDropsAPictureSkipsIt) {
  struct Case {
    const char* name;
    const char* debug;
    std::string expected_line;
  };
  const Case cases[] = {
      {"quiet without TR_DEBUG_TIMING", nullptr, ""},
      {"a line with the rate and frame rate", "", "host-enc dropped at 15.0 Mbit/s (60 fps)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TR_DEBUG_TIMING", c.debug);
    shared = make_session_shared(1);
    encoder_log = std::make_shared<EncoderLog>();
    channel = link::make_channel<HostFrame>(64);
    sender = channel.first;
    receiver = channel.second;
    answer =
        [](const capture::CapturedFrame& f,
           const video::EncodeOptions& o) -> base::Result<std::optional<video::EncodedFrame>, video::EncoderError> {
      // An empty result without an error means the encoder dropped the picture; the loop must go
      // on and not end the session.
      if (f.seq == 1) return std::optional<video::EncodedFrame>();
      return std::optional<video::EncodedFrame>(test::test_encoded_frame(f.seq, 10, o.force_keyframe));
    };
    // Capture begins right before the run and is read right after it, so output from the setup
    // cannot get into the comparison.
    testing::internal::CaptureStderr();
    run(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_line);
    // Of three pictures one was dropped, and no empty frame may take its place in the channel.
    EXPECT_EQ(drain().size(), 2u);
  }
}

}  // namespace
}  // namespace tr::media
