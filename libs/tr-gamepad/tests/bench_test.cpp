/*
 * Checks the latency benchmark from its parts up to whole runs. The statistics and the pacing wait
 * are tested alone first. Then real runs send datagrams to a host thread, and the tests compare
 * the counters, the pad log and the JSON built from the results. The runs use real sockets and
 * clocks, so timings are checked by order or lower bound and only counts and contents are compared
 * exactly.
 */
#include "tr/gamepad/bench.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "tr/base/clock.hpp"

namespace tr::gamepad {
namespace {

// Rank is the percentage of n rounded up, counted from 1 in sorted order. For 21 values p50 is
// rank 11 (10.5 rounded up), p95 rank 20 (19.95) and p99 rank 21 (20.79). An empty input gives all
// zeros instead of indexing into nothing.
TEST(LatencyStats, NearestRank) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
    LatencyStats expected;
  };
  std::vector<std::uint64_t> thousand;
  for (std::uint64_t i = 1000; i >= 1; --i) thousand.push_back(i);
  std::vector<std::uint64_t> four_thousand;
  for (std::uint64_t i = 1; i <= 4000; ++i) four_thousand.push_back(i);
  const Case cases[] = {
      {"empty", {}, {0, 0, 0, 0, 0}},
      {"one value", {7}, {1, 7, 7, 7, 7}},
      {"three unsorted", {30, 10, 20}, {3, 20, 30, 30, 30}},
      {"21 values use the library sort",
       {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {21, 11, 20, 21, 21}},
      {"1000 descending", thousand, {1000, 500, 950, 990, 1000}},
      {"4000: the 2000th, 3800th and 3960th", four_thousand, {4000, 2000, 3800, 3960, 4000}},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_stats(c.values), c.expected) << c.name;
  EXPECT_EQ(base::dump_json(latency_stats_json({3, 20, 30, 30, 30})),
            R"({"n":3,"p50_us":20.0,"p95_us":30.0,"p99_us":30.0,"max_us":30.0})");
}

TEST(Pacing, NeverReturnsEarly) {
  for (std::uint64_t wait : {0u, 100u, 350u, 2000u}) {
    std::uint64_t deadline = base::uptime_us() + wait;
    wait_until_us(deadline);
    EXPECT_GE(base::uptime_us(), deadline) << wait;
  }
}

TEST(BenchRun, EveryMessageArrivesAndIsApplied) {
  auto log = std::make_shared<PadLog>();
  BenchOptions options;
  options.log = log;
  // 100 datagrams fit the host socket's buffer even when the host thread starts late.
  auto pad = run_bench_once(BenchKind::PadState, 100, 2'000, options);
  ASSERT_TRUE(pad) << pad.error();
  EXPECT_EQ(pad->sent, 100u);
  EXPECT_EQ(pad->received, 100u);
  EXPECT_EQ(pad->wire_bytes, 30u);
  EXPECT_EQ(pad->recv.n, 100u);
  // A message is received before it is applied, so the median to receipt cannot exceed the median
  // to application.
  EXPECT_LE(pad->recv.p50_us, pad->applied.p50_us);

  auto records = log->snapshot();
  ASSERT_EQ(records.size(), 101u) << "one attach and 100 states";
  EXPECT_EQ(records[0], (VirtualPadRecord{PadOp::Attach, 0, 1}));
  // The sender's raw lx runs from -30000 in steps of 30 through the radial dead zone.
  EXPECT_EQ(records[1].lx, -29771) << "raw -30000 rescaled";
  // Successive states differ in their buttons as well as the stick, so a skipped or repeated state
  // would show here.
  EXPECT_EQ(records[1].buttons, 0u);
  EXPECT_EQ(records[2].buttons, 1u);
  EXPECT_EQ(records[2].lx, -29739) << "raw -29970 rescaled";

  auto move = run_bench_once(BenchKind::RelativeMove, 100, 10'000);
  ASSERT_TRUE(move) << move.error();
  EXPECT_EQ(move->received, 100u);
  EXPECT_EQ(move->wire_bytes, 22u);
}

// A run at its slowest (hours) ends as soon as it is asked to stop, in the
// middle of a pause between two samples.
TEST(BenchRun, AStopEndsARunAtOnce) {
  std::stop_source stop;
  BenchOptions options;
  options.stop = stop.get_token();
  auto running = std::async(
      std::launch::async, [&] { return run_bench_once(BenchKind::PadState, kBenchMaxCount, kBenchMinRate, options); });
  // Still running after 300 ms proves the stop below cuts a live run short. If the run ignored the
  // stop, the future's destructor would block until the run ended by itself.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the run went on";
  auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kBenchStoppedText);
}

TEST(BenchRun, ResultJsonShape) {
  auto runs = run_bench(100, 10'000);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0]["kind"], "pad_state");
  EXPECT_EQ((*runs)[1]["kind"], "relative_move");
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*runs)[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "rate_hz", "sent", "received", "wire_bytes", "recv", "applied"}));
  EXPECT_EQ((*runs)[1]["rate_hz"], 10'000);
  EXPECT_EQ((*runs)[1]["received"], 100);
}

}  // namespace
}  // namespace tr::gamepad
