#pragma once
// AudioFramer cuts a stream of 48 kHz sound, arriving in blocks of any size
// and channel count, into AudioFrames of `frame_size` stereo frames and
// offers them to its frame queue. The first sample's time is taken from the
// block that starts a frame after an empty buffer; from then on frame times
// advance by exactly one frame, whatever later block times say, so frames
// never drift apart or overlap.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tr/audio/frame.hpp"
#include "tr/audio/frame_queue.hpp"

namespace tr::audio {

// Microseconds on the uptime clock; tests pass a manual one.
using NowFn = std::function<std::uint64_t()>;

class AudioFramer {
 public:
  // A framer and the receiving end of its new queue. A frame_size of 0 is
  // taken as 1.
  static std::pair<AudioFramer, FrameReceiver> create(std::size_t frame_size = kFrameSize, NowFn now = {});

  // Adds `samples` (interleaved, `channels` channels) whose first sample
  // plays at `ts_us`.
  void push(std::span<const float> samples, std::size_t channels, std::uint64_t ts_us);

  // The capture lost `frames` (48 kHz) after what was pushed so far: the
  // partial frame waiting is discarded with them, every frame that lost
  // sound is counted as dropped, and the next push starts a frame at its own
  // time.
  void skip(std::uint64_t frames);

  // Frames discarded because the queue was full or the capture lost their
  // sound; shared with the consumer.
  const std::shared_ptr<std::atomic<std::uint64_t>>& dropped() const { return dropped_; }
  std::optional<std::uint64_t> next_pts() const { return next_pts_; }
  std::size_t pending_samples() const { return pending_.size(); }

 private:
  AudioFramer(FrameSender sender, std::size_t frame_size, NowFn now);

  std::optional<std::uint64_t> next_pts_;
  FrameSender sender_;
  std::vector<float> pending_;
  std::vector<float> stereo_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::size_t frame_size_;
  NowFn now_;
};

}  // namespace tr::audio
