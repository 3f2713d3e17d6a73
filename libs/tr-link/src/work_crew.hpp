#pragma once
// A caller and a few helper threads sharing the independent items of one
// batch: sealing or opening the datagrams of a batch, where the work of a
// link's busiest thread is mostly the cipher. Items are claimed a few at a
// time from a shared cursor, so a helper that wakes late only takes less of
// the batch, and the caller never waits for a helper to start: it waits only
// for the items a helper has already claimed.
//
// Helpers spin a little after each batch before they sleep, so that batches
// arriving back to back find them awake; an idle crew sleeps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tr::link {

// Helper threads that share the cipher work of a received batch with the
// link (or mesh) thread, and of a sent batch with the sending thread.
inline constexpr std::size_t kLinkCryptoHelpers = 1;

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
    run(n, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }, &f);
  }

  std::size_t helpers() const { return threads_.size(); }

  // Items a helper claims at a time, and the fewest a batch must have to be
  // shared.
  static constexpr std::size_t kChunk = 4;
  static constexpr std::size_t kMinShared = 2 * kChunk;

 private:
  void helper_main();
  // Claims and runs chunks of job `job` until none is left.
  void work(std::uint32_t job);

  std::mutex run_mutex_;           // one caller at a time
  std::uint32_t job_ = 0;          // under run_mutex_
  std::atomic<std::uint64_t> cursor_{0};  // job << 32 | next unclaimed index
  std::atomic<std::uint64_t> done_{0};    // items of the current job finished
  std::atomic<std::uint32_t> posted_{0};  // the latest job (0: none yet); helpers wait on it
  std::atomic<Fn> fn_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tr::link
