/*
 * Carries screen pictures from a backend that pushes samples to a consumer that pulls frames with
 * a timeout. Each start() builds a bounded FrameChannel and a handler around its sending end;
 * on_sample() filters, stamps and queues samples, and next_frame() takes them out at the other
 * end. Either side can close the channel: the handler's destructor ends the stream once the queued
 * frames are used up, while stop() discards them. The drop counter is shared by all handlers of
 * one source, so it keeps counting across restarts.
 */
#include "tr/capture/screen_source.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "tr/base/clock.hpp"

namespace tr::capture {

// Moves from frame only when the result is Accepted. On Full or Closed the caller still owns the
// picture, which is what lets on_sample() make room and send the same frame again.
FrameChannel::SendResult FrameChannel::try_send(CapturedFrame& frame) {
  {
    std::lock_guard lock(mu_);
    if (receivers_closed_) return SendResult::Closed;
    if (frames_.size() >= capacity_) return SendResult::Full;
    frames_.push_back(std::move(frame));
  }
  // Notified after the lock is released, so the woken receiver does not run straight into a held
  // mutex.
  cv_.notify_one();
  return SendResult::Accepted;
}

std::optional<CapturedFrame> FrameChannel::try_recv() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  CapturedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

// Without a deadline this waits until a frame arrives or the senders close. The predicate is
// checked before any waiting, so a deadline already past still yields a frame that is queued.
FrameChannel::RecvResult FrameChannel::recv_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                  CapturedFrame& out) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return !frames_.empty() || senders_closed_; };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return RecvResult::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  // Reached with an empty queue only when the senders have closed; frames queued before the close
  // are delivered first.
  if (frames_.empty()) return RecvResult::Disconnected;
  out = std::move(frames_.front());
  frames_.pop_front();
  return RecvResult::Frame;
}

void FrameChannel::close_senders() {
  {
    std::lock_guard lock(mu_);
    senders_closed_ = true;
  }
  cv_.notify_all();
}

void FrameChannel::close_receivers() {
  // Declared outside the locked scope so that the frames taken out of the queue are destroyed
  // after the mutex is released.
  std::deque<CapturedFrame> released;
  {
    std::lock_guard lock(mu_);
    receivers_closed_ = true;
    released.swap(frames_);
  }
}

std::size_t FrameChannel::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

