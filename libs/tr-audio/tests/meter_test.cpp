/*
 * Checks the level arithmetic on its own and then the running meter against a fake microphone.
 * audio_meter_start is given an opener, an emit callback and a thread starter; the meter then
 * opens the microphone and emits level events from its own thread until AudioState::meter_stop is
 * called or another start replaces it. Because that work is asynchronous, the tests poll with
 * wait_until instead of expecting an effect right after a call. A test that leaves a meter running
 * must stop it and wait for its stream to close before its local objects go away.
 */
#include "tr/audio/meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tr/audio/audio_state.hpp"
#include "tr/audio/fake_device.hpp"

namespace tr::audio {
namespace {

TEST(MeterLevels, DecibelFloorsAndClipping) {
  struct Case {
    const char* name;
    std::uint32_t frames;
    double sum;
    float peak;
    MeterLevels expected;
  };
  // The expected values are in field order: rms, peak, rms_db, peak_db, frames, clipped. A sum of
  // 480 over 480 frames gives an rms of 1, or 0 dB, and zero frames must give 0 rather than a
  // division by zero. A peak of 0.00001 would be -100 dB and is held at -90.
  const Case cases[] = {
      {"silence", 480, 0.0, 0.0f, {0.0f, 0.0f, -90.0f, -90.0f, 480, false}},
      {"no input", 0, 0.0, 0.0f, {0.0f, 0.0f, -90.0f, -90.0f, 0, false}},
      {"full-scale square", 480, 480.0, 1.0f, {1.0f, 1.0f, 0.0f, 0.0f, 480, true}},
      {"peak 0.999 clips", 1, 0.0, 0.999f, {0.0f, 0.999f, -90.0f, 20.0f * std::log10(0.999f), 1, true}},
      {"peak 0.998 does not", 1, 0.0, 0.998f, {0.0f, 0.998f, -90.0f, 20.0f * std::log10(0.998f), 1, false}},
      {"peak 0.001 is -60 dB", 1, 0.0, 0.001f, {0.0f, 0.001f, -90.0f, -60.0f, 1, false}},
      {"peak 0.00001 floors at -90", 1, 0.0, 0.00001f, {0.0f, 0.00001f, -90.0f, -90.0f, 1, false}},
  };
  for (const Case& c : cases) {
    const MeterLevels l = meter_levels(c.frames, c.sum, c.peak);
    EXPECT_EQ(l.frames, c.expected.frames) << c.name;
    EXPECT_FLOAT_EQ(l.rms, c.expected.rms) << c.name;
    EXPECT_FLOAT_EQ(l.peak, c.expected.peak) << c.name;
    EXPECT_NEAR(l.rms_db, c.expected.rms_db, 1e-4) << c.name;
    EXPECT_NEAR(l.peak_db, c.expected.peak_db, 1e-4) << c.name;
    EXPECT_EQ(l.clipped, c.expected.clipped) << c.name;
  }
  // The mean square is 0.5 / 2 = 0.25, so the rms is 0.5, which is about -6.02 dB. The whole
  // string is compared, so key names, key order and number format are all fixed by this check.
  EXPECT_EQ(base::dump_json(meter_levels_json(meter_levels(2, 0.5, 0.5f))),
            R"({"rms":0.5,"peak":0.5,"rmsDb":-6.0206003,"peakDb":-6.0206003,"frames":2,"clipped":false})");
}

// Collects emitted events.
struct Events {
  // Guards list, which the meter thread appends to while the test thread reads it.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;
  // The returned callback keeps a pointer to this object, so the object must outlive the meter
  // that emits through it.
  EmitFn fn() {
    return [this](std::string_view e, const std::string& p) {
      std::lock_guard lock(mutex);
      list.emplace_back(std::string(e), p);
      return true;
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

TEST(LevelMeter, EmitsLevelsOfWhatTheMicrophoneDeliveredAndStopsOnItsFlag) {
  FakeAudioDeviceLayer layer;
  layer.input = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Script{});
  AudioState state;
  Events events;
  MicOpener open = [&] { return open_microphone(layer); };
  ASSERT_TRUE(audio_meter_start(state, open, events.fn(), default_meter_thread_starter(), std::chrono::seconds(5),
                                std::chrono::milliseconds(5)));
  std::vector<float> loud(96, 0.0f);
  // Full scale on every second sample brings the peak to 1.0, which is above the clipping
  // threshold.
  for (std::size_t i = 0; i < loud.size(); i += 2) loud[i] = 1.0f;
  ASSERT_TRUE(wait_until([&] {
    // Input is fed again on each poll, so the test does not depend on the meter thread being ready
    // for the first block.
    layer.input->feed_input(loud);
    // The list is walked directly under this lock; calling events.size() here would lock the same
    // non-recursive mutex twice.
    std::lock_guard lock(events.mutex);
    for (const auto& [e, p] : events.list)
      if (e == "audio://meter" && p.find(R"("clipped":true)") != std::string::npos) return true;
    return false;
  }));
  state.meter_stop();
  ASSERT_TRUE(wait_until([&] { return layer.input->live_streams() == 0; })) << "the meter closes the microphone";
  // Counted only once the stream is closed, since stopping is asynchronous. The 30 ms that follow
  // would hold about six events at the 5 ms interval.
  const std::size_t after = events.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(events.size(), after);
}

TEST(LevelMeter, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioDeviceLayer&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"no microphone", [](FakeAudioDeviceLayer&) {}, "device: no input device"},
      {"stalled microphone",
       [](FakeAudioDeviceLayer& l) {
         FakeAudioDevice::Script s;
         s.stall_input = true;
         l.input = std::make_shared<FakeAudioDevice>(s);
       },
       "microphone did not open within 5 s"},
  };
  for (const Case& c : cases) {
    FakeAudioDeviceLayer layer;
    c.setup(layer);
    AudioState state;
    Events events;
    MicOpener open = [&layer] { return open_microphone(layer); };
    // The 100 ms limit lets the stalled case fail quickly. The expected text still says 5 s, so it
    // is fixed wording and not built from this argument.
    auto started = audio_meter_start(state, open, events.fn(), default_meter_thread_starter(),
                                     std::chrono::milliseconds(100), std::chrono::milliseconds(5));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.expected) << c.name;
    if (layer.input) {
      // The late microphone opens and its meter runs until stopped.
      layer.input->release_stall();
      ASSERT_TRUE(wait_until([&] { return events.size() > 0; })) << c.name;
      state.meter_stop();
      // The opener and the emit callback refer to this iteration's layer and events, so the stream
      // has to be closed before they are destroyed.
      ASSERT_TRUE(wait_until([&] { return layer.input->live_streams() == 0; })) << c.name;
    }
  }

