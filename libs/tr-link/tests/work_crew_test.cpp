// The crew that shares a batch's cipher work between the calling thread and
// helpers.
#include "work_crew.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tr/link/link_testing.hpp"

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

// A link gets its helpers by the CPUs the process may use unless a number is
// set: none on one CPU (narrowed here for this thread, which is where the
// crew is made), the set number whatever the CPUs.
TEST(WorkCrew, LinkCrewsHaveHelpersOnlyWhereCoresAreLeftForThem) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  choose_link_crypto_helpers_by_cpus();
  const bool none_by_cpus = make_link_crew("test-crew") == nullptr;
  set_link_crypto_helpers(2);
  auto fixed = make_link_crew("test-crew");
  set_link_crypto_helpers(0);
  const bool none_when_set = make_link_crew("test-crew") == nullptr;
  // As the other tests of this program have it.
  set_link_crypto_helpers(kLinkCryptoHelpersDefault);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_TRUE(none_by_cpus);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->helpers(), 2u);
  EXPECT_TRUE(none_when_set);
}

}  // namespace
}  // namespace tr::link
