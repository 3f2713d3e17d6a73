#include "work_crew.hpp"

#include <algorithm>

#include "tr/base/thread.hpp"
#include "tr/link/link_testing.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tr::link {

namespace {

// About 50-100 us of polling after a batch or a wake(): long enough to
// bridge a wake() and its batch and the batches of a busy link, short enough
// not to matter to an idle one.
constexpr int kHelperSpins = 400;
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
  wake();
  for (auto& t : threads_) t.join();
}

void WorkCrew::wake() {
  signal_.fetch_add(1, std::memory_order_acq_rel);
  signal_.notify_all();
}

void WorkCrew::helper_main() {
  // A helper does the work of the link thread or stream pump it helps, which
  // run raised: at an ordinary priority it would get a core too late to help.
  base::raise_thread_priority();
  std::uint32_t last_job = 0;
  for (;;) {
    // Awake: take part in each job posted meanwhile.
    for (int i = 0; i < kHelperSpins; ++i) {
      if (stop_.load(std::memory_order_acquire)) return;
      const auto job = static_cast<std::uint32_t>(cursor_.load(std::memory_order_acquire) >> 32);
      if (job != last_job) {
        work(job);
        last_job = job;
        i = 0;
        continue;
      }
      pause();
    }
    // Asleep until the next job or wake(). A job posted after the signal was
    // read raises it again; one posted before shows in the cursor.
    const std::uint32_t signal = signal_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    if (static_cast<std::uint32_t>(cursor_.load(std::memory_order_acquire) >> 32) != last_job) continue;
    signal_.wait(signal, std::memory_order_acquire);
  }
}

std::size_t WorkCrew::work(std::uint32_t job) {
  std::size_t ran = 0;
  for (;;) {
    std::uint64_t c = cursor_.load(std::memory_order_acquire);
    if (static_cast<std::uint32_t>(c >> 32) != job) return ran;
    // Read before the claim: a claim that succeeds proves the job was still
    // open, so these are its own (the caller changes them only between jobs).
    // The size carries its job: between two jobs the cursor still shows the
    // finished one, at its end, while the caller already sets up the next,
    // and a larger next size would let a claim past the old end succeed,
    // running the next job's items early and twice and leaving its count
    // of finished items off, so that its caller waited for ever.
    const std::uint64_t sized = size_.load(std::memory_order_acquire);
    if (static_cast<std::uint32_t>(sized >> 32) != job) return ran;
    const std::size_t n = static_cast<std::uint32_t>(sized);
    const Fn fn = fn_.load(std::memory_order_acquire);
    void* context = context_.load(std::memory_order_acquire);
    const std::size_t from = static_cast<std::uint32_t>(c);
    if (from >= n) return ran;
    const std::size_t to = std::min(n, from + kChunk);
    if (!cursor_.compare_exchange_weak(c, (std::uint64_t{job} << 32) | to, std::memory_order_acq_rel)) continue;
    for (std::size_t i = from; i < to; ++i) fn(context, i);
    ran += to - from;
    if (done_.fetch_add(to - from, std::memory_order_acq_rel) + (to - from) == n) done_.notify_all();
  }
}

void WorkCrew::wake_if_useful() {
  if (!threads_.empty() && !dormant_.load(std::memory_order_relaxed)) wake();
}

void WorkCrew::run(std::size_t n, Fn fn, void* context) {
  std::unique_lock lock(run_mutex_, std::defer_lock);
  if (n < kMinShared || threads_.empty() || n > UINT32_MAX || !lock.try_lock()) {
    for (std::size_t i = 0; i < n; ++i) fn(context, i);
    return;
  }
  if (dormant_jobs_ > 0) {
    if (--dormant_jobs_ == 0) dormant_.store(false, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) fn(context, i);
    return;
  }
  // 0 means no job yet.
  if (++job_ == 0) ++job_;
  const std::uint32_t job = job_;
  done_.store(0, std::memory_order_relaxed);
  fn_.store(fn, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  size_.store((std::uint64_t{job} << 32) | n, std::memory_order_relaxed);
  cursor_.store(std::uint64_t{job} << 32, std::memory_order_release);
  wake();
  const std::size_t own = work(job);
  // Only chunks a helper has already claimed can be left.
  for (int i = 0; i < kCallerSpins && done_.load(std::memory_order_acquire) != n; ++i) pause();
  for (std::uint64_t d = done_.load(std::memory_order_acquire); d != n; d = done_.load(std::memory_order_acquire))
    done_.wait(d, std::memory_order_acquire);

  // Helpers that do not get a core when a batch comes (a busy machine) only
  // cost the caller: after a round of jobs in which they took too small a
  // share, the caller runs alone for a while, then tries them again.
  round_items_ += n;
  round_helped_ += n - own;
  if (++round_jobs_ == kRoundJobs) {
    if (round_helped_ * kWorthwhileShare < round_items_) {
      dormant_jobs_ = kDormantJobs;
      dormant_.store(true, std::memory_order_relaxed);
    }
    round_jobs_ = 0;
    round_items_ = 0;
    round_helped_ = 0;
  }
}

namespace {
std::atomic<std::size_t> g_link_crypto_helpers{kLinkCryptoHelpers};
}  // namespace

void set_link_crypto_helpers(std::size_t helpers) { g_link_crypto_helpers.store(helpers, std::memory_order_relaxed); }

std::shared_ptr<WorkCrew> make_link_crew(const std::string& name) {
  const std::size_t helpers = g_link_crypto_helpers.load(std::memory_order_relaxed);
  if (helpers == 0) return nullptr;
  return std::make_shared<WorkCrew>(helpers, name);
}

}  // namespace tr::link
