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

bool WorkerPool::post(const std::string& lane, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.empty() || waiting_ + running_ >= threads_.size() + queue_limit_) return false;
    ++waiting_;
    if (!lane.empty()) {
      auto [it, first] = lanes_.try_emplace(lane);
      if (!first) {
        it->second.push_back(std::move(task));
        return true;  // started by the worker that ends the one before it
      }
    }
    ready_.push_back(Ready{lane, std::move(task)});
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::run() {
  for (;;) {
    Ready next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      // Stopping, and everything accepted is done or in the hands of the
      // threads still running (a lane's next task is made ready by the
      // thread that ends the one before it).
      if (ready_.empty()) return;
      next = std::move(ready_.front());
      ready_.pop_front();
      --waiting_;
      ++running_;
    }
    next.task();
    next.task = nullptr;  // what it holds goes before the next one starts
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (next.lane.empty()) continue;
      auto it = lanes_.find(next.lane);
      if (it->second.empty()) {
        lanes_.erase(it);
        continue;
      }
      // Behind the tasks already ready: one busy lane does not crowd out the others.
      ready_.push_back(Ready{std::move(next.lane), std::move(it->second.front())});
      it->second.pop_front();
    }
    wake_.notify_one();
  }
}

}  // namespace tr::ipc
