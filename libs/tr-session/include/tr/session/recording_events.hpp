#pragma once
// For tests above this component: an EngineEvents that keeps everything it is
// told, for a test to wait on and inspect.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tr/session/events.hpp"

namespace tr::session {

// Keeps everything the engine reports (under `mutex`).
class RecordingEvents final : public EngineEvents {
 public:
  void session_state(const SessionStateEvent& e) override { record(states, e); }
  void session_stats(const SessionStatsEvent& e) override { record(stats, e); }
  void devices_changed(const std::vector<DeviceEntry>&) override {}
  void session_paths(const SessionPathsEvent& e) override { record(paths, e); }

  // Waits until `pred(*this)` holds, at most `patience`.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds patience = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return pred(*this); });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SessionStateEvent> states;
  std::vector<SessionStatsEvent> stats;
  std::vector<SessionPathsEvent> paths;

 private:
  template <class T>
  void record(std::vector<T>& list, const T& e) {
    std::lock_guard lock(mutex);
    list.push_back(e);
    changed.notify_all();
  }
};

}  // namespace tr::session
