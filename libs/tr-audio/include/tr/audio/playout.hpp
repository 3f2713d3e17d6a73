#pragma once
// Playout: the queue between the viewer's audio thread and the speakers, and
// the output stream that drains it.
//
// The queue holds interleaved stereo float samples at the device rate and
// never more than 9600 after a push (100 ms at 48 kHz): a writer running
// ahead loses its oldest samples instead of building up delay. The device's
// fill callback runs on the sound system's real-time thread, so the queue is
// a ring with one writer (playout_push) and one reader (playout_fill): the
// reader takes no lock and allocates nothing; missing samples play as
// silence.
//
// Trimming moves the read position from the writer's side. The reader copies
// out first and then claims what it copied with one compare-and-swap on the
// read position; when the writer trimmed meanwhile the claim fails and the
// reader copies again from the new position, so it never plays samples the
// writer may have overwritten.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tr/audio/device.hpp"
#include "tr/audio/error.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

inline constexpr std::size_t kPlayoutMaxSamples = 9600;
inline constexpr std::uint32_t kPlayoutBufferFrames = 240;

class PlayoutQueue {
 public:
  std::size_t size() const;

 private:
  friend void playout_push(PlayoutQueue&, std::span<const float>);
  friend void playout_trim(PlayoutQueue&, std::size_t);
  friend void playout_fill(PlayoutQueue&, std::span<float>, std::uint16_t);

  // A power of two above the limit plus the largest push, so a push never
  // writes over samples the limit still keeps.
  static constexpr std::size_t kRing = 32768;
  static constexpr std::size_t kMask = kRing - 1;
  std::array<std::atomic<float>, kRing> ring_{};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> write_{0};
};

// Appends interleaved stereo samples; keeps only the newest 9600. One writer.
void playout_push(PlayoutQueue& queue, std::span<const float> samples);

// Drops the oldest samples until at most `keep` remain. The writer's side.
void playout_trim(PlayoutQueue& queue, std::size_t keep);

// Fills a device buffer of `channels` channels: frames of (left, right) from
// the queue, a missing sample being 0; mono gets their mean, more channels get
// silence beyond the first two. One reader.
void playout_fill(PlayoutQueue& queue, std::span<float> buffer, std::uint16_t channels);

// Writes "tr-audio: output error: <text>" to standard error.
void on_output_error(std::string_view text);

// An open output: the stream plays the queue until it is destroyed.
struct AudioOutput {
  std::unique_ptr<AudioStream> stream;
  std::shared_ptr<PlayoutQueue> queue;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Opens the default output device with its default configuration, a
// 240-frame buffer (the device's default when that is refused) and a fresh
// queue, and starts it. Fails with Device "no output device",
// "output config: {}", "output device reports 0 Hz", "output stream: {}" or
// "output play: {}".
base::Result<AudioOutput, AudioError> audio_output_open(AudioDeviceLayer& layer);

}  // namespace tr::audio
