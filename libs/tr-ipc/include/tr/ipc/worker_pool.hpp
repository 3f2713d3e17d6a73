#pragma once
// A small, bounded pool of named threads for the commands that do not run on
// the caller's thread. It holds at most its threads' number of tasks plus
// `queue_limit` unfinished: one past that is refused at once rather than
// queued without limit (with a limit of 0, a task is taken only when a
// thread is free for it). The pool finishes every accepted task before it is
// gone.
//
// A task may name a lane: the tasks of one lane run one after another, in the
// order they were posted, while other lanes and tasks without one go on
// beside them on the other threads.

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

class WorkerPool {
 public:
  // Threads are named `name` followed by 0, 1, … ("tr-ipc-0", "tr-ipc-1", …).
  WorkerPool(std::size_t threads, std::size_t queue_limit, std::string name = "tr-ipc-");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full, the pool is stopping, or it has no thread.
  // An empty lane orders the task after nothing.
  bool post(std::function<void()> task) { return post({}, std::move(task)); }
  bool post(const std::string& lane, std::function<void()> task);
  std::size_t threads() const { return threads_.size(); }

 private:
  struct Ready {
    std::string lane;
    std::function<void()> task;
  };
  void run();

  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Ready> ready_;
  // A lane is listed while one of its tasks is ready or running; the list
  // holds the ones behind it.
  std::unordered_map<std::string, std::deque<std::function<void()>>> lanes_;
  std::size_t waiting_ = 0;  // accepted and not yet started
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tr::ipc
