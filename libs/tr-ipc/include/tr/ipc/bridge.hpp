#pragma once
// What the application's bridge and the command layer hand each other. The
// bridge carries calls, answers, events and binary messages between the web
// views and the program; the command layer never knows how.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::ipc {

// A channel's earlier messages the window has not taken yet.
struct ChannelBacklog {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  // How long the last message the window took had waited for it (0: not known).
  std::uint64_t last_wait_us = 0;
  // How long the oldest of `messages` has been on its way (0 when none).
  std::uint64_t oldest_wait_us = 0;
};

// Ordered binary messages to one window (a video channel). Thread-safe; send
// never blocks for long: a slow page makes send fail rather than stall the
// media thread.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  virtual base::Result<void, std::string> send(std::span<const std::uint8_t> message) = 0;
  virtual bool is_closed() const = 0;
  // None where nothing is held on the way.
  virtual ChannelBacklog backlog() const { return {}; }
};

// The calling window of one call.
struct CallContext {
  std::string window_label;                                                    // "main", "viewer-…", …
  std::function<std::shared_ptr<ByteChannel>(std::uint32_t id)> open_channel;  // may be empty in tests
};

// ok: `json` is the answer's JSON text; !ok: `json` is the error's display text.
struct InvokeResult {
  bool ok = false;
  std::string json;
  bool operator==(const InvokeResult&) const = default;
};
using InvokeDone = std::function<void(InvokeResult)>;

// Events to every window; implemented by the bridge.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Result<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
};

// Keeps every event, for tests; `fail_with` makes each emit fail with that text.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  base::Result<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    if (!fail_with_.empty()) return base::Err{fail_with_};
    events_.push_back(Event{std::string(event), std::string(payload_json)});
    return base::ok_result;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string fail_with_;
};

}  // namespace tr::ipc
