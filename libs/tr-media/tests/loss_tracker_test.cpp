/*
 * Feeds hand-worked loss reports and frame repair counts into the loss averages and compares the
 * results with exact figures. A tracker holds the fast averages and a separate SlowAverages holds
 * the slow ones; one loss_update call moves both.
 */
#include "tr/media/loss_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr::media {
namespace {

TEST(LossTrackerTest, ReportsMoveTheAverages) {
  struct Case {
    std::string name;
    double loss_before, burst_before, slow_before;
    std::uint64_t lost, expected, bursts;
    double loss_after, burst_after, slow_after;
  };
  // First row: 3 of 100 lost is 0.03, and a weight of 0.2 gives 0.006. The burst sample is 3 / 2 =
  // 1.5, so a weight of 0.1 moves 1.0 to 1.05. The slow weight grows with the report, 0.003125 for
  // 10 expected and 0.03125 for 100, but stops at 0.2 for 1000.
  const std::vector<Case> cases = {
      {"rising loss weighs twice", 0, 1.0, 0, 3, 100, 2, 0.006, 1.05, 0.0009375},
      {"falling loss weighs once", 0.5, 1.0, 0, 0, 100, 0, 0.45, 1.0, 0},
      {"no bursts leave the burst length", 0, 2.0, 0, 0, 10, 0, 0, 2.0, 0},
      {"short runs count as one", 0, 1.0, 0, 1, 10, 2, 0.02, 1.0, 0.1 * 0.003125},
      {"big reports cap the slow weight", 0, 1.0, 0, 100, 1000, 1, 0.02, 10.9, 0.1 * 0.2},
  };
  for (const auto& c : cases) {
    LossTracker t;
    t.loss = c.loss_before;
    t.burst = c.burst_before;
    SlowAverages avg;
    avg.loss = c.slow_before;
    loss_update(t, avg, c.lost, c.expected, c.bursts);
    EXPECT_NEAR(t.loss, c.loss_after, 1e-12) << c.name;
    EXPECT_NEAR(t.burst, c.burst_after, 1e-12) << c.name;
    EXPECT_NEAR(avg.loss, c.slow_after, 1e-12) << c.name;
  }
}

TEST(LossTrackerTest, EmptyReportChangesNothing) {
  LossTracker t;
  SlowAverages avg;
  loss_update(t, avg, 0, 0, 0);
  EXPECT_EQ(t.loss, 0);
  EXPECT_EQ(t.burst, 1.0);
  EXPECT_EQ(avg.loss, 0);
}

TEST(SlowRepairRatioTest, FirstFrameSetsItThenItMovesSlowly) {
  SlowAverages avg;
  note_frame_repair(avg, 10, 5);
  EXPECT_DOUBLE_EQ(avg.repair_ratio, 0.5);
  note_frame_repair(avg, 10, 0);
  EXPECT_DOUBLE_EQ(avg.repair_ratio, 0.996 * 0.5);
  note_frame_repair(avg, 0, 2);  // no data fragments count as one
  EXPECT_DOUBLE_EQ(avg.repair_ratio, 0.996 * 0.996 * 0.5 + 0.004 * 2);
}

}  // namespace
}  // namespace tr::media
