/*
 * Keeps events in memory in the order they were emitted, so that tests can read what a link was
 * sent. One mutex guards the list, and readers get copies, so they may look while another thread
 * emits.
 */
#pragma once
// Test doubles of the collaboration host: an emitter that keeps every event.

#include <mutex>
#include <string>
#include <vector>

#include "tr/collab_host/state.hpp"

namespace tr::collab_host::test {

class RecordingEmitter final : public CollabEmitter {
 public:
  struct Event {
    std::string name;
    u32 link = 0;
    std::string msg;
  };
  base::Result<void, std::string> emit(std::string_view event, u32 link, std::string_view message) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), link, std::string(message)});
    // The event is stored before the failure is reported, so a failing emitter still shows what
    // was tried.
    if (!fail_with.empty()) return base::Err{fail_with};
    return base::ok_result;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages_for(u32 link, std::string_view event = kWireEvent) const {
    std::vector<std::string> out;
    // Works on the copy from events(), which takes and releases the mutex itself; locking here as
    // well would deadlock.
    for (const auto& e : events())
      if (e.link == link && e.name == event) out.push_back(e.msg);
    return out;
  }
  std::string fail_with;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// An environment with no pump thread: tests run the passes themselves.
inline CollabEnv quiet_env(std::shared_ptr<RecordingEmitter> emitter) {
  CollabEnv env;
  env.emitter = std::move(emitter);
  env.start_pump = false;
  env.report = [](const std::string&) {};
  return env;
}

}  // namespace tr::collab_host::test
