// The crew that shares a batch's cipher work between the calling thread and
// helpers.
#include "work_crew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tr::link {
namespace {

// Every item of every batch runs exactly once and the batch is complete when
// run() returns, whatever the batch size and however the items fall between
// the caller and the helpers; two callers at once both finish theirs.
TEST(WorkCrew, RunsEveryItemOnceBeforeReturning) {
  for (std::size_t helpers : {0, 1, 3}) {
    WorkCrew crew(helpers, "test-crew");
    EXPECT_EQ(crew.helpers(), helpers);
    auto run_batches = [&crew](std::size_t seed) {
      for (std::size_t round = 0; round < 300; ++round) {
        const std::size_t n = (round * 7 + seed) % 150;
        std::vector<std::atomic<int>> hits(n);
        auto each = [&hits](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); };
        crew.run(n, each);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i << " of " << n;
      }
    };
    std::thread other([&] { run_batches(3); });
    run_batches(0);
    other.join();
  }
}

// A crew made and dropped at once, before its helpers have started, stops.
TEST(WorkCrew, StopsEvenBeforeItsHelpersStart) {
  for (int i = 0; i < 50; ++i) WorkCrew crew(2, "test-crew");
}

}  // namespace
}  // namespace tr::link
