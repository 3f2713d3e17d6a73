#pragma once
// Rate settings of the encoders: screen content at a constant quality, the
// target bit rate only its ceiling. (H.264 has its own rate control on top
// of these: qp_rate_control.hpp.)

#include <algorithm>
#include <cstdint>

namespace tr::video::detail {

inline constexpr int kMicrosecondsPerSecond = 1'000'000;

// HEVC's screen content is encoded at a constant quality; the target bit
// rate is only the ceiling (the VBV maximum), so a mostly still screen costs
// a small share of it while full-screen motion still gets all of it.
inline constexpr double kConstantQuality = 23.0;
// VBV buffer in seconds of the target: the most any frame (a keyframe) can
// take above the steady rate. 0.12 s lets a 1080p keyframe carry a clean
// picture after a rate drop while any 2 s stay within 10 % of the target
// (2 s of rate plus at most one buffer, and libx264's small overshoot).
inline constexpr double kVbvSeconds = 0.12;

// H.264's rate control counts pictures in frame times. When pictures come
// further apart (the capture loop skips some at low rates), each one may
// take the bits of that many frame times, up to this many, so the target is
// still reached and never exceeded in real time.
inline constexpr std::uint32_t kMaxFrameTimesPerPicture = 4;

// Frame times between two pictures `spacing_us` apart, rounded, 1 to the maximum.
inline std::uint32_t frame_times_for(std::int64_t spacing_us, std::uint32_t fps) {
  const std::int64_t frame_us = kMicrosecondsPerSecond / std::clamp<std::int64_t>(fps, 1, 1000);
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>((spacing_us + frame_us / 2) / frame_us, 1, kMaxFrameTimesPerPicture));
}

}  // namespace tr::video::detail
