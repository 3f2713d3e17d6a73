/*
 * Drives microphone and system-audio capture with scripted fake devices. A test describes a
 * device, starts capture, pushes sound or gaps in by hand, and then reads the frame queue, the
 * levels and the dropped-frame counter. The checks follow directly after feeding, with no waiting,
 * so they need the fake to deliver its buffers before feed_input or feed_gap returns.
 */
#include "tr/audio/capture.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tr/audio/fake_device.hpp"

namespace tr::audio {
namespace {

TEST(OpenMicrophone, Failures) {
  struct Case {
    const char* name;
    bool device;
    FakeAudioDevice::Script script;
    std::string expected;
  };
  FakeAudioDevice::Script bad_config;
  bad_config.input_config = base::Err{std::string("no such source")};
  FakeAudioDevice::Script no_channels;
  no_channels.input_config = DeviceConfig{0, 48000};
  FakeAudioDevice::Script zero_rate;
  zero_rate.input_config = DeviceConfig{1, 0};
  FakeAudioDevice::Script play_fails;
  play_fails.play_error = "suspended";
  // Each case fails at a later step than finding the device, except the first: reading the config,
  // building the stream, then starting it. The message names the step that failed.
  const Case cases[] = {
      {"no device", false, {}, "device: no input device"},
      {"config unreadable", true, bad_config, "device: input config: no such source"},
      {"no channels", true, no_channels,
       "device: input stream (microphone permission?): channel count must be at least 1"},
      {"zero rate", true, zero_rate,
       "device: input stream (microphone permission?): sample rate must be at least 1 Hz"},
      {"play refused", true, play_fails, "device: input play: suspended"},
  };
  for (const Case& c : cases) {
    FakeAudioDeviceLayer layer;
    // Without a device layer.input stays null, which is why the stream check below is guarded.
    if (c.device) layer.input = std::make_shared<FakeAudioDevice>(c.script);
    auto mic = open_microphone(layer);
    ASSERT_FALSE(mic) << c.name;
    EXPECT_EQ(mic.error().message(), c.expected) << c.name;
    if (layer.input) {
      // No stream may be left open after a failure. This matters most when play is refused, since
      // a stream has been built by then.
      EXPECT_EQ(layer.input->live_streams(), 0u) << c.name;
    }
  }
}

TEST(OpenMicrophone, MonoDeviceAt44100GivesStereoFramesAndLevels) {
  FakeAudioDeviceLayer layer;
  FakeAudioDevice::Script script;
  script.input_config = DeviceConfig{1, 44100};
  layer.input = std::make_shared<FakeAudioDevice>(script);
  auto mic = open_microphone(layer);
  ASSERT_TRUE(mic) << mic.error().message();
  // The requested buffer is counted at the device's own rate: 44100 * 0.020 = 882 frames, not the
  // 960 of 48 kHz.
  EXPECT_EQ(layer.input->built().front().buffer_frames, std::optional<std::uint32_t>(882)) << "20 ms at 44.1 kHz";
  // 100 ms of a constant 0.5 at 44.1 kHz: about 4800 samples at 48 kHz, so
  // four or five whole 20 ms frames (the last one may lack its final sample).
  std::vector<float> buffer(441, 0.5f);
  for (int i = 0; i < 10; ++i) layer.input->feed_input(buffer);
  int frames = 0;
  while (auto f = mic->frames.try_recv()) {
    ++frames;
    ASSERT_EQ(f->samples.size(), 2 * kFrameSize);
    // The mono input must appear equally in both channels, so each interleaved pair holds two
    // equal samples.
    for (std::size_t i = 0; i < f->samples.size(); i += 2) ASSERT_EQ(f->samples[i], f->samples[i + 1]);
  }
  EXPECT_GE(frames, 4);
  EXPECT_LE(frames, 5);
  const auto figures = mic->levels->swap_out();
  // Levels count the device's samples before the change to 48 kHz: 10 buffers of 441 give 4410,
  // although about 4800 samples go to the frames.
  EXPECT_EQ(figures.frames, 4410u);
  EXPECT_FLOAT_EQ(figures.peak, 0.5f);
  // Each sample adds 0.5 * 0.5 = 0.25 to the sum.
  EXPECT_DOUBLE_EQ(figures.sum_squares, 4410 * 0.25);
  EXPECT_EQ(mic->levels->frame_count(), 0u) << "swapping leaves zeros";
}

TEST(SystemAudio, FramesTheMonitorAndStopsOnce) {
  FakeAudioDeviceLayer layer;
  layer.system = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Script{});
  auto source = system_audio_start(layer);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ((*source)->name(), kSystemAudioSourceName);
  const auto built = layer.system->built();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].channels, 2u);
  EXPECT_EQ(built[0].sample_rate, 48000u);

  // Ten frames' worth with nobody reading: 8 queue, 2 are dropped and counted.
  std::vector<float> block(2 * kFrameSize, 0.1f);
  for (int i = 0; i < 10; ++i) layer.system->feed_input(block);
  EXPECT_EQ((*source)->frames().size(), kFrameQueueCapacity);
  EXPECT_EQ((*source)->dropped_frames(), 2u);

  (*source)->stop();
  // The first stop closes the device stream; the second call below must be harmless and must not
  // empty the queue.
  EXPECT_EQ(layer.system->live_streams(), 0u);
  (*source)->stop();
  EXPECT_EQ((*source)->frames().size(), kFrameQueueCapacity) << "queued frames stay readable after stop";
}