  AudioState state;
  Events events;
  // The opener would fail with "device: x", so getting "no threads" shows that the starter's own
  // error is returned unchanged.
  auto refused = audio_meter_start(
      state, [] { return base::Result<MicCapture, AudioError>(base::Err{AudioError::device("x")}); }, events.fn(),
      [](std::function<void()>) -> base::Result<void, std::string> { return base::Err{std::string("no threads")}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no threads");
}

TEST(LevelMeter, ASecondStartEndsTheFirst) {
  FakeAudioDeviceLayer layer;
  layer.input = std::make_shared<FakeAudioDevice>(FakeAudioDevice::Script{});
  AudioState state;
  Events events;
  MicOpener open = [&] { return open_microphone(layer); };
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(audio_meter_start(state, open, events.fn(), default_meter_thread_starter(), std::chrono::seconds(5),
                                  std::chrono::milliseconds(5)));
  // The first meter shuts down on its own thread, so two streams may be open for a moment before
  // the count settles at one.
  EXPECT_TRUE(wait_until([&] { return layer.input->live_streams() == 1; })) << "only the second meter keeps a stream";
  state.meter_stop();
  EXPECT_TRUE(wait_until([&] { return layer.input->live_streams() == 0; }));
}

}  // namespace
}  // namespace tr::audio
