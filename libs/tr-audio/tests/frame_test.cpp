/*
 * Checks the path from captured samples to queued audio frames: channel and sample conversion, the
 * resampler, the framer, the bounded queue and the microphone handler in front of them.
 * AudioFramer::create returns a framer together with the receiving end of its queue; pushed blocks
 * collect in the framer until 960 stereo frames are there, and the finished frame then goes to the
 * queue. The handler takes over a framer moved into it and also updates a MicLevels shared with
 * the test. Clocks are passed in as lambdas where a time is checked, so no expected value depends
 * on real time.
 */
#include "tr/audio/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tr/audio/frame_queue.hpp"
#include "tr/audio/framer.hpp"
#include "tr/audio/mic_input.hpp"

namespace tr::audio {
namespace {

TEST(ToStereo, ChannelLayouts) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::size_t channels;
    std::vector<float> out;
  };
  // Twelve samples in six channels are two frames, so the samples at offsets 0, 1, 6 and 7
  // survive: 1, 2, 7, 8.
  const Case cases[] = {
      {"mono is doubled", {1, 2, 3}, 1, {1, 1, 2, 2, 3, 3}},
      {"stereo is copied", {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {"six channels keep the first two", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, {1, 2, 7, 8}},
      {"trailing partial frame ignored", {1, 2, 3, 4, 5}, 2, {1, 2, 3, 4}},
      {"zero channels give nothing", {1, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    // The leftover 99 shows that old contents are replaced rather than appended to, even when the
    // result is empty.
    std::vector<float> out = {99};
    to_stereo(c.in, c.channels, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(SampleConversion, FloatToSixteenBit) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The 16-bit range is lopsided: -1.0 maps exactly to -32768, while 1.0 would scale to 32768 and
  // saturates at 32767.
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {2.0f, 32767},
      {-2.0f, -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.0f, 0},
      {0.5f / 32768.0f, 1},  // half rounds away from zero
      {-0.5f / 32768.0f, -1},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_to_i16(c.in), c.out) << c.in;
}

TEST(FrameQueue, FullQueueDropsTheNewFrameAndKeepsTheQueued) {
  auto [framer, frames] = AudioFramer::create(kFrameSize, [] { return std::uint64_t{42}; });
  // One block holds exactly one stereo frame's worth, so each push completes a frame. Ten pushes
  // into a queue that holds eight leave two counted as dropped.
  std::vector<float> block(2 * kFrameSize);
  for (int i = 0; i < 10; ++i) {
    // The first sample numbers the frame, which lets the reads below tell which ones survived.
    block[0] = static_cast<float>(i);
    framer.push(block, 2, 1000);
  }
  EXPECT_EQ(framer.dropped()->load(), 2u);
  EXPECT_EQ(frames.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    auto f = frames.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->samples[0], static_cast<float>(i)) << "the first eight stay, in order";
    EXPECT_EQ(f->captured_us, 42u);
  }
  EXPECT_FALSE(frames.try_recv());
  EXPECT_FALSE(frames.recv_for(std::chrono::microseconds(1000)));
}

TEST(FrameQueue, ProducerWithoutConsumerDiscardsSilently) {
  auto [sender, receiver] = make_frame_queue();
  { FrameReceiver gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send(AudioFrame{}), SendOutcome::ConsumerGone);
}

TEST(AudioFramer, FramesAreExactlyOneFrameApartWhateverLaterBlocksSay) {
  auto [framer, frames] = AudioFramer::create();
  // 500 stereo frames a push: the second push reaches 1000 and completes the first frame, the
  // fourth reaches 2000 and completes the second.
  std::vector<float> small(2 * 500, 0.25f);
  framer.push(small, 2, 1'000'000);  // fewer than 960 frames: nothing yet
  EXPECT_EQ(frames.size(), 0u);
  framer.push(small, 2, 5'000'000);  // a later block time is ignored
  framer.push(small, 2, 9'000'000);
  framer.push(small, 2, 9'999'999);
  ASSERT_EQ(frames.size(), 2u);
  auto a = frames.try_recv();
  auto b = frames.try_recv();
  EXPECT_EQ(a->pts_us, 1'000'000u);
  // Time advances by sample count from the first block: 960 frames at 48 kHz are 20,000 us.
  EXPECT_EQ(b->pts_us, 1'020'000u);
  EXPECT_EQ(a->samples.size(), 2 * kFrameSize);
  EXPECT_EQ(a->sample_rate, 48000u);
  // The remainder is counted in interleaved samples: 80 stereo frames give 160.
  EXPECT_EQ(framer.pending_samples(), 2 * (2000 - 1920));
  EXPECT_EQ(framer.next_pts(), 1'040'000u);
}

TEST(AudioFramer, MonoInputGivesEqualChannels) {
  auto [framer, frames] = AudioFramer::create();
  std::vector<float> mono(kFrameSize);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i) / 1000.0f;
  framer.push(mono, 1, 0);
  auto f = frames.try_recv();
  ASSERT_TRUE(f);
  for (std::size_t i = 0; i < kFrameSize; ++i) ASSERT_EQ(f->samples[2 * i], f->samples[2 * i + 1]);
}

TEST(LinearResampler, FortyFourPointOneKilohertzBecomesFortyEight) {
  LinearResampler r(44100);
  std::vector<float> out;
  std::vector<float> in(2 * 441);
  std::size_t total = 0;
  float first = -1.0f;
  // Buffers of uneven sizes: the position carries over and never runs behind
  // the buffer's previous-frame slot.
  const std::size_t sizes[] = {441, 440, 7, 1, 1000, 441, 333};
  std::size_t input_frames = 0;
  for (std::size_t n : sizes) {
    in.assign(2 * n, 0.5f);
    r.process(in, out);
    if (first < 0) first = out[0];
    total += out.size() / 2;
    input_frames += n;
    EXPECT_GE(r.position(), 0.0);
  }
  EXPECT_EQ(first, 0.0f) << "the very first output is the zero previous frame";
  const double expected = static_cast<double>(input_frames) * 48000.0 / 44100.0;
  // The inputs sum to 2663 frames, so about 2898.5 outputs are due; position lost at a buffer
  // boundary would add up beyond the tolerance of one.
  EXPECT_NEAR(static_cast<double>(total), expected, 1.0);
}

TEST(LinearResampler, InterpolatesBetweenNeighbours) {
  LinearResampler r(24000);  // two outputs per input frame
  std::vector<float> out;
  r.process(std::vector<float>{1, -1, 3, -3}, out);
  // The step is half an input frame, starting from the zero previous frame: 0, halfway to 1, 1,
  // halfway to 3. The last input frame itself is held back as the next call's previous frame.
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0.5f, -0.5f, 1, -1, 2, -2}));
}

