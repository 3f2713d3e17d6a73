/*
 * Checks the byte layout of video messages and how ChannelVideoSink decides, frame by frame,
 * whether to send, drop or ask for a keyframe. Each frame goes in through take(), and what reaches
 * the channel is decoded again to see what passed. Three channels stand behind the sink: a small
 * in-memory one, one whose backlog the test dictates, and a simulated page that takes frames at a
 * set speed. The timed tests run on made-up clocks carried in the frames' arrival times, so forty
 * seconds of streaming need no real waiting. wants_keyframe() uses up the request it reports, so
 * it has to be read once after each frame.
 */
#include "tr/ipc/video_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tr/ipc/memory_channel.hpp"

namespace tr::ipc {
namespace {

TEST(VideoFrameHeaderTest, WritesEveryFieldLittleEndianAtItsOffset) {
  VideoFrameHeader h;
  h.keyframe = 1;
  h.frame_number = 0x01020304;
  h.display_tag = 0xA0B0C0D0;
  h.frame_time_us = 0x1122334455667788;
  h.send_time_us = 0x99AABBCCDDEEFF00;
  const auto bytes = encode_video_frame_header(h);
  // The magic 0x54524155 comes first, lowest byte first, then the keyframe field at offset 4, the
  // frame number at 8, the display tag at 12, the frame time at 16 and the send time at 24, 32
  // bytes in all. The multi-byte values have differing bytes, so a swapped order or a shifted
  // field shows.
  const base::Bytes expected = {0x55, 0x41, 0x52, 0x54, 1,    0,    0,    0,    0x04, 0x03, 0x02,
                                0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                0x22, 0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
  EXPECT_EQ(base::Bytes(bytes.begin(), bytes.end()), expected);
  auto back = decode_video_frame_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, h);
  EXPECT_TRUE(back->payload.empty());
}

TEST(VideoFrameHeaderTest, ReadingRefusesWhatNoSenderWrites) {
  struct Case {
    std::string name;
    base::Bytes message;
    std::string error;
  };
  // 32 bytes of header and 8 of payload. The bad messages are copies of this one with a single
  // byte changed, so each can only be refused for that byte.
  base::Bytes good(40, 0);
  const auto header = encode_video_frame_header(VideoFrameHeader{});
  std::copy(header.begin(), header.end(), good.begin());
  base::Bytes bad_magic = good;
  // Byte 3 is the highest byte of the little-endian magic, which turns 0x54524155 into the
  // 0x55524155 the error text quotes.
  bad_magic[3] = 0x55;
  base::Bytes bad_key = good;
  bad_key[4] = 2;
  const std::vector<Case> cases = {
      {"shorter than a header", base::Bytes(31, 0), "A video message is 31 bytes; its header alone is 32."},
      {"wrong magic", bad_magic, "A video message starts with 0x55524155 instead of the magic 0x54524155."},
      {"keyframe field not 0 or 1", bad_key, "A video message's keyframe field is 2; only 0 and 1 are used."},
  };
  for (const auto& c : cases) {
    auto m = decode_video_frame_message(c.message);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
  }
  auto ok = decode_video_frame_message(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload.size(), 8u);
}

TEST(ChannelVideoSinkTest, SendsOneMessagePerFrameAndSurvivesAClosedWindow) {
  // Room for two messages, so the third of the frames below cannot be sent and has to be dropped
  // without harm.
  auto channel = std::make_shared<MemoryByteChannel>(2);
  ChannelVideoSink sink("s1", channel);
  const base::Bytes payload = {0, 0, 0, 1, 0x65, 0x88};
  media::ReceivedFrame f;
  f.bytes = payload;
  f.frame_number = 9;
  f.frame_time_us = 123;
  f.display_tag = 4;
  f.keyframe = false;
  for (int i = 0; i < 3; ++i) sink.take(f);  // the third finds the page not reading
  auto got = channel->take();
  ASSERT_EQ(got.size(), 2u);
  auto m = decode_video_frame_message(got[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.frame_number, 9u);
  EXPECT_EQ(m->header.display_tag, 4u);
  EXPECT_EQ(m->header.frame_time_us, 123u);
  EXPECT_EQ(m->header.keyframe, 0u);
  // The frame carries no send time; the sink stamps it when it builds the message.
  EXPECT_GT(m->header.send_time_us, 0u);
  EXPECT_EQ(base::Bytes(m->payload.begin(), m->payload.end()), payload);
  channel->close();
  // A frame arriving after the window has closed must be harmless. The queue was emptied above, so
  // anything found now would have come from this call.
  sink.take(f);
  EXPECT_TRUE(channel->take().empty());
}

// A window's channel whose backlog the test sets (the frames the page has
// not taken yet and how long the oldest has been on its way), and whether a
// send fails.
class BackloggedChannel final : public ByteChannel {
 public:
  base::Result<void, std::string> send(std::span<const std::uint8_t> message) override {
    // A refused message is not recorded in passed, so the test sees it just as it sees a frame the
    // sink never tried to send.
    if (refuse) return base::Err{std::string("the window is not keeping up")};
    auto m = decode_video_frame_message(message);
    EXPECT_TRUE(m);
    if (m) passed.push_back(m->header.frame_number);
    return base::ok_result;
  }
  bool is_closed() const override { return false; }
  ChannelBacklog backlog() const override { return {waiting, waiting * 1000, 0, oldest_wait_us}; }

  std::size_t waiting = 0;
  std::uint64_t oldest_wait_us = 0;
  bool refuse = false;
  std::vector<std::uint32_t> passed;
};

TEST(ChannelVideoSinkTest, AFullChannelDropsToTheNextKeyframeAndAsksForItOnceThereIsRoom) {
  // Times are the frames' arrival times, the sink's clock. The page has
  // said nothing of what a frame costs it, so the bound is kVideoFirstAheadUs.
  constexpr std::uint64_t kFull = kVideoFirstAheadUs;  // the oldest frame on its way is this old
  constexpr std::uint64_t kStuck = 60'000'000;         // past any bound what the page took may have set
  // One frame together with the backlog it meets. passed says whether it should reach the channel,
  // asks whether the sink should want a keyframe right afterwards.
  struct Step {
    std::string what;
    std::size_t waiting;
    std::uint64_t oldest_wait_us;
    bool refuse;
    bool keyframe;
    std::uint64_t at_us;
    bool passed;
    bool asks;
  };
  // The steps share one sink and build on each other, so their order and times matter. The bound
  // is inclusive: a wait of kFull - 1 lets a frame go, kFull drops it. The ask at 50'000 is
  // repeated only kVideoKeyframeReaskUs later, as no keyframe got through meanwhile. The wait that
  // begins at 633'000 follows the last one closely, so its ask is held until kVideoBackoffMinUs
  // has passed, while after a calm spell of kVideoCalmUs the ask comes with the next frame that
  // finds room.
  const std::vector<Step> steps = {
      {"a delta with room goes", 0, 0, false, false, 0, true, false},
      {"frames on their way younger than the bound, however many: it goes", 9, kFull - 1, false, false, 16'000, true,
       false},
      {"the oldest on its way as old as the bound drops the frame; no room to ask", 1, kFull, false, false, 33'000,
       false, false},
      {"room again: the delta is still dropped, the keyframe asked for", 0, 0, false, false, 50'000, false, true},
      {"asked just now: not again", 0, 0, false, false, 66'000, false, false},
      {"the keyframe finds no room", 2, kStuck, false, true, 83'000, false, false},
      {"no keyframe got through: asked again after the re-ask time", 0, 0, false, false, 50'000 + kVideoKeyframeReaskUs,
       false, true},
      {"the keyframe goes and ends the wait", 0, 0, false, true, 600'000, true, false},
      {"the deltas after it go", 0, 0, false, false, 616'000, true, false},
      {"a page slow to take one frame: the next is dropped", 1, kStuck, false, false, 633'000, false, false},
      {"none waiting is room, but a wait so soon after the last holds its ask back", 0, 0, false, false, 650'000, false,
       false},
      {"until its back-off has passed", 0, 0, false, false, 633'000 + kVideoBackoffMinUs, false, true},
      {"the keyframe goes", 0, 0, false, true, 900'000, true, false},
      {"a refused send after a calm spell starts a wait too", 0, 0, true, false, 900'000 + kVideoCalmUs, false, false},
      {"which asks at the next frame", 0, 0, false, false, 916'000 + kVideoCalmUs, false, true},
      {"a keyframe ends it", 0, 0, false, true, 933'000 + kVideoCalmUs, true, false},
  };
  auto channel = std::make_shared<BackloggedChannel>();
  ChannelVideoSink sink("s1", channel);
  const base::Bytes payload = {0, 0, 0, 1, 0x65};
  std::uint32_t number = 0;
  std::uint64_t dropped = 0;
  for (const auto& step : steps) {
    channel->waiting = step.waiting;
    channel->oldest_wait_us = step.oldest_wait_us;
    channel->refuse = step.refuse;
    media::ReceivedFrame f;
    f.bytes = payload;
    f.frame_number = ++number;
    f.keyframe = step.keyframe;
    f.arrival_time_us = step.at_us;
    const std::size_t before = channel->passed.size();
    sink.take(f);
    EXPECT_EQ(channel->passed.size() > before, step.passed) << step.what;
    EXPECT_EQ(sink.wants_keyframe(), step.asks) << step.what;
    // The first call used up the request, so a second must return false; otherwise one gap would
    // ask the host for several keyframes.
    EXPECT_FALSE(sink.wants_keyframe()) << step.what << ": asked once";
    // Frames held back by the sink, keyframes without room and refused sends all count as dropped.
    if (!step.passed) ++dropped;
  }
  EXPECT_EQ(sink.dropped(), dropped);
}

// A page that takes each message a fixed time after it arrives, on a clock
// the test moves: with `one_at_a_time` it starts on a message only once it is
// done with the one before; otherwise its pipeline holds as many as come.
class StandInPage final : public ByteChannel {
 public:
  StandInPage(std::uint64_t delay_us, bool one_at_a_time) : delay_us_(delay_us), one_at_a_time_(one_at_a_time) {}

  struct Taken {
    std::uint64_t at_us;
    std::uint64_t age_us;  // since the frame's time
    bool keyframe;
  };

  base::Result<void, std::string> send(std::span<const std::uint8_t> message) override {
    auto m = decode_video_frame_message(message);
    EXPECT_TRUE(m);
    if (!m) return base::ok_result;
    // With a delay of 200'000, messages sent at 0 and 16'666 are done at 200'000 and 400'000 one
    // at a time, but at 200'000 and 216'666 in a pipeline.
    const std::uint64_t starts =
        one_at_a_time_ && !on_way_.empty() ? std::max(now_us_, on_way_.back().done_us) : now_us_;
    on_way_.push_back({now_us_, starts + delay_us_, m->header.frame_time_us, m->header.keyframe == 1});
    return base::ok_result;
  }
  bool is_closed() const override { return false; }
  ChannelBacklog backlog() const override {
    ChannelBacklog b;
    // Messages are queued in the order sent, so the first one visited is the oldest and alone sets
    // the oldest wait. An empty queue reports zero for both.
    for (const auto& m : on_way_)
      if (b.messages++ == 0) b.oldest_wait_us = now_us_ - m.sent_us;
    b.last_wait_us = last_wait_us_;
    return b;
  }
  // Moves the clock on; what the page is done with by then it has taken.
  void advance(std::uint64_t to_us) {
    now_us_ = to_us;
    // Looking only at the front is enough: the delay is constant and the clock moves forward, so
    // no message is done before the one ahead of it.
    while (!on_way_.empty() && on_way_.front().done_us <= now_us_) {
      const OnWay& m = on_way_.front();
      // The time noted is when the page finished, not the tick at which that was noticed. A frame
      // sent at 0 with an 80'000 delay is found at tick 83'333 but has an age of 80'000.
      taken.push_back({m.done_us, m.done_us - m.frame_time_us, m.keyframe});
      last_wait_us_ = m.done_us - m.sent_us;
      on_way_.pop_front();
    }
  }

  std::vector<Taken> taken;

 private:
  struct OnWay {
    std::uint64_t sent_us;
    std::uint64_t done_us;
    std::uint64_t frame_time_us;
    bool keyframe;
  };
  const std::uint64_t delay_us_;
  const bool one_at_a_time_;
  std::uint64_t now_us_ = 0;
  std::deque<OnWay> on_way_;
  std::uint64_t last_wait_us_ = 0;
};

struct StreamRun {
  std::uint64_t frames = 0;  // the host sent
  std::uint64_t keyframes = 0;
};

// A 60 fps host for `seconds`: a keyframe first and whenever the sink asks
// for one, and no picture sooner after the last than the sink asks.
StreamRun stream_60fps(ChannelVideoSink& sink, StandInPage& page, std::uint64_t seconds) {
  StreamRun run;
  const base::Bytes payload = {0, 0, 0, 1, 0x65};
  bool keyframe = true;
  std::optional<std::uint64_t> last_us;
  for (std::uint64_t i = 0; i < seconds * 60; ++i) {
    // Multiplying before dividing keeps rounding from adding up: the ticks are 16'666, 33'333,
    // 50'000, and tick 60 falls exactly on one second.
    const std::uint64_t t = i * 1'000'000 / 60;
    // The page has to catch up to this tick before the sink looks at its backlog, or frames
    // already taken would still count as waiting.
    page.advance(t);
    // With an interval of 200'000 the host skips eleven ticks and sends on the twelfth. A
    // requested keyframe ignores the interval. Skipped ticks are not counted as frames, so they
    // are not drops either.
    if (!keyframe && last_us && t - *last_us < sink.frame_interval_us()) continue;
    media::ReceivedFrame f;
    f.bytes = payload;
    f.frame_number = static_cast<std::uint32_t>(++run.frames);
    f.keyframe = keyframe;
    f.frame_time_us = t;
    f.arrival_time_us = t;
    run.keyframes += keyframe ? 1 : 0;
    sink.take(f);
    // The spacing runs from the last frame the host sent, whether or not the sink let it through.
    last_us = t;
    keyframe = sink.wants_keyframe();
  }
  return run;
}

// Runs the 60 fps host against pages of different speeds and judges only the second half of each
// run. A page that keeps up must get every frame. A slow one must get a steady, lower rate of
// fresh delta frames, rather than a backlog or a string of keyframes.
TEST(ChannelVideoSinkTest, APageGetsEveryFrameItCanTakeAndASlowOneFewerFramesNotKeyframes) {
  constexpr std::uint64_t kSeconds = 40;
  // A slow page's first backlog (the frames that went before it took any) is
  // behind it by then.
  constexpr std::uint64_t kSettledUs = 20'000'000;
  struct Case {
    std::string what;
    std::uint64_t delay_us;
    bool one_at_a_time;
    double least_per_s, most_per_s;  // frames reaching the page once settled
    std::uint64_t max_age_us;        // of any of those
    bool every_frame;                // from the first on, none dropped
  };
  // The 80 ms pipeline has about five frames on the way at any time, yet must lose none: the
  // number waiting does not make a page slow. One at a time, 200 ms a frame allows at most 5
  // frames a second and a second a frame at most 1, and the lower limits ask for four fifths of
  // that. Their age limits are two and a half times the delay, which leaves little room for a
  // queue.
  const std::vector<Case> cases = {
      {"an 80 ms pipeline keeps up with 60 fps", 80'000, false, 59.5, 60.5, 81'000, true},
      {"a page quicker than the stream, one frame at a time", 10'000, true, 59.5, 60.5, 11'000, true},
      {"200 ms a frame, one at a time", 200'000, true, 4.0, 5.0, 500'000, false},
      {"a second a frame, one at a time", 1'000'000, true, 0.8, 1.0, 2'500'000, false},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<StandInPage>(c.delay_us, c.one_at_a_time);
    ChannelVideoSink sink("s1", page);
    const StreamRun run = stream_60fps(sink, *page, kSeconds);
    std::uint64_t settled = 0, keyframes = 0, oldest = 0;
    for (const auto& t : page->taken) {
      if (t.at_us < kSettledUs) continue;
      ++settled;
      keyframes += t.keyframe ? 1 : 0;
      oldest = std::max(oldest, t.age_us);
    }
    // The window is the 20 seconds after settling, so 1'200 frames make 60 a second. Frames still
    // on the way at the last tick are not counted, which the limits leave room for.
    const double per_s = static_cast<double>(settled) * 1e6 / static_cast<double>(kSeconds * 1'000'000 - kSettledUs);
    std::printf(
        "# %s: %.1f frames/s reach the page, oldest %.0f ms; %llu of the host's %llu frames dropped, %llu keyframes\n",
        c.what.c_str(), per_s, static_cast<double>(oldest) / 1000.0, static_cast<unsigned long long>(sink.dropped()),
        static_cast<unsigned long long>(run.frames), static_cast<unsigned long long>(run.keyframes));
    EXPECT_GE(per_s, c.least_per_s) << c.what;
    EXPECT_LE(per_s, c.most_per_s) << c.what;
    EXPECT_LT(oldest, c.max_age_us) << c.what;
    EXPECT_EQ(keyframes, 0u) << c.what << ": not cut to keyframes once settled";
    if (c.every_frame) {
      EXPECT_EQ(sink.dropped(), 0u) << c.what;
      // 2'400 frames in 40 seconds means frame_interval_us() never held the host back, and the
      // single keyframe is the one that opens the stream.
      EXPECT_EQ(run.frames, kSeconds * 60) << c.what << ": the host was asked for no fewer";
      EXPECT_EQ(run.keyframes, 1u) << c.what;
    }
  }
}

}  // namespace
}  // namespace tr::ipc
