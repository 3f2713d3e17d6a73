// The PulseAudio layer against a private daemon: a null sink (whose monitor
// is the system's sound) and a sine source (the microphone).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include "tr/audio/audio_state.hpp"
#include "tr/audio/capture.hpp"
#include "tr/audio/playout.hpp"
#include "tr/audio/tone.hpp"
#include "tr/testsupport/pulse_daemon.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/sound_bench.hpp"

namespace tr::audio {
namespace {

using testsupport::PulseDaemon;

#define START_PULSE(daemon)                                                     \
  if (!PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed"; \
  std::string why;                                                              \
  auto daemon = PulseDaemon::start(&why);                                       \
  ASSERT_NE(daemon, nullptr) << why;

using testsupport::rms;
using testsupport::TonePlayer;

TEST(PulseLayer, ATonePlayedIntoTheSinkComesBackThroughTheMonitor) {
  START_PULSE(daemon);
  auto layer = make_linux_audio_device_layer();
  auto source = system_audio_start(*layer);
  ASSERT_TRUE(source) << source.error().message();
  auto output = audio_output_open(*layer);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->sample_rate, 48000u);
  EXPECT_EQ(output->channels, 2u);

  TonePlayer player(*output->queue);

  std::vector<AudioFrame> frames;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    auto f = (*source)->frames().recv_for(std::chrono::milliseconds(100));
    if (!f) continue;
    heard = rms(f->samples) > 0.1;  // the tone's rms is about 0.18
    frames.push_back(std::move(*f));
  }
  player.stop();
  ASSERT_TRUE(heard) << "no tone within 10 s in " << frames.size() << " frames";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].samples.size(), 2 * kFrameSize);
    EXPECT_EQ(frames[i].sample_rate, 48000u);
    // A block that empties the framer lets the next one take its own time,
    // so spacing follows the server's delivery; order never goes back.
    if (i > 0) {
      EXPECT_GT(frames[i].pts_us, frames[i - 1].pts_us) << "frame " << i;
    }
  }
  (*source)->stop();
  (*source)->stop();
}

TEST(PulseLayer, ASineSourceDrivesTheMeter) {
  START_PULSE(daemon);
  auto layer = make_linux_audio_device_layer();
  AudioState state;
  // Shared with the meter thread, which may emit once more after the stop.
  struct Seen {
    std::mutex mutex;
    std::vector<MeterLevels> levels;
  };
  auto seen = std::make_shared<Seen>();
  EmitFn emit = [seen](std::string_view event, const std::string& payload) {
    auto j = base::parse_json(payload);
    if (event != kMeterEvent || !j) return false;
    std::lock_guard lock(seen->mutex);
    seen->levels.push_back(MeterLevels{(*j)["rms"].get<float>(), (*j)["peak"].get<float>(), (*j)["rmsDb"].get<float>(),
                                       (*j)["peakDb"].get<float>(), (*j)["frames"].get<std::uint32_t>(),
                                       (*j)["clipped"].get<bool>()});
    return true;
  };
  ASSERT_TRUE(audio_meter_start(
      state, [layer] { return open_microphone(*layer); }, emit));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<MeterLevels> loud;
  while (!loud && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(seen->mutex);
    for (const auto& l : seen->levels)
      if (l.frames > 0 && l.rms > 0.0f) loud = l;
  }
  state.meter_stop();
  ASSERT_TRUE(loud) << "no level from the sine source within 10 s";
  // A sine's peak lies 3 dB above its rms.
  EXPECT_NEAR(loud->peak_db - loud->rms_db, 3.01, 0.5);
  EXPECT_LT(loud->peak_db, 0.0f);
  EXPECT_GT(loud->rms_db, -60.0f);
  EXPECT_FALSE(loud->clipped);
}

