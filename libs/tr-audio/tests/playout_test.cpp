/*
 * Checks the playout side: a bounded sample queue, the fill routine that turns queued stereo
 * samples into a device's channel layout, and the opening of the output stream that connects the
 * two. Samples enter through playout_push and leave through playout_fill, which the device
 * callback may run on another thread, so one test drives both ends at once. Opening reads the
 * device configuration, builds a stream and starts it; the failure cases stop it at different
 * steps, and the fake device reports whether a stream was left behind.
 */
#include "tr/audio/playout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "tr/audio/fake_device.hpp"

namespace tr::audio {
namespace {

// Counts up from start, so a sample's value tells its position in the pushed sequence. Starting at
// 1 keeps real samples apart from the zeros used for silence.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(PlayoutQueue, PushAndTrimKeepTheNewestSamples) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;
    std::size_t expected_size;
    std::size_t trim_to = SIZE_MAX;  // trimmed after the pushes
  };
  // The queue holds at most 9600 samples and drops the oldest. After a push of 12000, next is
  // 12001 and the front must be 12001 - 9600 = 2401, so samples 1 to 2400 are gone. In the last
  // case the limit acts first and the trim then leaves the newest 1000, starting at 10521.
  const Case cases[] = {
      {"under the limit", {1920, 1920}, 3840},
      {"exactly the limit", {9600}, 9600},
      {"one long push", {12000}, 9600},
      {"many pushes", {1920, 1920, 1920, 1920, 1920, 1920}, 9600},
      {"trimmed to a frame", {1920, 1920, 1920}, 1920, 1920},
      {"a trim above the size changes nothing", {1920}, 1920, 3840},
      {"trimmed after the limit", {9600, 1920}, 1000, 1000},
  };
  for (const Case& c : cases) {
    PlayoutQueue q;
    float next = 1.0f;
    for (std::size_t n : c.pushes) {
      playout_push(q, ramp(n, next));
      next += static_cast<float>(n);
    }
    if (c.trim_to != SIZE_MAX) playout_trim(q, c.trim_to);
    EXPECT_EQ(q.size(), c.expected_size) << c.name;
    // The front is the oldest survivor: everything before it was dropped.
    std::vector<float> out(2);
    // Filling takes samples out of the queue, so the size has to be checked before this call.
    playout_fill(q, out, 2);
    EXPECT_EQ(out[0], next - static_cast<float>(c.expected_size)) << c.name;
    EXPECT_EQ(out[1], next - static_cast<float>(c.expected_size) + 1) << c.name;
  }
}

TEST(PlayoutFill, ChannelLayoutsAndUnderrun) {
  struct Case {
    const char* name;
    std::vector<float> queued;
    std::uint16_t channels;
    std::size_t buffer;
    std::vector<float> expected;
  };
  // Queued samples are interleaved stereo whatever the device layout is. Mono takes the mean of a
  // pair, (0.2 + 0.4) / 2 = 0.3, and channels past the second get silence. With three samples
  // queued, the lone left sample is still played and its right side is silent.
  const Case cases[] = {
      {"empty queue is silence", {}, 2, 4, {0, 0, 0, 0}},
      {"stereo copies", {0.1f, 0.2f, 0.3f, 0.4f}, 2, 4, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"mono is the mean", {0.2f, 0.4f, -1.0f, 1.0f}, 1, 2, {0.3f, 0.0f}},
      {"six channels: left, right, silence", {0.5f, -0.5f}, 6, 6, {0.5f, -0.5f, 0, 0, 0, 0}},
      {"runs out after a left sample", {0.1f, 0.2f, 0.3f}, 2, 6, {0.1f, 0.2f, 0.3f, 0, 0, 0}},
      {"zero channels counts as mono", {0.2f, 0.4f}, 0, 1, {0.3f}},
      {"a partial trailing frame is silence", {0.1f, 0.2f}, 2, 3, {0.1f, 0.2f, 0}},
  };
  for (const Case& c : cases) {
    PlayoutQueue q;
    playout_push(q, c.queued);
    // Filled with 9 so that a position the fill leaves untouched shows up as a wrong value.
    std::vector<float> out(c.buffer, 9.0f);
    playout_fill(q, out, c.channels);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.name << " at " << i;
  }
}

