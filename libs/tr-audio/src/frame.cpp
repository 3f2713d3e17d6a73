/*
 * Converts captured float samples to interleaved stereo and to 16-bit integers.
 */
#include "tr/audio/frame.hpp"

#include <algorithm>
#include <cmath>

namespace tr::audio {

void to_stereo(std::span<const float> samples, std::size_t channels, std::vector<float>& out) {
  out.clear();
  if (channels == 0) return;
  // An incomplete last frame is cut off: 7 samples in 3 channels make 2 frames.
  const std::size_t frames = samples.size() / channels;
  out.resize(2 * frames);
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = samples[i];
  } else if (channels == 2) {
    std::copy_n(samples.begin(), 2 * frames, out.begin());
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = samples[i * channels];
      out[2 * i + 1] = samples[i * channels + 1];
    }
  }
}

std::int16_t sample_to_i16(float x) {
  if (std::isnan(x)) return 0;
  // Full scale 1.0 would be 32768, one too many, and is held at 32767.
  const double v = std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::round(v));
}

}  // namespace tr::audio
