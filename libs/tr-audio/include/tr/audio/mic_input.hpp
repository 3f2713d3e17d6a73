#pragma once
// The device-free half of microphone capture: the level figures shared with
// the level meter, the linear resampler to 48 kHz, and the data handler that
// runs on the device's input thread for each buffer (levels, stereo,
// timestamp, resampling, framing). The PulseAudio stream that calls it lives
// behind the device interface.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tr/audio/framer.hpp"

namespace tr::audio {

// Level figures of the microphone, written by the input thread and read (and
// reset) by the meter thread. Each field is read and written atomically on
// its bits; the handler only adds and never lowers the peak.
class MicLevels {
 public:
  double sum_squares() const;
  std::uint32_t frame_count() const { return frame_count_.load(std::memory_order_relaxed); }
  float peak() const;

  // Adds one buffer's figures.
  void add(double sum_squares, std::uint32_t frames, float peak);

  struct Figures {
    std::uint32_t frames = 0;
    double sum_squares = 0.0;
    float peak = 0.0f;
  };
  // Takes the figures and leaves zeros, field by field (frames, then the sum,
  // then the peak), each in one atomic step; a buffer added meanwhile may be
  // split between two periods.
  Figures swap_out();

 private:
  std::atomic<std::uint64_t> sum_squares_bits_{0};
  std::atomic<std::uint32_t> frame_count_{0};
  std::atomic<std::uint32_t> peak_bits_{0};
};

// Linear interpolation from the device rate to 48 kHz, carried across
// buffers. Output frame k of a buffer sits at position p = pos + k * step in
// the buffer's frames, read between input frame floor(p) - 1 (the previous
// buffer's last frame for 0) and floor(p).
class LinearResampler {
 public:
  explicit LinearResampler(std::uint32_t device_rate);

  // Resamples interleaved stereo `in` into `out` (emptied first) and returns
  // the microseconds by which the block's first output lies after its first
  // input frame.
  std::uint64_t process(std::span<const float> in, std::vector<float>& out);

  double position() const { return pos_; }

 private:
  double pos_ = 0.0;
  float last_left_ = 0.0f;
  float last_right_ = 0.0f;
  std::uint32_t device_rate_;
  double step_;
};

// State of the microphone's data handler.
class MicInputHandler {
 public:
  // `channels` and `device_rate` are the device configuration's (a zero rate
  // is taken as 48000, since the device layer refuses it anyway).
  MicInputHandler(AudioFramer framer, std::shared_ptr<MicLevels> levels, std::uint16_t channels,
                  std::uint32_t device_rate, NowFn now = {});

  // One device buffer of interleaved float samples.
  void on_input(std::span<const float> samples);
  // The device lost `frames` frames (at its rate) before the next buffer.
  void on_gap(std::uint64_t frames);

  const AudioFramer& framer() const { return framer_; }

 private:
  AudioFramer framer_;
  std::vector<float> stereo_;
  std::vector<float> resampled_;
  std::shared_ptr<MicLevels> levels_;
  std::uint16_t channels_;
  std::uint32_t device_rate_;
  LinearResampler resampler_;
  NowFn now_;
};

}  // namespace tr::audio