// Each capture source delivers its frames as they are captured, not in
// bursts: after the first frame, one follows at least every 40 ms, and none
// is lost on the way to a reader that keeps up.
TEST(PulseLayer, CaptureDeliversAFrameAtLeastEvery40ms) {
  START_PULSE(daemon);
  auto layer = make_linux_audio_device_layer();
  auto output = audio_output_open(*layer);
  ASSERT_TRUE(output) << output.error().message();
  TonePlayer player(*output->queue);
  const auto measure = [](const char* name, FrameReceiver& frames, const std::function<std::uint64_t()>& dropped) {
    auto first = frames.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(first) << name << ": no frame within 5 s";
    // Two seconds of frames, spaced by the times the capture cut them.
    std::uint64_t last = first->captured_us;
    std::uint64_t widest = 0;
    std::size_t late = 0;
    std::size_t count = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      auto f = frames.recv_for(std::chrono::milliseconds(200));
      if (!f) continue;
      const std::uint64_t gap = f->captured_us - last;
      last = f->captured_us;
      widest = std::max(widest, gap);
      late += gap > 40'000 ? 1 : 0;
      ++count;
    }
    std::printf("%s: %zu frames in 2 s, %zu after more than 40 ms, widest gap %.1f ms\n", name, count, late,
                static_cast<double>(widest) / 1000.0);
    // A loaded machine wakes the sound server's thread late now and then; a
    // capture that hands out seconds at once is late for nearly every frame
    // and leaves gaps of seconds.
    EXPECT_LE(late, count / 10) << name;
    EXPECT_LT(widest, 250'000u) << name;
    EXPECT_GE(count, 90u) << name << ": 100 frames are captured in 2 s";
    EXPECT_EQ(dropped(), 0u) << name;
  };
  {
    auto system = system_audio_start(*layer);
    EXPECT_TRUE(system) << system.error().message();
    if (system) measure("system audio", (*system)->frames(), [&] { return (*system)->dropped_frames(); });
  }
  {
    auto mic = open_microphone(*layer);
    EXPECT_TRUE(mic) << mic.error().message();
    if (mic) measure("microphone", mic->frames, [&] { return mic->dropped->load(); });
  }
}

TEST(PulseLayer, DevicesListTheNullSinkAsDefault) {
  START_PULSE(daemon);
  auto layer = make_linux_audio_device_layer();
  const AudioDeviceList list = audio_devices(*layer);
  // The fixture's microphone is fed through a sink of its own.
  ASSERT_EQ(list.outputs.size(), 2u);
  EXPECT_EQ(list.outputs[0], (AudioDeviceEntry{"TrNull", true}));
  EXPECT_EQ(list.outputs[1], (AudioDeviceEntry{"TrMic", false}));
  ASSERT_EQ(list.inputs.size(), 1u) << "monitors are not listed as inputs";
  EXPECT_TRUE(list.inputs[0].is_default);
  EXPECT_EQ(list.system_capture, "PulseAudio monitor");
}

// Two sinks may show the same description; the server names them apart, and
// only the one it names the default is marked so, whichever of them it is.
TEST(PulseLayer, OneDefaultAmongDevicesOfTheSameDescription) {
  START_PULSE(daemon);
  ASSERT_TRUE(
      daemon->pactl("load-module module-null-sink sink_name=tr_twin sink_properties=device.description=TrNull"));
  auto layer = make_linux_audio_device_layer();
  for (const char* made_default : {"tr_null", "tr_twin"}) {
    SCOPED_TRACE(made_default);
    ASSERT_TRUE(daemon->pactl(std::string("set-default-sink ") + made_default));
    const AudioDeviceList list = audio_devices(*layer);
    std::size_t defaults = 0, twins = 0;
    for (const auto& e : list.outputs) {
      defaults += e.is_default;
      twins += e.name == "TrNull";
    }
    EXPECT_EQ(twins, 2u);
    EXPECT_EQ(defaults, 1u);
  }
}

TEST(PulseLayer, NoServerMeansNoDevices) {
  testsupport::EnvVar server("PULSE_SERVER", "unix:/nonexistent/tr-audio-test");
  auto layer = make_linux_audio_device_layer();
  auto out = audio_output_open(*layer);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "device: no output device");
  auto sys = system_audio_start(*layer);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().message().rfind("device: system audio: PulseAudio: ", 0), 0u) << sys.error().message();
  EXPECT_TRUE(audio_devices(*layer).outputs.empty());
}

}  // namespace
}  // namespace tr::audio
