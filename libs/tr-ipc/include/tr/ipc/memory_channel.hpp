#pragma once
// A byte channel that keeps its messages in memory, for tests and tools: the
// shell's channel semantics (ordered, whole messages, a closed channel
// refuses) without a window.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/ipc/bridge.hpp"

namespace tr::ipc {

inline constexpr std::string_view kChannelClosedText = "The window's channel is closed.";
inline constexpr std::string_view kChannelFullText = "The window is not reading its channel.";

class MemoryByteChannel final : public ByteChannel {
 public:
  // `limit`: messages held before a send fails as a slow page's would.
  explicit MemoryByteChannel(std::size_t limit = SIZE_MAX) : limit_(limit) {}

  base::Result<void, std::string> send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return base::Err{std::string(kChannelClosedText)};
    if (messages_.size() >= limit_) return base::Err{std::string(kChannelFullText)};
    messages_.emplace_back(message.begin(), message.end());
    ++sent_;
    return base::ok_result;
  }
  bool is_closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Moves the held messages out, oldest first.
  std::vector<base::Bytes> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  std::size_t sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::vector<base::Bytes> messages_;
  std::size_t sent_ = 0;
  bool closed_ = false;
};

}  // namespace tr::ipc
