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
    ending_ = true;
  }
  wake_.notify_all();
  // Joined without the lock: a task still running may post nothing more, but
  // it must be able to finish.
  for (auto& t : threads_) t.join();
}

bool WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.empty() || ready_.size() + running_ >= threads_.size() + queue_limit_) return false;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool WorkerPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return ready_.empty() && running_ == 0; });
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return ending_ || !ready_.empty(); });
      // Ending, and everything accepted is done or in the hands of the
      // threads still running.
      if (ready_.empty()) return;
      next = std::move(ready_.front());
      ready_.pop_front();
      ++running_;
    }
    next();
    next = nullptr;  // what it holds goes before the next one starts
    std::lock_guard lock(mutex_);
    --running_;
    if (ready_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace tr::ipc
