/*
 * Passes interleaved stereo samples from a pushing thread to the device's output callback through
 * a ring buffer, and opens the stream that drains it. write_ and read_ are running sample counts
 * that are masked only when indexing the ring, so their difference is the fill level. playout_push
 * advances write_, while read_ is moved by the reader and also by push and trim when they drop old
 * samples, so it changes by compare-exchange. audio_output_open creates the queue and hands a
 * share of it to the callback.
 */
#include "tr/audio/playout.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tr::audio {

std::size_t PlayoutQueue::size() const {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  const std::uint64_t r = read_.load(std::memory_order_acquire);
  // read_ is loaded second and may already have passed the w seen here; the min turns that into 0
  // instead of a huge unsigned value.
  return static_cast<std::size_t>(w - std::min(r, w));
}

// Needs one pusher at a time, because write_ is loaded and stored without an exchange. Samples
// should come in whole left/right pairs, as playout_fill takes them two at a time.
void playout_push(PlayoutQueue& q, std::span<const float> samples) {
  // Only the newest kPlayoutMaxSamples of a long push can survive it.
  if (samples.size() > kPlayoutMaxSamples) samples = samples.last(kPlayoutMaxSamples);
  const std::uint64_t w = q.write_.load(std::memory_order_relaxed);
  const std::uint64_t end = w + samples.size();
  // Trim first, so the slots written below hold nothing the reader may still
  // claim.
  std::uint64_t r = q.read_.load(std::memory_order_acquire);
  // Drops the oldest samples to make room. If the limit were 100, with read at 0 and write at 90,
  // a push of 30 would end at 120 and move read to 20. A failed exchange reloads r, and the loop
  // ends if the reader has freed enough by then.
  while (end - r > kPlayoutMaxSamples) {
    if (q.read_.compare_exchange_weak(r, end - kPlayoutMaxSamples, std::memory_order_acq_rel)) break;
  }
  for (std::size_t i = 0; i < samples.size(); ++i)
    q.ring_[(w + i) & PlayoutQueue::kMask].store(samples[i], std::memory_order_relaxed);
  // The release store publishes the slots written above to a reader that acquires write_; storing
  // it earlier would expose slots not yet filled.
  q.write_.store(end, std::memory_order_release);
}

void playout_trim(PlayoutQueue& q, std::size_t keep) {
  const std::uint64_t w = q.write_.load(std::memory_order_relaxed);
  std::uint64_t r = q.read_.load(std::memory_order_acquire);
  // Testing r < w first keeps the unsigned subtraction from wrapping. With write at 1000, read at
  // 400 and keep 200, read moves to 800.
  while (r < w && w - r > keep) {
    if (q.read_.compare_exchange_weak(r, w - keep, std::memory_order_acq_rel)) break;
  }
}

void playout_fill(PlayoutQueue& q, std::span<float> buffer, std::uint16_t channels) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t frames = buffer.size() / c;
  // A claim fails only when a push trimmed during the copy; pushes come every
  // 20 ms, so a second failure in a row means a stalled reader: play silence.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint64_t r = q.read_.load(std::memory_order_acquire);
    const std::uint64_t w = q.write_.load(std::memory_order_acquire);
    const std::uint64_t available = w > r ? w - r : 0;
    std::uint64_t taken = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      float lr[2] = {0.0f, 0.0f};
      for (float& s : lr) {
        // When the queue runs dry partway through, the remaining samples stay at zero and play as
        // silence.
        if (taken < available) {
          s = q.ring_[(r + taken) & PlayoutQueue::kMask].load(std::memory_order_relaxed);
          ++taken;
        }
      }
      float* out = buffer.data() + f * c;
      if (c == 1) {
        out[0] = (lr[0] + lr[1]) * 0.5f;
      } else {
        out[0] = lr[0];
        out[1] = lr[1];
        for (std::size_t k = 2; k < c; ++k) out[k] = 0.0f;
      }
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(frames * c), buffer.end(), 0.0f);
    // The copy counts only if read_ still equals r. If a push or trim moved it meanwhile, the
    // copied slots may have been overwritten, so the whole buffer is filled again from the new
    // position.
    if (taken == 0 || q.read_.compare_exchange_strong(r, r + taken, std::memory_order_acq_rel)) return;
  }
  std::fill(buffer.begin(), buffer.end(), 0.0f);
}

void on_output_error(std::string_view text) {
  std::string line = "tr-audio: output error: ";
  line.append(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

base::Result<AudioOutput, AudioError> audio_output_open(AudioDeviceLayer& layer) {
  auto device = layer.default_output_device();
  if (!device) return base::Err{AudioError::device("no output device")};
  auto config = device->default_output_config();
  if (!config) return base::Err{AudioError::device("output config: " + config.error())};
  if (config->sample_rate == 0) return base::Err{AudioError::device("output device reports 0 Hz")};

  AudioOutput out;
  out.queue = std::make_shared<PlayoutQueue>();
  out.sample_rate = config->sample_rate;
  out.channels = config->channels;
  // The callback holds its own share of the queue and a copy of the channel count, so it does not
  // depend on this function's locals after return.
  auto build = [&](std::optional<std::uint32_t> buffer) {
    const std::uint16_t channels = config->channels;
    return device->build_output_stream(
        StreamConfig{channels, config->sample_rate, buffer},
        [queue = out.queue, channels](std::span<float> data) { playout_fill(*queue, data, channels); },
        &on_output_error);
  };
  // The fixed buffer size is tried first; if the device refuses it, the second attempt leaves the
  // size unset, and only that attempt's error is reported.
  auto stream = build(kPlayoutBufferFrames);
  if (!stream) stream = build(std::nullopt);
  if (!stream) return base::Err{AudioError::device("output stream: " + stream.error())};
  if (auto played = (*stream)->play(); !played) return base::Err{AudioError::device("output play: " + played.error())};
  out.stream = std::move(*stream);
  return out;
}

std::optional<std::string> check_stream_config(const StreamConfig& config) {
  if (config.channels == 0) return std::string(kNoChannelsText);
  if (config.sample_rate == 0) return std::string(kZeroRateText);
  // An unset buffer size is accepted; only an explicit zero is refused.
  if (config.buffer_frames && *config.buffer_frames == 0) return std::string(kZeroBufferText);
  return std::nullopt;
}

}  // namespace tr::audio
