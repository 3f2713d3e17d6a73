/*
 * Runs posted tasks on threads it starts itself, sorted into lanes that limit how many tasks run
 * at once and how many wait. post() starts a thread, queues the task behind a running one, or
 * refuses it; the thread loops in run() until its lane's queue is empty, then lists its own id as
 * finished. The next post() or the destructor joins it. One mutex guards the counts, the queues
 * and the thread table.
 */
#include "tr/ipc/lane_pool.hpp"

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"

namespace tr::ipc {

LanePool::LanePool(std::string thread_name, std::size_t max_threads)
    : thread_name_(std::move(thread_name)), max_threads_(max_threads) {}

// Tasks already queued still run: stop() only refuses new ones, and busy_ reaches 0 only after
// each thread has found its lane's queue empty.
LanePool::~LanePool() {
  stop();
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0; });
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all) t.join();
}

void LanePool::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

// Call with mutex_ held; the caller joins the returned threads after releasing it.
std::vector<std::thread> LanePool::take_finished() {
  // A thread is listed before it can end: it takes the lock to end, and
  // post() holds it from the thread's start until it is listed.
  std::vector<std::thread> done;
  for (const auto& id : finished_) done.push_back(std::move(threads_.extract(id).mapped()));
  finished_.clear();
  return done;
}

bool LanePool::post(const Lane& lane, std::function<void()> task) {
  std::vector<std::thread> done;
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    done = take_finished();
    LaneState& state = lanes_[lane.name];
    const auto in_group = lane.group.empty() ? groups_.end() : groups_.find(lane.group);
    const bool group_room = in_group == groups_.end() || in_group->second < lane.group_running;
    if (stopping_) {
      // nothing more is taken
    } else if (state.running < lane.running && busy_ < max_threads_ && group_room) {
      auto thread =
          base::spawn_named(thread_name_, [this, name = lane.name, group = lane.group,
                                           task = std::move(task)]() mutable { run(name, group, std::move(task)); });
      if (thread) {
        ++state.running;
        ++busy_;
        if (!lane.group.empty()) ++groups_[lane.group];
        const auto id = thread->get_id();
        threads_.emplace(id, std::move(*thread));
        posted = true;
      } else {
        base::diag("command worker not started: " + thread.error());
      }
    } else if (state.running > 0 && state.queue.size() < lane.queued) {
      state.queue.push_back(std::move(task));
      posted = true;
    }
    // The lookup above creates an entry even for a refused task; this removes it again.
    if (state.running == 0 && state.queue.empty()) lanes_.erase(lane.name);
  }
  // Threads that have ended are joined outside the lock: nothing they still
  // do takes it.
  for (auto& t : done) t.join();
  return posted;
}

void LanePool::run(const std::string& lane, const std::string& group, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;  // what it holds goes before the next one starts
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    // Taking the next task keeps this thread's place in the lane, group and total counts, so none
    // of them change here.
    if (!it->second.queue.empty()) {
      task = std::move(it->second.queue.front());
      it->second.queue.pop_front();
      continue;
    }
    if (--it->second.running == 0) lanes_.erase(it);
    if (!group.empty()) {
      if (auto g = groups_.find(group); g != groups_.end() && --g->second == 0) groups_.erase(g);
    }
    --busy_;
    finished_.push_back(std::this_thread::get_id());
    idle_.notify_all();
    return;
  }
}

bool LanePool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return busy_ == 0; });
}

}  // namespace tr::ipc
