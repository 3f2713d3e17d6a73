#pragma once
// For tests of what runs over a session's file streams, without a link:
// a HandoffStream over memory (reads come from `input`, then end of stream;
// writes go to `output`; `fail_writes` makes every write fail), the bytes of
// one frame, and an in-memory datagram path between two endpoints.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tr/session_files/frame.hpp"
#include "tr/stream/datagram_sink.hpp"

namespace tr::session_files::testing {

class MemStream final : public HandoffStream {
 public:
  explicit MemStream(base::Bytes in = {}) : input(std::move(in)) {}

  base::Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), input.size() - pos);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  }
  base::Result<std::size_t, IoError> write(base::ByteView bytes) override {
    if (fail_writes) return base::Err{IoError(stream::IoErrorKind::BrokenPipe, "stream shut down")};
    output.insert(output.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::string output_text() const { return std::string(output.begin(), output.end()); }

  base::Bytes input;
  std::size_t pos = 0;
  base::Bytes output;
  bool fail_writes = false;
};

inline base::Bytes frame_of(std::string_view body) {
  base::Bytes b;
  auto n = static_cast<std::uint32_t>(body.size());
  b.push_back(static_cast<std::uint8_t>(n >> 24));
  b.push_back(static_cast<std::uint8_t>(n >> 16));
  b.push_back(static_cast<std::uint8_t>(n >> 8));
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// One direction of an in-memory link; `cut` drops what waits and all that
// follows until `uncut`.
class DatagramQueue {
 public:
  void push(base::Bytes b) {
    {
      std::lock_guard lock(mu_);
      if (cut_) return;
      q_.push_back(std::move(b));
    }
    cv_.notify_one();
  }
  std::size_t pop(std::vector<base::Bytes>& out, std::size_t max, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !q_.empty(); });
    std::size_t n = 0;
    while (!q_.empty() && n < max) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
      ++n;
    }
    return n;
  }
  void cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    q_.clear();
  }
  // Carries what comes from now on again.
  void uncut() {
    std::lock_guard lock(mu_);
    cut_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> q_;
  bool cut_ = false;
};

class QueueSink final : public stream::DatagramSink {
 public:
  explicit QueueSink(std::shared_ptr<DatagramQueue> to) : to_(std::move(to)) {}
  base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
    to_->push(base::Bytes(bytes.begin(), bytes.end()));
    return base::ok_result;
  }

 private:
  std::shared_ptr<DatagramQueue> to_;
};

}  // namespace tr::session_files::testing
