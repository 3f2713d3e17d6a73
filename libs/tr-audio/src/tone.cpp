#include "tr/audio/tone.hpp"

#include <algorithm>
#include <cmath>

namespace tr::audio {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kStepFrames = 480;      // one 10 ms counter step
constexpr std::size_t kSkipAfterClick = 192;  // 4 ms: the rest of a click
constexpr std::size_t kMinHits = 12;
constexpr float kLoud = 0.5f;
}  // namespace

void fill_test_tone(AudioFrame& out, ToneState& state, std::size_t frames, std::uint64_t ts_us) {
  const bool marked = state.marker_period != 0 && state.marker_counter % state.marker_period == 0;
  out.samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(state.position + i) / 48000.0;
    float left;
    if (marked && i < kMarkerFrames) {
      left = (i / 6) % 2 == 0 ? kMarkerLevel : -kMarkerLevel;
    } else {
      left = static_cast<float>(std::sin((state.freq_left * kTwoPi) * t)) * 0.25f;
    }
    out.samples[2 * i] = left;
    out.samples[2 * i + 1] = static_cast<float>(std::sin((state.freq_right * kTwoPi) * t)) * 0.25f;
  }
  out.pts_us = ts_us;
  out.captured_us = ts_us;
  out.sample_rate = kSampleRate;
  state.position += frames;
  state.marker_counter += std::max<std::uint64_t>(1, frames / kStepFrames);
}

std::vector<std::size_t> find_tone_markers(std::span<const float> samples) {
  std::vector<std::size_t> found;
  if (samples.size() < 2 * kMarkerFrames) return found;
  const std::size_t frames = samples.size() / 2;
  auto loud = [&](std::size_t k) { return std::fabs(samples[2 * k]) > kLoud; };

  // A click's start is walked back at most to the end of the previous
  // click's skip: on sound that stays loud the walk would otherwise find the
  // same start again and never get past it.
  std::size_t floor = 0;
  std::size_t n = 0;
  while (n + kMarkerFrames <= frames) {
    std::size_t hits = 0;
    std::size_t first = n + kMarkerFrames;
    for (std::size_t k = n; k < n + kMarkerFrames; ++k) {
      if (loud(k)) {
        ++hits;
        first = std::min(first, k);
      }
    }
    if (hits < kMinHits) {
      n += 8;
      continue;
    }
    std::size_t m = first;
    while (m > floor && loud(m - 1)) --m;
    found.push_back(m);
    n = m + kSkipAfterClick;
    floor = n;
  }
  return found;
}

}  // namespace tr::audio
