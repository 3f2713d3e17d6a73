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

}  // namespace
}  // namespace tr::ipc
