#pragma once
// Where the commands run that may wait on the network, a peer, a person or a
// large file, or that run long. Each call runs in a lane, on a thread started
// for it; a lane runs at most its bound at once, and a call past the bound
// (and past the room of the lane's queue) is refused at once instead of
// waiting behind work that may take minutes. So a kind of call that hangs
// holds only its own lane, never the other lanes nor the quick commands.
//
// An ordered lane (a bound of one, with a queue) runs its calls one after
// another in the order they came: the commands on one file peer, the
// changes to one setting.
//
// Lanes may share a group with a bound of its own, so that one kind of call
// keyed by what it waits on (a lane per peer address) has each of its lanes
// narrow and all of them together bounded.
//
// Threads end with the call (or the lane's queue) that started them; the
// pool joins them as they end, and all of them when it goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tr::ipc {

class LanePool {
 public:
  struct Lane {
    std::string name;
    std::size_t running = 1;  // at once
    std::size_t queued = 0;   // waiting behind them, in order
    // Empty: no group. Else at most `group_running` threads at once across
    // every lane of this group.
    std::string group;
    std::size_t group_running = 0;
  };

  // Threads are named `thread_name`; at most `max_threads` run at once
  // across all lanes.
  LanePool(std::string thread_name, std::size_t max_threads);
  ~LanePool();  // refuses new calls, then waits for every one accepted
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  // False when the lane is full, the pool has no thread to give, or it is
  // stopping.
  bool post(const Lane& lane, std::function<void()> task);
  // Refuses every later post.
  void stop();
  // Waits until no call runs or waits, or until `deadline`; true when none does.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  struct LaneState {
    std::size_t running = 0;
    std::deque<std::function<void()>> queue;
  };
  void run(const std::string& lane, const std::string& group, std::function<void()> task);
  std::vector<std::thread> take_finished();

  const std::string thread_name_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<std::string, LaneState> lanes_;
  std::unordered_map<std::string, std::size_t> groups_;  // threads running, by group
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t busy_ = 0;  // threads running a call
  bool stopping_ = false;
};

}  // namespace tr::ipc
