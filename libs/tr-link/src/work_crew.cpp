#include "work_crew.hpp"

#include <algorithm>

#include "tr/base/thread.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tr::link {

namespace {

// About 20-40 us of polling: longer than the gap between the batches of a
// busy link, short enough not to matter to an idle one.
constexpr int kHelperSpins = 4000;
// The caller waits for claimed chunks (a few microseconds of work) by
// polling before it sleeps.
constexpr int kCallerSpins = 5000;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkCrew::WorkCrew(std::size_t helpers, const std::string& name) {
  for (std::size_t i = 0; i < helpers; ++i) {
    auto t = base::spawn_named(name, [this] { helper_main(); });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
}

WorkCrew::~WorkCrew() {
  stop_.store(true, std::memory_order_release);
  posted_.fetch_add(1, std::memory_order_acq_rel);
  posted_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkCrew::helper_main() {
  // From the crew's first value, not the current one: a job or the stop
  // posted before this thread got going still wakes it.
  std::uint32_t seen = 0;
  for (;;) {
    for (int i = 0; i < kHelperSpins && posted_.load(std::memory_order_acquire) == seen; ++i) pause();
    posted_.wait(seen, std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    seen = posted_.load(std::memory_order_acquire);
    work(seen);
  }
}

void WorkCrew::work(std::uint32_t job) {
  for (;;) {
    std::uint64_t c = cursor_.load(std::memory_order_acquire);
    if (static_cast<std::uint32_t>(c >> 32) != job) return;
    // Read before the claim: a claim that succeeds proves the job was still
    // open, so these are its own (the caller changes them only between jobs).
    const std::size_t n = size_.load(std::memory_order_acquire);
    const Fn fn = fn_.load(std::memory_order_acquire);
    void* context = context_.load(std::memory_order_acquire);
    const std::size_t from = static_cast<std::uint32_t>(c);
    if (from >= n) return;
    const std::size_t to = std::min(n, from + kChunk);
    if (!cursor_.compare_exchange_weak(c, (std::uint64_t{job} << 32) | to, std::memory_order_acq_rel))
      continue;
    for (std::size_t i = from; i < to; ++i) fn(context, i);
    if (done_.fetch_add(to - from, std::memory_order_acq_rel) + (to - from) == n) done_.notify_all();
  }
}

void WorkCrew::run(std::size_t n, Fn fn, void* context) {
  std::unique_lock lock(run_mutex_, std::defer_lock);
  if (n < kMinShared || threads_.empty() || n > UINT32_MAX || !lock.try_lock()) {
    for (std::size_t i = 0; i < n; ++i) fn(context, i);
    return;
  }
  // 0 means no job yet.
  if (++job_ == 0) ++job_;
  const std::uint32_t job = job_;
  done_.store(0, std::memory_order_relaxed);
  fn_.store(fn, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  size_.store(n, std::memory_order_relaxed);
  cursor_.store(std::uint64_t{job} << 32, std::memory_order_release);
  posted_.store(job, std::memory_order_release);
  posted_.notify_all();
  work(job);
  // Only chunks a helper has already claimed can be left.
  for (int i = 0; i < kCallerSpins && done_.load(std::memory_order_acquire) != n; ++i) pause();
  for (std::uint64_t d = done_.load(std::memory_order_acquire); d != n; d = done_.load(std::memory_order_acquire))
    done_.wait(d, std::memory_order_acquire);
}

}  // namespace tr::link
