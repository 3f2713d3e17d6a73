#pragma once
// A small, bounded pool of named threads for the quick commands that do not
// run on the caller's thread. It holds at most its threads' number of tasks
// plus `queue_limit` unfinished: one past that is refused at once rather than
// queued without limit (with a limit of 0, a task is taken only when a
// thread is free for it). The pool finishes every accepted task before it is
// gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tr::ipc {

class WorkerPool {
 public:
  // Threads are named `name` followed by 0, 1, … ("tr-ipc-0", "tr-ipc-1", …).
  WorkerPool(std::size_t threads, std::size_t queue_limit, std::string name = "tr-ipc-");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full, the pool is stopping, or it has no thread.
  bool post(std::function<void()> task);
  std::size_t threads() const { return threads_.size(); }
  // Refuses every later post; what was accepted still runs.
  void stop();
  // Waits until every accepted task has run, or until `deadline`; true when
  // they all have.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> ready_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool ending_ = false;  // the threads leave once the queue is empty
  std::vector<std::thread> threads_;
};

}  // namespace tr::ipc
