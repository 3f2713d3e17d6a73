#pragma once
// The screen source: a platform backend produces samples on its own thread;
// the output handler turns them into frames and queues them in a channel of
// two, dropping the oldest when the consumer lags, and the thread that owns
// the source takes them out with a timeout.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tr/capture/capture_source.hpp"

namespace tr::capture {

// Bounded multi-producer multi-consumer queue of frames that never blocks
// the producer. Closing the sending side wakes the receivers.
class FrameChannel {
 public:
  enum class SendResult { Accepted, Full, Closed };
  enum class RecvResult { Frame, Timeout, Disconnected };

  explicit FrameChannel(std::size_t capacity) : capacity_(capacity) {}

  // Moves the frame in only when accepted.
  SendResult try_send(CapturedFrame& frame);
  std::optional<CapturedFrame> try_recv();
  // Waits until `deadline` (no deadline: until a frame or the senders close).
  RecvResult recv_until(std::optional<std::chrono::steady_clock::time_point> deadline, CapturedFrame& out);
  void close_senders();
  void close_receivers();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CapturedFrame> frames_;
  bool senders_closed_ = false;
  bool receivers_closed_ = false;
};

// What the platform hands over for each captured picture.
enum class SampleStatus { Complete, Idle, Blank, Suspended, Started, Stopped };

struct ScreenSample {
  // False for the platform's other outputs (audio, microphone).
  bool screen_output = true;
  std::optional<SampleStatus> status;
  PixelBufferRef image;
  std::int64_t pts_value = -1;
  std::int32_t pts_timescale = 0;
  // What changed since the previous complete sample (see CapturedFrame).
  std::optional<std::vector<CaptureRegion>> damage = std::nullopt;
};

// Runs on the backend's thread, one sample at a time.
class ScreenOutputHandler {
 public:
  static constexpr std::size_t kFrameChannelCapacity = 2;

  ScreenOutputHandler(std::shared_ptr<FrameChannel> channel, std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  ~ScreenOutputHandler();
  ScreenOutputHandler(const ScreenOutputHandler&) = delete;
  ScreenOutputHandler& operator=(const ScreenOutputHandler&) = delete;

  void on_sample(ScreenSample sample);

 private:
  std::shared_ptr<FrameChannel> channel_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::atomic<std::uint64_t> seq_{0};
};

// The platform part of the screen source. `start` reports which step failed
// with the platform's own text; the source turns that into a CaptureError.
class ScreenBackend {
 public:
  enum class Step { Content, NoDisplay, Filter, StreamCreate, OutputRegister, CaptureStart };
  struct Failure {
    Step step;
    std::string text;
  };

  virtual ~ScreenBackend() = default;
  // On success the backend calls `handler` from its own thread until `stop`.
  virtual tr::base::Result<void, Failure> start(const CaptureConfig& config,
                                                std::shared_ptr<ScreenOutputHandler> handler) = 0;
  // Returns once the handler will not be called again and is released.
  virtual tr::base::Result<void, std::string> stop() = 0;
  // The refresh rate of the captured display, as found by the last start.
  virtual std::optional<double> refresh_hz() const { return std::nullopt; }
};

// The CaptureError for a backend failure at `step`.
CaptureError screen_start_error(const ScreenBackend::Failure& failure);

class ScreenCaptureSource final : public CaptureSource {
 public:
  ScreenCaptureSource(CaptureConfig config, std::unique_ptr<ScreenBackend> backend);
  ~ScreenCaptureSource() override;

  tr::base::Result<void, CaptureError> start() override;
  tr::base::Result<std::optional<CapturedFrame>, CaptureError> next_frame(std::chrono::microseconds timeout) override;
  void stop() override;
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override { return last_size_; }
  const char* name() const override;
  std::uint64_t dropped_frames() const override { return dropped_->load(std::memory_order_relaxed); }
  std::optional<double> refresh_hz() const override { return backend_ ? backend_->refresh_hz() : std::nullopt; }

 private:
  std::shared_ptr<FrameChannel> receiver_;
  CaptureConfig config_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::unique_ptr<ScreenBackend> backend_;
  bool stream_ = false;
  std::atomic<bool> capturing_{false};
  std::pair<std::uint32_t, std::uint32_t> last_size_;
};

}  // namespace tr::capture
