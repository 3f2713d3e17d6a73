/*
 * Feeds interleaved device samples to a framer as timestamped stereo at kSampleRate and keeps
 * running level figures beside it. MicInputHandler::on_input measures the raw buffer into
 * MicLevels, converts it to stereo, resamples it when the device rate differs, and pushes the
 * result. MicLevels stores floating-point values as atomic bit patterns, so one thread can add
 * while another swaps the figures out without a mutex. LinearResampler carries its position and
 * last frame from one buffer to the next, so buffers must arrive in order.
 */
#include "tr/audio/mic_input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tr/base/clock.hpp"

namespace tr::audio {

// ---------------------------------------------------------------------------
// MicLevels

double MicLevels::sum_squares() const {
  return std::bit_cast<double>(sum_squares_bits_.load(std::memory_order_relaxed));
}

float MicLevels::peak() const { return std::bit_cast<float>(peak_bits_.load(std::memory_order_relaxed)); }

void MicLevels::add(double sum_squares, std::uint32_t frames, float peak) {
  std::uint64_t old_sum = sum_squares_bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads old_sum, so the addition is redone on the newest value and no
  // concurrent add is lost.
  while (!sum_squares_bits_.compare_exchange_weak(
      old_sum, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_sum) + sum_squares), std::memory_order_relaxed)) {
  }
  frame_count_.fetch_add(frames, std::memory_order_relaxed);
  std::uint32_t old_peak = peak_bits_.load(std::memory_order_relaxed);
  while (peak > std::bit_cast<float>(old_peak) &&
         !peak_bits_.compare_exchange_weak(old_peak, std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed)) {}
}

// Zero bits also mean 0.0, so exchanging in 0 reads a figure and restarts it in one step. The
// three exchanges are separate, so an add running alongside can be split between two readings.
MicLevels::Figures MicLevels::swap_out() {
  Figures f;
  f.frames = frame_count_.exchange(0, std::memory_order_relaxed);
  f.sum_squares = std::bit_cast<double>(sum_squares_bits_.exchange(0, std::memory_order_relaxed));
  f.peak = std::bit_cast<float>(peak_bits_.exchange(0, std::memory_order_relaxed));
  return f;
}

// ---------------------------------------------------------------------------
// LinearResampler

LinearResampler::LinearResampler(std::uint32_t device_rate)
    : device_rate_(device_rate == 0 ? kSampleRate : device_rate),
      step_(static_cast<double>(device_rate_) / static_cast<double>(kSampleRate)) {}

// Position 0 is the last frame of the previous buffer and position 1 the first frame of this one.
// With a step of 1.5 and 4 input frames, starting at 0, outputs fall at 0, 1.5 and 3; the next,
// 4.5, carries over as 0.5. The output at 1.5 lies halfway between input frames 0 and 1.
std::uint64_t LinearResampler::process(std::span<const float> in, std::vector<float>& out) {
  out.clear();
  const std::size_t frames = in.size() / 2;
  if (frames == 0) return 0;
  const auto f = static_cast<double>(frames);
  // Every position before the end of the buffer is produced here, so the
  // carried position is never negative and the next buffer never reads
  // before its previous-frame slot.
  while (pos_ < f) {
    const auto g = static_cast<std::size_t>(pos_);
    const float prev_l = g == 0 ? last_left_ : in[2 * (g - 1)];
    const float prev_r = g == 0 ? last_right_ : in[2 * (g - 1) + 1];
    const float next_l = g < frames ? in[2 * g] : prev_l;
    const float next_r = g < frames ? in[2 * g + 1] : prev_r;
    const auto t = static_cast<float>(pos_ - static_cast<double>(g));
    out.push_back(prev_l + (next_l - prev_l) * t);
    out.push_back(prev_r + (next_r - prev_r) * t);
    pos_ += step_;
  }
  pos_ -= f;
  last_left_ = in[2 * (frames - 1)];
  last_right_ = in[2 * (frames - 1) + 1];
  return static_cast<std::uint64_t>(std::floor(std::max(pos_, 0.0))) * 1'000'000 / device_rate_;
}

// ---------------------------------------------------------------------------
// MicInputHandler

MicInputHandler::MicInputHandler(AudioFramer framer, std::shared_ptr<MicLevels> levels, std::uint16_t channels,
                                 std::uint32_t device_rate, NowFn now)
    : framer_(std::move(framer)),
      levels_(std::move(levels)),
      channels_(channels),
      device_rate_(device_rate == 0 ? kSampleRate : device_rate),
      resampler_(device_rate_),
      now_(now ? std::move(now) : NowFn([] { return base::uptime_us(); })) {
  stereo_.reserve(4 * kFrameSize);
  resampled_.reserve(4 * kFrameSize);
}

void MicInputHandler::on_input(std::span<const float> samples) {
  const std::size_t c = std::max<std::size_t>(channels_, 1);
  if (samples.size() >= c && levels_) {
    const std::size_t frames = samples.size() / c;
    double sum = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
      float m = 0.0f;
      for (std::size_t k = 0; k < c; ++k) {
        const float x = samples[i * c + k];
        // The loudest channel stands for the frame: 0.3 and -0.5 give 0.5, which adds 0.25 to the
        // sum. Non-finite samples are passed over because one of them would spoil the sum for the
        // whole window.
        if (std::isfinite(x)) m = std::max(m, std::fabs(x));
      }
      sum += static_cast<double>(m) * static_cast<double>(m);
      peak = std::max(peak, m);
    }
    levels_->add(sum, static_cast<std::uint32_t>(frames), peak);
  }

  to_stereo(samples, channels_, stereo_);
  const std::size_t frames = stereo_.size() / 2;
  // The buffer's length is taken off the current time to date its first frame: 480 frames at 48000
  // Hz are 10,000 us. Saturation keeps a clock near zero from wrapping.
  std::uint64_t ts = base::saturating_sub(now_(), frames * 1'000'000 / device_rate_);
  if (device_rate_ != kSampleRate && frames > 0) {
    ts += resampler_.process(stereo_, resampled_);
  } else {
    resampled_.assign(stereo_.begin(), stereo_.end());
  }
  framer_.push(resampled_, 2, ts);
}

void MicInputHandler::on_gap(std::uint64_t frames) {
  // Converts lost device frames to output frames, rounding up: at a device rate 1.5 times
  // kSampleRate, 4 lost frames are 2.67 output frames and count as 3.
  framer_.skip((frames * kSampleRate + device_rate_ - 1) / device_rate_);
}

}  // namespace tr::audio
