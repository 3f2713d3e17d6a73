#include "tr/ipc/video_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  base::Bytes good(40, 0);
  const auto header = encode_video_frame_header(VideoFrameHeader{});
  std::copy(header.begin(), header.end(), good.begin());
  base::Bytes bad_magic = good;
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
  EXPECT_GT(m->header.send_time_us, 0u);
  EXPECT_EQ(base::Bytes(m->payload.begin(), m->payload.end()), payload);
  channel->close();
  sink.take(f);
  EXPECT_TRUE(channel->take().empty());
}

// A window's channel whose backlog the test sets (the frames the page has
// not taken yet), and whether a send fails.
class BackloggedChannel final : public ByteChannel {
 public:
  base::Result<void, std::string> send(std::span<const std::uint8_t> message) override {
    if (refuse) return base::Err{std::string("the window is not keeping up")};
    auto m = decode_video_frame_message(message);
    EXPECT_TRUE(m);
    if (m) passed.push_back(m->header.frame_number);
    return base::ok_result;
  }
  bool is_closed() const override { return false; }
  ChannelBacklog backlog() const override { return {waiting, waiting * 1000, last_wait_us}; }

  std::size_t waiting = 0;
  std::uint64_t last_wait_us = 0;
  bool refuse = false;
  std::vector<std::uint32_t> passed;
};

TEST(ChannelVideoSinkTest, AFullChannelDropsToTheNextKeyframeAndAsksForItOnceThereIsRoom) {
  // Times are the frames' arrival times, the sink's clock.
  constexpr std::size_t kFull = kVideoFramesAhead;
  constexpr std::uint64_t kSlow = kVideoQuickTakeUs;  // the page took its last frame this late
  struct Step {
    std::string what;
    std::size_t waiting;
    std::uint64_t last_wait_us;
    bool refuse;
    bool keyframe;
    std::uint64_t at_us;
    bool passed;
    bool asks;
  };
  const std::vector<Step> steps = {
      {"a delta with room goes", 0, 0, false, false, 0, true, false},
      {"a quick page with fewer waiting than the limit: it goes", kFull - 1, kSlow - 1, false, false, 16'000, true,
       false},
      {"a full channel drops the frame; no room to ask", kFull, 0, false, false, 33'000, false, false},
      {"room again: the delta is still dropped, the keyframe asked for", 0, 0, false, false, 50'000, false, true},
      {"asked just now: not again", 0, 0, false, false, 66'000, false, false},
      {"the keyframe finds the channel full", kFull, 0, false, true, 83'000, false, false},
      {"no keyframe got through: asked again after the re-ask time", 0, 0, false, false, 50'000 + kVideoKeyframeReaskUs,
       false, true},
      {"the keyframe goes and ends the wait", 0, 0, false, true, 600'000, true, false},
      {"the deltas after it go", 0, 0, false, false, 616'000, true, false},
      {"a slow page with one frame waiting: the next is dropped", 1, kSlow, false, false, 633'000, false, false},
      {"none waiting is room, but a wait so soon after the last holds its ask back", 0, kSlow, false, false, 650'000,
       false, false},
      {"until its back-off has passed", 0, kSlow, false, false, 633'000 + kVideoBackoffMinUs, false, true},
      {"the keyframe goes", 0, kSlow, false, true, 900'000, true, false},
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
    channel->last_wait_us = step.last_wait_us;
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
    EXPECT_FALSE(sink.wants_keyframe()) << step.what << ": asked once";
    if (!step.passed) ++dropped;
  }
  EXPECT_EQ(sink.dropped(), dropped);
}

}  // namespace
}  // namespace tr::ipc
