/*
 * Collects sample deliveries of varying length and cuts them into fixed-size stereo frames with
 * continuous timestamps, which go to the queue made in create(). A remainder waits in pending_ for
 * the next push, and skip() breaks the sequence where sound was lost.
 */
#include "tr/audio/framer.hpp"

#include "tr/base/clock.hpp"

namespace tr::audio {

std::pair<AudioFramer, FrameReceiver> AudioFramer::create(std::size_t frame_size, NowFn now) {
  auto [sender, receiver] = make_frame_queue(kFrameQueueCapacity);
  return {AudioFramer(std::move(sender), frame_size, std::move(now)), std::move(receiver)};
}

AudioFramer::AudioFramer(FrameSender sender, std::size_t frame_size, NowFn now)
    : sender_(std::move(sender)),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      frame_size_(frame_size == 0 ? 1 : frame_size),
      now_(now ? std::move(now) : NowFn([] { return base::uptime_us(); })) {
  pending_.reserve(4 * frame_size_);
}

void AudioFramer::push(std::span<const float> samples, std::size_t channels, std::uint64_t ts_us) {
  to_stereo(samples, channels, stereo_);
  // With samples left over, the running timestamp already belongs to the oldest of them, so the
  // new one is ignored.
  if (pending_.empty()) next_pts_ = ts_us;
  pending_.insert(pending_.end(), stereo_.begin(), stereo_.end());

  const std::size_t block = 2 * frame_size_;
  const std::uint64_t step_us = frame_size_ * 1'000'000 / kSampleRate;
  std::size_t taken = 0;
  while (pending_.size() - taken >= block) {
    AudioFrame frame;
    frame.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                         pending_.begin() + static_cast<std::ptrdiff_t>(taken + block));
    taken += block;
    frame.pts_us = next_pts_.value_or(ts_us);
    frame.captured_us = now_();
    frame.sample_rate = kSampleRate;
    next_pts_ = frame.pts_us + step_us;
    // A full queue loses this new frame, not an older one. The timestamp has already moved on, so
    // the loss shows as a gap.
    if (sender_.try_send(std::move(frame)) == SendOutcome::Full) dropped_->fetch_add(1, std::memory_order_relaxed);
  }
  if (taken > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void AudioFramer::skip(std::uint64_t frames) {
  // Leftover samples cannot be joined across a gap and count as lost. With frames of 960, 100 left
  // over plus 900 missing are 1000, rounded up to 2 dropped frames.
  const std::uint64_t lost = pending_.size() / 2 + frames;
  if (lost == 0) return;
  dropped_->fetch_add((lost + frame_size_ - 1) / frame_size_, std::memory_order_relaxed);
  pending_.clear();
  // The next push starts again from its own timestamp.
  next_pts_.reset();
}

}  // namespace tr::audio
