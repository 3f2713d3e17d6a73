/*
 * A bounded first-in, first-out queue between a sending and a receiving handle that share one
 * locked state. Sending does not wait for room but reports a full queue, while the receiver may
 * poll or wait with a timeout. Each handle marks its side as gone when it is released, which is
 * how the other learns that the exchange is over.
 */
#include "tr/audio/frame_queue.hpp"

namespace tr::audio {

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::FrameQueueState>();
  // With a capacity of 0 every send would report Full.
  state->capacity = capacity == 0 ? 1 : capacity;
  return {FrameSender(state), FrameReceiver(state)};
}

// ---------------------------------------------------------------------------
// Sender

void FrameSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Queued frames stay, so the receiver can still drain them. The wake-up below ends a wait for
    // frames that will not come.
    state_->producer_gone = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameSender::~FrameSender() { release(); }

SendOutcome FrameSender::try_send(AudioFrame&& frame) {
  if (!state_) return SendOutcome::ConsumerGone;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->consumer_gone) return SendOutcome::ConsumerGone;
    // Returns before the frame is moved from, so the caller still has it.
    if (state_->frames.size() >= state_->capacity) return SendOutcome::Full;
    state_->frames.push_back(std::move(frame));
  }
  state_->ready.notify_one();
  return SendOutcome::Queued;
}

// ---------------------------------------------------------------------------
// Receiver

void FrameReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->consumer_gone = true;
    // Nobody will read these any more. No wake-up follows, because senders do not wait.
    state_->frames.clear();
  }
  state_.reset();
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

std::optional<AudioFrame> FrameReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->frames.empty()) return std::nullopt;
  AudioFrame f = std::move(state_->frames.front());
  state_->frames.pop_front();
  return f;
}

std::optional<AudioFrame> FrameReceiver::recv_for(std::chrono::microseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, timeout, [&] { return !state_->frames.empty() || state_->producer_gone; });
  // Empty here means a timeout or a departed producer; the result does not tell which. Frames left
  // by a departed producer are delivered first.
  if (state_->frames.empty()) return std::nullopt;
  AudioFrame f = std::move(state_->frames.front());
  state_->frames.pop_front();
  return f;
}

std::size_t FrameReceiver::size() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->frames.size();
}

}  // namespace tr::audio
