#pragma once
// The process-wide values the host commands share with other subsystems: the
// switch that allows incoming connections, the consent prompts waiting for
// the local user's answer, the deep links waiting for the front end, and the
// interfaces through which the commands ask the system and the tray.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/ipc/engine_types.hpp"

namespace tr::ipc {

// Allows or refuses incoming connections. True at every start and never
// saved: each start of the program allows incoming connections again.
class IncomingSwitch {
 public:
  bool allowed() const { return allowed_.load(std::memory_order_relaxed); }
  void set(bool allowed) { allowed_.store(allowed, std::memory_order_relaxed); }
  // The tray's item flips it; returns the new value.
  bool toggle() {
    bool was = allowed_.load(std::memory_order_relaxed);
    while (!allowed_.compare_exchange_weak(was, !was, std::memory_order_relaxed)) {}
    return !was;
  }

 private:
  std::atomic<bool> allowed_{true};
};

// The one switch of the process.
const std::shared_ptr<IncomingSwitch>& incoming_switch();

// The gate the host's admission chain asks first: it refuses with
// "incoming_off" while the switch is off, and reads it on every request.
std::shared_ptr<IncomingGate> incoming_switch_gate(std::shared_ptr<IncomingSwitch> sw = incoming_switch());

// "acceptTrust" accepts and trusts, "accept" accepts, any other text denies;
// compared exactly and case-sensitively.
ConsentAnswer consent_answer_from_text(std::string_view text);

// One waiting prompt's answer: the prompt waits on it, the answer command
// delivers into it; delivering never blocks.
class ConsentSlot {
 public:
  void deliver(ConsentAnswer answer);
  // The answer, or nothing when `timeout` passes first.
  std::optional<ConsentAnswer> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::optional<ConsentAnswer> answer_;
};

// The consent prompts that wait for an answer, by request id. Whoever takes
// an entry out first (the answer, or the prompt giving up) owns the outcome.
class PendingConsents {
 public:
  // The prompter enters its request before it shows the prompt.
  std::shared_ptr<ConsentSlot> insert(std::string id);
  // Removes and returns the entry of `id`, or nothing.
  std::shared_ptr<ConsentSlot> take(std::string_view id);
  // The answer command: delivers into the entry of `id` and removes it; false
  // when no prompt waits under that id.
  bool answer(std::string_view id, ConsentAnswer answer);
  std::size_t size() const;
  // While on, every prompt waiting is refused and every new one at once:
  // hosting is going off, and no one waits for a person meanwhile.
  void set_refusing(bool refusing);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ConsentSlot>> entries_;
  bool refusing_ = false;
};

const std::shared_ptr<PendingConsents>& pending_consents();

// Deep-link URLs in order of arrival, at most 8: a ninth drops the oldest.
class DeepLinkQueue {
 public:
  static constexpr std::size_t kLimit = 8;
  void push(std::string url);
  // Moves every queued URL out, oldest first.
  std::vector<std::string> take_all();

 private:
  std::mutex mutex_;
  std::deque<std::string> urls_;
};

// The tray's changeable items, as far as these commands set them.
class TrayState {
 public:
  virtual ~TrayState() = default;
  virtual base::Result<void, std::string> set_incoming_checked(bool checked) = 0;
};

// What the system grants this process for hosting.
class HostPermissions {
 public:
  virtual ~HostPermissions() = default;
  // Input events may be posted: the X display offers XTest, or /dev/uinput is writable.
  virtual bool input_injection() = 0;
  // The X display opens and hands out pictures of its screen; never prompts.
  virtual bool screen_capture_permitted() = 0;
};

// Asks the X display named by DISPLAY (and /dev/uinput) on every call.
std::shared_ptr<HostPermissions> linux_host_permissions();

// The recording's marker entry point; a session that is not being recorded
// gets no marker.
class RecordingMarkers {
 public:
  virtual ~RecordingMarkers() = default;
  virtual void add_recording_marker(std::string_view session_id, std::string_view kind, std::string_view label,
                                    std::optional<std::string_view> detail) = 0;
};

// The second reference to the running engine, for the operations the
// engine interface does not offer; empty when the engine failed to start.
struct VideoState {
  std::shared_ptr<Engine> engine;
};

}  // namespace tr::ipc
