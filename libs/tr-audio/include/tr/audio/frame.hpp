#pragma once
// AudioFrame: the unit of sound that moves between threads. 20 ms of
// interleaved stereo 32-bit float samples at 48 kHz, stamped in microseconds
// on the uptime clock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tr::audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kChannels = 2;
// Frames per channel in one 20 ms block.
inline constexpr std::size_t kFrameSize = 960;
// Longest frame an encoder, receiver or audio check accepts. Opus itself
// encodes at most 120 ms; the bound keeps a frame's buffers small whatever
// length a caller asks for.
inline constexpr std::uint32_t kMaxFrameMs = 1000;

struct AudioFrame {
  std::vector<float> samples;     // left, right, left, right, ...
  std::uint64_t pts_us = 0;       // time of the first sample
  std::uint64_t captured_us = 0;  // time the block was cut or generated
  std::uint32_t sample_rate = kSampleRate;
};

// Converts interleaved samples of `channels` channels into stereo in `out`
// (emptied first): mono is doubled, stereo copied, and of three or more
// channels the first two are kept. A trailing partial frame is ignored; zero
// channels give nothing.
void to_stereo(std::span<const float> samples, std::size_t channels, std::vector<float>& out);

// One float sample as 16-bit PCM: x * 32768 clamped to the 16-bit range and
// rounded half away from zero; NaN becomes 0.
std::int16_t sample_to_i16(float x);

}  // namespace tr::audio