TEST(MicInput, LevelsCountNonFiniteSamplesAsZero) {
  auto levels = std::make_shared<MicLevels>();
  auto [framer, frames] = AudioFramer::create();
  MicInputHandler handler(std::move(framer), levels, 2, 48000, [] { return std::uint64_t{1'000'000}; });
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  handler.on_input(std::vector<float>{0.5f, -0.25f, nan, 0.1f, inf, -inf, 0.2f});
  EXPECT_EQ(levels->frame_count(), 3u);
  // A frame adds the square of its louder channel: 0.5 counts and -0.25 beside it does not, 0.1
  // counts beside the NaN, and the infinite pair adds zero. The seventh sample is half a frame and
  // is left out.
  EXPECT_DOUBLE_EQ(levels->sum_squares(), 0.25 + static_cast<double>(0.1f) * static_cast<double>(0.1f));
  EXPECT_EQ(levels->peak(), 0.5f);
  handler.on_input(std::vector<float>{0.1f, 0.1f});
  EXPECT_EQ(levels->peak(), 0.5f) << "the handler never lowers the peak";
  EXPECT_EQ(levels->frame_count(), 4u);
}

TEST(MicInput, ResampledFramesAreStampedFromTheBufferStart) {
  auto levels = std::make_shared<MicLevels>();
  auto [framer, frames] = AudioFramer::create();
  std::uint64_t now = 2'000'000;
  // The clock reads now by reference, so the loop can move time on by one buffer length after each
  // call.
  MicInputHandler handler(std::move(framer), levels, 1, 44100, [&] { return now; });
  std::vector<float> buffer(441, 0.3f);  // 10 ms mono
  for (int i = 0; i < 4; ++i) {
    handler.on_input(buffer);
    now += 10'000;
  }
  auto f = frames.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pts_us, 2'000'000u - 10'000u) << "now minus the buffer's length";
  // The resampler's zero previous frame comes out first, so the 0.3 level is checked further in,
  // at stereo frame 100.
  EXPECT_EQ(f->samples[0], 0.0f);
  EXPECT_FLOAT_EQ(f->samples[200], 0.3f);
  EXPECT_EQ(f->samples[200], f->samples[201]);
}

}  // namespace
}  // namespace tr::audio