TEST(PlayoutQueue, ConcurrentWriterAndReaderNeverReorderSamples) {
  // The writer pushes a rising count; whatever the reader plays (besides
  // silence) must rise too, or it played samples being overwritten.
  PlayoutQueue q;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The count ends at 3000 * 960 = 2,880,000, below 2^24, so each value is exact in a float and
    // neighbours stay distinct.
    float next = 1.0f;
    for (int i = 0; i < 3000; ++i) {
      std::vector<float> block = ramp(960, next);
      next += 960.0f;
      playout_push(q, block);
    }
    done = true;
  });
  float last = 0.0f;
  bool ordered = true;
  std::vector<float> out(480);
  while (!done.load()) {
    playout_fill(q, out, 2);
    for (float s : out) {
      if (s == 0.0f) continue;
      // Equal values fail too, which catches a sample played twice. Jumps forward are allowed,
      // because the full queue drops old samples when the reader falls behind.
      if (s <= last) ordered = false;
      last = s;
    }
  }
  writer.join();
  EXPECT_TRUE(ordered);
}

TEST(AudioOutputOpen, Failures) {
  struct Case {
    const char* name;
    bool device;
    FakeAudioDevice::Script script;
    std::string expected;
  };
  FakeAudioDevice::Script bad_config;
  bad_config.output_config = base::Err{std::string("busy")};
  FakeAudioDevice::Script zero_rate;
  zero_rate.output_config = DeviceConfig{2, 0};
  FakeAudioDevice::Script no_channels;
  no_channels.output_config = DeviceConfig{0, 48000};
  FakeAudioDevice::Script build_fails;
  build_fails.build_error = "device gone";
  FakeAudioDevice::Script play_fails;
  play_fails.play_error = "suspended";
  // The message prefix tells the step that failed: reading the configuration, checking the rate,
  // building the stream or starting it.
  const Case cases[] = {
      {"no device", false, {}, "device: no output device"},
      {"config unreadable", true, bad_config, "device: output config: busy"},
      {"zero rate", true, zero_rate, "device: output device reports 0 Hz"},
      {"no channels", true, no_channels, "device: output stream: channel count must be at least 1"},
      {"both builds refused", true, build_fails, "device: output stream: device gone"},
      {"play refused", true, play_fails, "device: output play: suspended"},
  };
  for (const Case& c : cases) {
    FakeAudioDeviceLayer layer;
    if (c.device) layer.output = std::make_shared<FakeAudioDevice>(c.script);
    auto out = audio_output_open(layer);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.expected) << c.name;
    if (layer.output) {
      // This matters most for the refused play, where a stream has already been built and must be
      // released.
      EXPECT_EQ(layer.output->live_streams(), 0u) << c.name << ": a failed open leaves no stream";
    }
  }
}

TEST(AudioOutputOpen, FixedBufferThenDefaultBuffer) {
  for (bool refuse : {false, true}) {
    FakeAudioDeviceLayer layer;
    FakeAudioDevice::Script script;
    script.output_config = DeviceConfig{6, 44100};
    script.refuse_fixed_buffer = refuse;
    layer.output = std::make_shared<FakeAudioDevice>(script);
    auto out = audio_output_open(layer);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->sample_rate, 44100u);
    EXPECT_EQ(out->channels, 6u);
    const auto built = layer.output->built();
    // A refused attempt is recorded as well: a fixed-size request comes first, and only its
    // refusal leads to a second one without a size.
    ASSERT_EQ(built.size(), refuse ? 2u : 1u);
    EXPECT_EQ(built.front().buffer_frames, std::optional<std::uint32_t>(kPlayoutBufferFrames));
    EXPECT_EQ(built.back().buffer_frames, refuse ? std::nullopt : std::optional<std::uint32_t>(240));

    // The stream plays what is pushed, in its six channels.
    playout_push(*out->queue, std::vector<float>{0.25f, -0.25f});
    const auto played = layer.output->pull_output(2);
    // One frame was pushed and two are pulled, so the second is silence. The values arrive
    // unchanged at 44100 Hz: the queue does not resample, and a caller has to use the reported
    // sample_rate.
    EXPECT_EQ(played, (std::vector<float>{0.25f, -0.25f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    out->stream.reset();
    EXPECT_TRUE(layer.output->pull_output(1).empty()) << "no callback after the stream is dropped";
  }
}

}  // namespace
}  // namespace tr::audio
