#pragma once
// A small, bounded pool of named threads for the asynchronous commands. A
// task that finds the queue full is refused at once rather than queued
// without limit; the pool finishes every accepted task before it is gone.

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

 private:
  void run();

  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tr::ipc
