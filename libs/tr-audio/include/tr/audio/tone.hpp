#pragma once
// The synthetic test tone: 440 Hz left, 660 Hz right at a quarter of full
// scale, with a 1 ms 4 kHz click at +-0.9 on the left channel at the start of
// every `marker_period`-th 10 ms step. The audio check finds the clicks again
// in the received sound to measure the end-to-end delay.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tr/audio/frame.hpp"

namespace tr::audio {

struct ToneState {
  double freq_left = 440.0;
  double freq_right = 660.0;
  std::uint64_t position = 0;        // frames generated so far
  std::uint64_t marker_period = 50;  // in 10 ms steps; 0: no clicks
  std::uint64_t marker_counter = 0;  // 10 ms steps so far
};

inline constexpr std::size_t kMarkerFrames = 48;  // 1 ms
inline constexpr float kMarkerLevel = 0.9f;

// Fills `out` with `frames` frames of the tone stamped `ts_us` and advances
// `state`.
void fill_test_tone(AudioFrame& out, ToneState& state, std::size_t frames, std::uint64_t ts_us);

// The frame positions at which clicks start in interleaved stereo `samples`,
// in increasing order. Clicks less than 4 ms apart count once.
std::vector<std::size_t> find_tone_markers(std::span<const float> samples);

}  // namespace tr::audio
