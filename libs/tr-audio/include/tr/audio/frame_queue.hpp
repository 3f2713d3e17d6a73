#pragma once
// The bounded hand-over of AudioFrames from a capture callback to one
// consuming thread. The producer never waits: when the queue already holds
// its 8 frames the new frame is discarded and counted, and the queued ones
// stay. A producer whose consumer is gone discards silently.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tr/audio/frame.hpp"

namespace tr::audio {

inline constexpr std::size_t kFrameQueueCapacity = 8;

namespace detail {
struct FrameQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AudioFrame> frames;
  std::size_t capacity = kFrameQueueCapacity;
  bool consumer_gone = false;
  bool producer_gone = false;
};
}  // namespace detail

enum class SendOutcome : std::uint8_t { Queued, Full, ConsumerGone };

class FrameSender {
 public:
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender();

  // Offers `frame` without waiting.
  SendOutcome try_send(AudioFrame&& frame);

 private:
  friend std::pair<FrameSender, class FrameReceiver> make_frame_queue(std::size_t capacity);
  explicit FrameSender(std::shared_ptr<detail::FrameQueueState> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::FrameQueueState> state_;
};

class FrameReceiver {
 public:
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  // The oldest queued frame, if any.
  std::optional<AudioFrame> try_recv();
  // Waits at most `timeout` for a frame; nothing when the time passes or the
  // producer is gone with the queue empty.
  std::optional<AudioFrame> recv_for(std::chrono::microseconds timeout);
  std::size_t size() const;

 private:
  friend std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity);
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueueState> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::FrameQueueState> state_;
};

std::pair<FrameSender, FrameReceiver> make_frame_queue(std::size_t capacity = kFrameQueueCapacity);

}  // namespace tr::audio
