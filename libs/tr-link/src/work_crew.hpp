#pragma once
// A caller and a few helper threads sharing the independent items of one
// batch: sealing or opening the datagrams of a batch, where the work of a
// link's busiest thread is mostly the cipher. Items are claimed a few at a
// time from a shared cursor, so a helper that wakes late only takes less of
// the batch, and the caller never waits for a helper to start: it waits only
// for the items a helper has already claimed.
//
// Helpers spin a little after each batch (or a wake) before they sleep, so
// that batches arriving back to back find them awake; an idle crew sleeps. A
// caller that knows a batch is coming (a receive is returning datagrams, a
// batch is being numbered) calls wake_if_useful() first, so that the helpers'
// wake-up overlaps that work instead of the batch.
//
// On a machine whose cores are all busy a woken helper gets a core late, and
// the caller pays for waking it and for its cache traffic without the help:
// the crew watches the helpers' share and, while it is small, runs batches on
// the caller alone, trying the helpers again now and then.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tr/link/link_testing.hpp"

namespace tr::link {

class WorkCrew {
 public:
  // Starts `helpers` threads named `name`; a crew whose threads could not
  // be started runs every batch on its caller.
  WorkCrew(std::size_t helpers, const std::string& name);
  WorkCrew(const WorkCrew&) = delete;
  WorkCrew& operator=(const WorkCrew&) = delete;
  // Stops and joins the helpers.
  ~WorkCrew();

  using Fn = void (*)(void* context, std::size_t index);
  // Calls fn(context, i) exactly once for every i in [0, n), on this thread
  // and on helpers, and returns when every call has returned. A small batch,
  // or one that comes while another caller has the crew, runs on this thread
  // alone.
  void run(std::size_t n, Fn fn, void* context);
  template <class F>
  void run(std::size_t n, F& f) {
    run(
        n, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }, &f);
  }

  // Gets sleeping helpers going: a batch will follow shortly. Nothing while
  // the crew runs its batches alone (see run()).
  void wake_if_useful();

  std::size_t helpers() const { return threads_.size(); }

  // Items a helper claims at a time, and the fewest a batch must have to be
  // shared.
  static constexpr std::size_t kChunk = 2;
  static constexpr std::size_t kMinShared = 4 * kChunk;
  // Jobs over which the helpers' share is judged, the share (one in this
  // many items) below which they are not worth waking, and the jobs then
  // run without them.
  static constexpr std::size_t kRoundJobs = 32;
  static constexpr std::size_t kWorthwhileShare = 5;
  static constexpr std::size_t kDormantJobs = 512;

 private:
  void helper_main();
  void wake();
  // Claims and runs chunks of job `job` until none is left; returns the
  // items this thread ran.
  std::size_t work(std::uint32_t job);

  std::mutex run_mutex_;                  // one caller at a time
  std::uint32_t job_ = 0;                 // under run_mutex_
  std::size_t round_jobs_ = 0;            // under run_mutex_
  std::size_t round_items_ = 0;           // under run_mutex_
  std::size_t round_helped_ = 0;          // under run_mutex_
  std::size_t dormant_jobs_ = 0;          // under run_mutex_
  std::atomic<bool> dormant_{false};      // dormant_jobs_ > 0, for wake_if_useful()
  std::atomic<std::uint64_t> cursor_{0};  // job << 32 | next unclaimed index
  std::atomic<std::uint64_t> done_{0};    // items of the current job finished
  std::atomic<std::uint32_t> signal_{0};  // raised for each job and wake(); helpers sleep on it
  std::atomic<Fn> fn_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<std::uint64_t> size_{0};  // job << 32 | its item count
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Helper threads that share the cipher work of a received batch with the
// link (or mesh) thread, and of a sent batch with the sending thread.
inline constexpr std::size_t kLinkCryptoHelpers = kLinkCryptoHelpersDefault;

// A crew for a new link's sealing or opening, with the helpers links get
// (kLinkCryptoHelpers unless a test or benchmark changed it); none without
// helpers.
std::shared_ptr<WorkCrew> make_link_crew(const std::string& name);

}  // namespace tr::link
