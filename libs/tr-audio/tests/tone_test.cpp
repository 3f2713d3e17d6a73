/*
 * Tests the test tone generator together with the detector that finds its clicks again. Samples
 * are interleaved stereo, so index 2 * k is the left channel of frame k and 2 * k + 1 the right.
 * The detector is fed both generated tone and hand-made clicks in silence, and its results are
 * frame numbers, not sample indices.
 */
#include "tr/audio/tone.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tr::audio {
namespace {

// The caller's state carries the position and marker counter from one call to the next, so the
// pieces join into one continuous tone. The time step of 20000 us matches 960 frames at 48 kHz.
std::vector<float> tone_frames(ToneState& state, std::size_t calls, std::size_t frames_per_call) {
  std::vector<float> all;
  AudioFrame f;
  for (std::size_t i = 0; i < calls; ++i) {
    fill_test_tone(f, state, frames_per_call, i * 20000);
    all.insert(all.end(), f.samples.begin(), f.samples.end());
  }
  return all;
}

TEST(TestTone, ClickEveryTwentyFifthFrameOnTheLeftOnly) {
  ToneState state;
  AudioFrame f;
  fill_test_tone(f, state, 960, 777);
  EXPECT_EQ(f.samples.size(), 1920u);
  EXPECT_EQ(f.pts_us, 777u);
  EXPECT_EQ(f.captured_us, 777u);
  EXPECT_EQ(f.samples[0], 0.9f);
  // The click is a square wave that changes sign every 6 frames and lasts 48: frame 6 is in the
  // second, negative half-wave, frame 47 in the eighth (47 / 6 = 7, odd), and frame 48 is plain
  // tone again.
  EXPECT_EQ(f.samples[2 * 6], -0.9f);
  EXPECT_EQ(f.samples[2 * 47], -0.9f);
  EXPECT_LE(std::abs(f.samples[2 * 48]), 0.25f);
  EXPECT_LE(std::abs(f.samples[1]), 0.25f) << "right channel never clicks";
  EXPECT_EQ(state.position, 960u);
  // The counter advances by 2 for 960 frames, so the period of 50 comes round after 25 such calls.
  EXPECT_EQ(state.marker_counter, 2u);

  ToneState fresh;
  const std::vector<float> second = tone_frames(fresh, 50, 960);
  const auto markers = find_tone_markers(second);
  EXPECT_EQ(markers, (std::vector<std::size_t>{0, 25 * 960}));
}

TEST(TestTone, CounterSteps) {
  struct Case {
    std::uint64_t period;
    std::size_t frames;
    std::uint64_t counter_after;
  };
  const Case cases[] = {{50, 240, 1}, {50, 960, 2}, {50, 480, 1}, {0, 960, 2}};
  for (const Case& c : cases) {
    ToneState s;
    s.marker_period = c.period;
    AudioFrame f;
    fill_test_tone(f, s, c.frames, 0);
    EXPECT_EQ(s.marker_counter, c.counter_after);
    if (c.period == 0) {
      EXPECT_LE(std::abs(f.samples[0]), 0.25f) << "period 0 never clicks";
    }
  }
}

std::vector<float> silence_with_clicks(std::size_t frames, std::vector<std::pair<std::size_t, std::size_t>> loud) {
  std::vector<float> s(2 * frames, 0.0f);
  for (auto [start, length] : loud) {
    for (std::size_t k = start; k < start + length && k < frames; ++k) s[2 * k] = ((k - start) / 6) % 2 ? -0.9f : 0.9f;
  }
  return s;
}

TEST(FindToneMarkers, Cases) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::size_t> found;
  };
  ToneState quiet;
  quiet.marker_period = 0;
  // 94 samples are 47 frames, one short of a click. The pair at 100 and 250 is 150 frames apart
  // and merges; the pair at 100 and 292 is exactly 192 apart, the smallest distance that counts
  // twice.
  const Case cases[] = {
      {"fewer than 96 samples", std::vector<float>(94, 0.9f), {}},
      {"tone without clicks", tone_frames(quiet, 5, 960), {}},
      {"click starting inside a window is walked back", silence_with_clicks(2000, {{501, 48}}), {501}},
      {"two clicks less than 192 frames apart count once", silence_with_clicks(2000, {{100, 48}, {250, 48}}), {100}},
      {"two clicks 192 frames apart", silence_with_clicks(2000, {{100, 48}, {292, 48}}), {100, 292}},
      {"too few loud frames", silence_with_clicks(2000, {{100, 11}}), {}},
      {"right channel is not examined",
       [] {
         std::vector<float> s(4000, 0.0f);
         for (std::size_t k = 0; k < 100; ++k) s[2 * k + 1] = 0.9f;
         return s;
       }(),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_tone_markers(c.samples), c.found) << c.name;
}

TEST(FindToneMarkers, LoudSoundThatNeverStopsEndsTheSearch) {
  // A click's start is walked back at most to the previous click's skip; on
  // sound loud throughout, the walk would otherwise return to the first start
  // for ever.
  std::vector<float> loud(2 * 2000, 0.8f);
  const auto found = find_tone_markers(loud);
  // front() on an empty vector is undefined, so the test has to stop here.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), 0u);
  // With starts at least 192 apart, 2000 frames can yield at most 11 markers.
  for (std::size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i], found[i - 1] + 192);
}

}  // namespace
}  // namespace tr::audio
