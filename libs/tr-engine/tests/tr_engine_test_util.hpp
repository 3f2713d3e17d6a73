#pragma once
// Helpers shared by the engine's tests.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "tr/engine/services.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::engine::test {

using testsupport::TempDir;

// Keeps everything the engine reports, for tests to wait on and inspect
// (under `mutex`).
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

void write_text(const std::filesystem::path& file, std::string_view text);

}  // namespace tr::engine::test