// Sound the device lost counts in the same dropped-frame figure as frames
// the queue refused: every 20 ms frame that lost sound, the partial frame
// waiting included; the frame after a gap starts at its own time.
TEST(SystemAudio, LostSoundCountsAsDroppedFrames) {
  // The lengths count samples per channel. Loss is rounded up to whole 20 ms frames: a hole of 10
  // costs one frame, and one and a half frames cost two. In the partial-frame case the waiting
  // half and the lost half make up one frame, so one is counted. The queue ends with the whole
  // frames before the gap plus the new one.
  struct Case {
    const char* shows;
    std::size_t before;  // frames fed before the gap
    std::uint64_t gap;   // frames lost
    std::uint64_t dropped;
    std::size_t queued;  // whole frames handed out
  } const cases[] = {
      {"a gap between whole frames", 2 * kFrameSize, kFrameSize, 1, 3},
      {"a short hole still loses its frame", 2 * kFrameSize, 10, 1, 3},
      {"a gap of a frame and a half", 2 * kFrameSize, kFrameSize + kFrameSize / 2, 2, 3},
      {"the partial frame goes with the gap", 2 * kFrameSize + kFrameSize / 2, kFrameSize / 2, 1, 3},
      {"a long overflow", kFrameSize, 50 * kFrameSize, 50, 2},
      {"no gap, no loss", 2 * kFrameSize, 0, 0, 3},
  };
  for (const Case& c : cases) {
    FakeAudioDeviceLayer layer;
    layer.system = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Script{});
    auto source = system_audio_start(layer);
    ASSERT_TRUE(source) << source.error().message();
    // Doubled because the buffer is interleaved stereo while before counts one channel.
    layer.system->feed_input(std::vector<float>(2 * c.before, 0.1f));
    layer.system->feed_gap(c.gap);
    layer.system->feed_input(std::vector<float>(2 * kFrameSize, 0.2f));
    EXPECT_EQ((*source)->dropped_frames(), c.dropped) << c.shows;
    EXPECT_EQ((*source)->frames().size(), c.queued) << c.shows;
    if (c.gap == 0) continue;
    // Draining keeps the newest frame. Its first sample must be 0.2; a 0.1 would mean that old
    // partial sound was joined to the new sound across the gap.
    AudioFrame last;
    while (auto f = (*source)->frames().try_recv()) last = std::move(*f);
    EXPECT_EQ(last.samples.front(), 0.2f) << c.shows << ": the frame after the gap is the new sound alone";
  }
}

TEST(OpenMicrophone, LostSoundAtTheDevicesRateCountsAsDroppedFrames) {
  FakeAudioDeviceLayer layer;
  FakeAudioDevice::Script script;
  script.input_config = DeviceConfig{1, 44100};
  layer.input = std::make_shared<FakeAudioDevice>(script);
  auto mic = open_microphone(layer);
  ASSERT_TRUE(mic) << mic.error().message();
  // The gap is counted at the device's rate, so 44100 is one second, or 50 frames of 20 ms. Taken
  // as 48 kHz samples it would come out as 46 frames.
  layer.input->feed_gap(44100);  // one second
  EXPECT_EQ(mic->dropped->load(), 50u);
}

TEST(SystemAudio, StartFailures) {
  FakeAudioDeviceLayer none;
  auto a = system_audio_start(none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "device: system audio: no monitor source");

  FakeAudioDeviceLayer refused;
  FakeAudioDevice::Script script;
  // The same kind of build failure reads differently here: system audio gives no hint about
  // microphone permission.
  script.build_error = "access denied";
  refused.system = std::make_shared<FakeAudioDevice>(script);
  auto b = system_audio_start(refused);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "device: input stream: access denied");
}

TEST(SystemAudioHandler, StampsTheFirstSampleAndTreatsZeroChannelsAsMono) {
  // Both clocks are fixed at 1 s, so the time stamp can be checked exactly.
  auto [framer, frames] = AudioFramer::create(kFrameSize, [] { return std::uint64_t{1'000'000}; });
  SystemAudioHandler handler(std::move(framer), 0, [] { return std::uint64_t{1'000'000}; });
  // kFrameSize samples fill a whole frame only if they are read as one channel; read as stereo
  // they would be half a frame and nothing would be queued.
  handler.on_buffer(std::vector<float>(kFrameSize, 0.3f));
  auto f = frames.try_recv();
  ASSERT_TRUE(f);
  // The clock tells when the buffer arrived, so its 20 ms length is taken off to get the time of
  // the first sample: 980000 µs.
  EXPECT_EQ(f->pts_us, 1'000'000u - 20'000u);
  EXPECT_EQ(f->samples[0], f->samples[1]);
}

}  // namespace
}  // namespace tr::audio