ScreenOutputHandler::ScreenOutputHandler(std::shared_ptr<FrameChannel> channel,
                                         std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : channel_(std::move(channel)), dropped_(std::move(dropped)) {}

ScreenOutputHandler::~ScreenOutputHandler() { channel_->close_senders(); }

void ScreenOutputHandler::on_sample(ScreenSample sample) {
  if (!sample.screen_output) return;
  const std::uint64_t captured_us = tr::base::uptime_us();
  // Idle, blank and suspended samples repeat the last picture: an unchanged
  // screen yields no frame.
  if (sample.status != SampleStatus::Complete) return;
  if (!sample.image) return;

  // The arrival time stands in when the sample has no usable time, that is a negative value or a
  // timescale below 1.
  std::int64_t pts_us = static_cast<std::int64_t>(captured_us);
  if (sample.pts_value >= 0 && sample.pts_timescale >= 1) {
    // The product can exceed 64 bits, hence the wide type. A value of 3003 at timescale 30000
    // gives 100100 us.
    const __int128 us = static_cast<__int128>(sample.pts_value) * 1'000'000 / sample.pts_timescale;
    pts_us = static_cast<std::int64_t>(us);
  }

  CapturedFrame frame;
  // Numbered before sending, so a frame dropped from the queue leaves a gap in seq that the
  // consumer can see.
  frame.seq = seq_.fetch_add(1, std::memory_order_relaxed);
  frame.pts_us = pts_us;
  frame.captured_us = captured_us;
  frame.width = sample.image->width();
  frame.height = sample.image->height();
  frame.bgra = sample.image->format() == PixelFormat::Bgra;
  frame.pixel_buffer = std::move(sample.image);
  frame.damage = std::move(sample.damage);

  switch (channel_->try_send(frame)) {
    case FrameChannel::SendResult::Accepted:
    case FrameChannel::SendResult::Closed: return;
    case FrameChannel::SendResult::Full: break;
  }
  // The consumer lags: the oldest queued frame makes room. It counts as
  // dropped even when the consumer emptied the channel meanwhile.
  (void)channel_->try_recv();
  dropped_->fetch_add(1, std::memory_order_relaxed);
  (void)channel_->try_send(frame);
}

CaptureError screen_start_error(const ScreenBackend::Failure& failure) {
  std::string lower = failure.text;
  // Only the search copy is lowered; the reported text keeps its case. tolower() is undefined for
  // negative char values, hence the unsigned parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool code_3801 = failure.text.find("3801") != std::string::npos;
  const bool declined = lower.find("declin") != std::string::npos;
  switch (failure.step) {
    case ScreenBackend::Step::Content:
      // "permission" counts as a refusal in this step only; CaptureStart looks just for the code
      // and "declin".
      if (code_3801 || declined || lower.find("permission") != std::string::npos) {
        return CaptureError::permission_denied(failure.text);
      }
      return CaptureError::backend("X display: " + failure.text);
    case ScreenBackend::Step::NoDisplay: return CaptureError::no_display();
    case ScreenBackend::Step::Filter: return CaptureError::backend("content filter: " + failure.text);
    case ScreenBackend::Step::StreamCreate: return CaptureError::backend("capture stream: " + failure.text);
    case ScreenBackend::Step::OutputRegister: return CaptureError::backend("output handler: " + failure.text);
    case ScreenBackend::Step::CaptureStart:
      if (code_3801 || declined) return CaptureError::permission_denied(failure.text);
      return CaptureError::backend("capture start: " + failure.text);
  }
  return CaptureError::backend(failure.text);
}

ScreenCaptureSource::ScreenCaptureSource(CaptureConfig config, std::unique_ptr<ScreenBackend> backend)
    : config_(config),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      backend_(std::move(backend)),
      last_size_{config.width, config.height} {}

ScreenCaptureSource::~ScreenCaptureSource() { stop(); }

const char* ScreenCaptureSource::name() const { return "screencapturekit"; }

// Does nothing when already started. On failure the source's own state is left as it was.
tr::base::Result<void, CaptureError> ScreenCaptureSource::start() {
  if (stream_) return tr::base::ok_result;
  auto channel = std::make_shared<FrameChannel>(ScreenOutputHandler::kFrameChannelCapacity);
  auto handler = std::make_shared<ScreenOutputHandler>(channel, dropped_);
  auto started = backend_->start(config_, std::move(handler));
  if (!started) return tr::base::Err{screen_start_error(started.error())};
  stream_ = true;
  capturing_.store(true);
  if (receiver_) receiver_->close_receivers();
  receiver_ = std::move(channel);
  return tr::base::ok_result;
}

tr::base::Result<std::optional<CapturedFrame>, CaptureError> ScreenCaptureSource::next_frame(
    std::chrono::microseconds timeout) {
  if (!receiver_) return tr::base::Err{CaptureError::stopped()};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto now = std::chrono::steady_clock::now();
  if (timeout.count() <= 0) {
    // A zero or negative timeout polls: a queued frame or an empty result, without waiting.
    deadline = now;
  } else if (timeout < std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::time_point::max() - now)) {
    deadline = now + timeout;
  }
  CapturedFrame frame;
  switch (receiver_->recv_until(deadline, frame)) {
    case FrameChannel::RecvResult::Frame:
      last_size_ = {frame.width, frame.height};
      return std::optional<CapturedFrame>(std::move(frame));
    case FrameChannel::RecvResult::Timeout: return std::optional<CapturedFrame>{};
    case FrameChannel::RecvResult::Disconnected: break;
  }
  return tr::base::Err{CaptureError::stopped()};
}

void ScreenCaptureSource::stop() {
  if (stream_) {
    stream_ = false;
    // The exchange allows one backend stop per start; if the backend reports failure, the flag
    // goes back to true.
    if (capturing_.exchange(false)) {
      if (!backend_->stop()) capturing_.store(true);
    }
  }
  if (receiver_) {
    receiver_->close_receivers();
    receiver_.reset();
  }
}

}  // namespace tr::capture
