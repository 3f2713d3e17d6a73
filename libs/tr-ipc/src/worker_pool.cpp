#include "tr/ipc/worker_pool.hpp"

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"

namespace tr::ipc {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit, std::string name) : queue_limit_(queue_limit) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = base::spawn_named(name + std::to_string(i), [this] { run(); });
    if (!t) {
      base::diag("command worker not started: " + t.error());
      continue;
    }
    threads_.push_back(std::move(*t));
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock: a task still running may post nothing more, but
  // it must be able to finish.
  for (auto& t : threads_) t.join();
}

bool WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.empty() || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything accepted is done
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace tr::ipc
