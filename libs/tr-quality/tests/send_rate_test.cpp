/*
 * Checks the send rate controller one update at a time, with times, loss figures and detector
 * verdicts chosen by the test instead of coming from a link. Most cases plant a measured receive
 * rate or a detector state directly in the controller, run updates without samples, and compare
 * the target rate and the internal fields with values worked out by hand. The first update only
 * sets the clocks, so growth and loss intervals are timed from it. The later tests walk the loss
 * check through its stages: a cut, a judgement of the cut, and a judgement of the restored rate.
 */
#include "tr/quality/send_rate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tr::quality {
namespace {

constexpr std::uint64_t kMs = 1000;

// A controller whose receive-rate window measures exactly `rate` bit/s and
// keeps doing so across updates without samples.
SendRateController with_measured_rate(double target, double rate) {
  SendRateController c(static_cast<std::uint64_t>(target), 20'000'000);
  // One entry: end time, a span of 100 ms, and the bytes received in it. For 1 Mbit/s that is
  // 12,500 bytes; a rate that is not a multiple of 80 would be cut to a whole byte count.
  c.rate_window.push_back({1'000'000, 100'000, static_cast<std::uint64_t>(rate / 8 / 10)});
  return c;
}

// Passes no samples, so no arrivals disturb the planted receive rate, and a detector state set by
// the test is the one the update acts on.
void update(SendRateController& c, std::uint64_t now_us, std::uint64_t lost = 0, std::uint64_t expected = 0) {
  send_rate_update(c, now_us, {}, lost, expected);
}

TEST(SendRateController, StartsAtTheStartRateWithinBounds) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t max;
    double target;
    std::uint64_t max_rate;
  };
  const std::vector<Case> cases = {
      {"start rate kept", 8'000'000, 8'000'000, 8'000'000, 8'000'000},
      {"start rate raised to the minimum", 100'000, 8'000'000, 500'000, 8'000'000},
      {"maximum never below the minimum", 100'000, 1000, 500'000, 500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRateController ctl(c.start, c.max);
    EXPECT_EQ(ctl.target_rate, c.target);
    EXPECT_EQ(ctl.max_rate, c.max_rate);
    EXPECT_EQ(ctl.min_rate, 500'000u);
    EXPECT_EQ(ctl.loss_mode, LossMode::Steady);
    EXPECT_EQ(ctl.dispersion, 1.0);
    update(ctl, 0);
    EXPECT_GE(ctl.target_rate, 500'000.0);
    EXPECT_LE(ctl.target_rate, static_cast<double>(c.max_rate));
  }
}

TEST(SendRateController, ReceiveRateWindowTakesBatchesOfSpreadArrivals) {
  struct Case {
    const char* name;
    std::vector<FeedbackSample> batch;
    std::vector<ReceiveRateSample> window;
  };
  // Bytes are divided by the time since the first arrival, so the packet that opens the span is
  // left out: 200 + 300 bytes over 4,000 us. When two share the earliest arrival only one is left
  // out, hence 999 + 200 + 300 = 1,499 in the last case.
  const std::vector<Case> cases = {
      {"one sample adds nothing", {{0, 5000, 1200}}, {}},
      {"same arrival time adds nothing", {{0, 5000, 1200}, {1, 5000, 1200}}, {}},
      {"bytes exclude the first arrival", {{0, 5000, 100}, {10, 7000, 200}, {20, 9000, 300}}, {{9000, 4000, 500}}},
      {"first arrival found by time, not batch order",
       {{0, 7000, 200}, {10, 5000, 100}, {20, 5000, 999}, {30, 9000, 300}},
       {{9000, 4000, 1499}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRateController ctl(1'000'000, 8'000'000);
    send_rate_update(ctl, 0, c.batch, 0, 0);
    EXPECT_EQ(std::vector<ReceiveRateSample>(ctl.rate_window.begin(), ctl.rate_window.end()), c.window);
  }
}

TEST(SendRateController, ReceiveRateWindowKeepsHalfASecond) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> batch_ends_us;
    std::vector<std::uint64_t> kept_us;
  };
  // The age limit is inclusive and yields to the rule that two entries remain: in the last case
  // 1,200,000 stays although it is 1.8 s older than the newest.
  const std::vector<Case> cases = {
      {"two entries are kept whatever their age", {1'000'000, 9'000'000}, {1'000'000, 9'000'000}},
      {"500000 us apart stays", {1'000'000, 1'200'000, 1'500'000}, {1'000'000, 1'200'000, 1'500'000}},
      {"500001 us apart drops the oldest", {1'000'000, 1'200'000, 1'500'001}, {1'200'000, 1'500'001}},
      {"drops until two remain", {1'000'000, 1'100'000, 1'200'000, 3'000'000}, {1'200'000, 3'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRateController ctl(1'000'000, 8'000'000);
    for (std::uint64_t end : c.batch_ends_us) {
      // Two samples 1 ms apart are the least that yields an entry, and its time is the later
      // arrival, `end`.
      const std::vector<FeedbackSample> b = {{end - 1000, end - 1000, 10}, {end, end, 10}};
      send_rate_update(ctl, end, b, 0, 0);
    }
    std::vector<std::uint64_t> kept;
    for (const auto& e : ctl.rate_window) kept.push_back(e.time_us);
    EXPECT_EQ(kept, c.kept_us);
  }
}

TEST(SendRateController, OveruseBacksOffToTheMeasuredRate) {
  SendRateController ctl = with_measured_rate(2'000'000, 1'000'000);
  update(ctl, 0);
  ASSERT_EQ(ctl.target_rate, 2'000'000) << "first update has no interval to grow over";
  ctl.trendline.state = BandwidthUsage::Overusing;
  // A planted point, so that the empty history checked below proves a reset.
  ctl.trendline.history.push_back({0, 1});
  // Overuse sets the target to 0.85 of the measured rate, not of the old target: 0.85 * 1,000,000
  // = 850,000.
  update(ctl, 0);
  EXPECT_DOUBLE_EQ(ctl.target_rate, 850'000);
  EXPECT_EQ(ctl.last_decrease_rate, 850'000);
  EXPECT_EQ(ctl.decreases, 1u);
  EXPECT_EQ(ctl.trendline.state, BandwidthUsage::Normal);
  EXPECT_TRUE(ctl.trendline.history.empty()) << "the detector's fit is reset";

  update(ctl, 500 * kMs);
  // Half a second adds 24,000 bit/s and gives 874,000; growth by 8 % a second would give about
  // 883,300, so the two kinds of increase can be told apart.
  EXPECT_DOUBLE_EQ(ctl.target_rate, 850'000 + 0.5 * 48'000) << "additive increase near the last decrease";
}

TEST(SendRateController, OveruseWithoutMeasuredRateOnlyResetsTheDetector) {
  SendRateController ctl(2'000'000, 8'000'000);
  ctl.trendline.state = BandwidthUsage::Overusing;
  update(ctl, 0);
  EXPECT_EQ(ctl.target_rate, 2'000'000);
  EXPECT_EQ(ctl.decreases, 0u);
  EXPECT_EQ(ctl.trendline.state, BandwidthUsage::Normal);
}

TEST(SendRateController, OveruseAboveTheTargetLowersNothing) {
  // The backoff would land on 850,000, above the 600,000 target. It must not raise the rate, nor
  // be recorded as a decrease.
  SendRateController ctl = with_measured_rate(600'000, 1'000'000);
  ctl.trendline.state = BandwidthUsage::Overusing;
  update(ctl, 0);
  EXPECT_EQ(ctl.target_rate, 600'000);
  EXPECT_EQ(ctl.decreases, 0u);
  EXPECT_FALSE(ctl.last_decrease_rate.has_value());
}

TEST(SendRateController, IncreaseFollowsTheVerdictAndTheInterval) {
  struct Case {
    const char* name;
    double measured;  // 0: none
    BandwidthUsage state;
    std::uint64_t interval_us;
    double target;
  };
  // For 700,000 measured the cap is 2,050,000, below the 2,160,000 that a second of growth would
  // reach. For 200,000 it is 1,300,000, already under the target, so the target just stays.
  const std::vector<Case> cases = {
      {"one second multiplies by 1.08", 0, BandwidthUsage::Normal, 1'000'000, 2'000'000 * 1.08},
      {"longer gaps count as one second", 0, BandwidthUsage::Normal, 5'000'000, 2'000'000 * 1.08},
      {"half a second", 0, BandwidthUsage::Normal, 500'000, 2'000'000 * std::pow(1.08, 0.5)},
      {"underuse holds", 0, BandwidthUsage::Underusing, 1'000'000, 2'000'000},
      {"a rise stops at 1.5 times the measured rate plus 1 Mbit/s", 700'000, BandwidthUsage::Normal, 1'000'000,
       1.5 * 700'000 + 1'000'000},
      // A still screen sends little: the cap below the target holds it where it is.
      {"a measured rate far below the target lowers nothing", 200'000, BandwidthUsage::Normal, 1'000'000, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRateController ctl =
        c.measured > 0 ? with_measured_rate(2'000'000, c.measured) : SendRateController(2'000'000, 20'000'000);
    // Starts the clock, so that the next update sees exactly `interval_us`. The verdict is set in
    // between to apply to that interval alone.
    update(ctl, 10'000'000);
    ctl.trendline.state = c.state;
    update(ctl, 10'000'000 + c.interval_us);
    EXPECT_DOUBLE_EQ(ctl.target_rate, c.target);
  }
}

TEST(SendRateController, SmoothedLossRaisesTheIncreaseCap) {
  // Without loss the cap would be 2,500,000: the target would stay at 4,500,000.
  SendRateController ctl = with_measured_rate(4'500'000, 1'000'000);
  // With the limit of 0.6 the cap is 1,500,000 / 0.4 + 1,000,000 = 4,750,000, just under the
  // 4,860,000 of free growth. An unlimited 0.8 would put the cap at 8,500,000 and the target would
  // reach 4,860,000 instead.
  ctl.smoothed_loss = 0.8;  // counts as 0.6
  update(ctl, 0);
  update(ctl, 1'000'000);
  EXPECT_DOUBLE_EQ(ctl.target_rate, 1.5 * 1'000'000 / 0.4 + 1'000'000);
}

TEST(SendRateController, LossIsEvaluatedOverIntervalsOfEnoughPackets) {
  struct Step {
    std::uint64_t at_us;
    std::uint64_t lost;
    std::uint64_t expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<double> smoothed_loss;
  };
  // The figures are chosen so that a wrong carry-over shows. If the dropped 19 of 19 were kept,
  // the next interval would give 24 / 39 instead of 5 / 20; if losses reported with nothing
  // expected counted, the last case would give 9 / 20 instead of 2 / 20.
  const std::vector<Case> cases = {
      {"first update only starts the clock", {{0, 10, 50}}, std::nullopt},
      {"under 300 ms is not evaluated", {{0, 0, 0}, {299'999, 10, 50}}, std::nullopt},
      {"figures accumulate until 300 ms", {{0, 0, 0}, {299'999, 10, 50}, {300'000, 0, 50}}, 0.1},
      {"first update's figures count", {{0, 10, 50}, {300'000, 0, 0}}, 0.2},
      {"an interval under 20 packets is dropped", {{0, 0, 0}, {300'000, 19, 19}}, std::nullopt},
      {"the next interval starts afresh", {{0, 0, 0}, {300'000, 19, 19}, {600'000, 5, 20}}, 0.25},
      {"updates without figures add nothing", {{0, 0, 0}, {100'000, 7, 0}, {300'000, 2, 20}}, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRateController ctl(2'000'000, 8'000'000);
    for (const Step& s : c.steps) update(ctl, s.at_us, s.lost, s.expected);
    EXPECT_EQ(ctl.smoothed_loss, c.smoothed_loss);
  }
}

TEST(SendRateController, QuietLossRiseCutsTheRate) {
  // No measured rate: the quiet case. L starts at the first interval's loss.
  SendRateController ctl(2'000'000, 20'000'000);
  update(ctl, 0);
  update(ctl, 300'000, 1, 50);
  ASSERT_EQ(ctl.smoothed_loss, 0.02);
  const double before = ctl.target_rate;
  update(ctl, 600'000, 20, 50);  // p = 0.4: 0.38 above L, far above sigma
  EXPECT_DOUBLE_EQ(*ctl.smoothed_loss, 0.02 + (0.4 - 0.02) / 30);
  // Growth for the 300 ms comes first, then the cut by half the rise in loss: 1 - 0.5 * 0.38 =
  // 0.81. The baseline itself takes up only a thirtieth of the rise.
  EXPECT_DOUBLE_EQ(ctl.target_rate, before * std::pow(1.08, 0.3) * (1 - 0.5 * 0.38));
  EXPECT_EQ(ctl.decreases, 1u);
  EXPECT_EQ(ctl.loss_decreases, 1u);

  update(ctl, 900'000, 0, 50);
  EXPECT_DOUBLE_EQ(*ctl.smoothed_loss, (0.02 + 0.38 / 30) * 0.7) << "falling loss moves L by 0.3";
}

TEST(SendRateController, QuietLossWithinTheMarginCutsNothing) {
  SendRateController ctl(2'000'000, 20'000'000);
  update(ctl, 0);
  update(ctl, 300'000, 1, 50);
  update(ctl, 600'000, 5, 50);  // 0.08 above L
  EXPECT_EQ(ctl.decreases, 0u);
}

// Busy loss checks: enough packets per second and a measured rate of 1 Mbit/s.
// Intervals are 300 ms; `interval` adds one with the given loss and packets.
struct BusyLoss : ::testing::Test {
  SendRateController ctl = with_measured_rate(2'000'000, 1'000'000);
  std::uint64_t now = 0;
  // The first update starts the clock, so the interval after it is a full one and its 5 of 100
  // becomes the baseline L.
  void SetUp() override {
    update(ctl, now);
    interval(5, 100);  // L = 0.05, no decrease
  }
  // 300 ms is the shortest interval that is evaluated, so each call with at least 20 expected
  // packets completes exactly one.
  void interval(std::uint64_t lost, std::uint64_t expected) {
    now += 300'000;
    update(ctl, now, lost, expected);
  }
  // Usable once per controller, since it expects the event count to be 1. A failed ASSERT leaves
  // only this function; the calling test runs on.
  void loss_event() {
    interval(80, 400);  // p = 0.2: 0.15 above L and above sigma
    ASSERT_EQ(ctl.loss_events, 1u);
  }
};

TEST_F(BusyLoss, FirstIntervalSetsTheBaselineOnly) {
  EXPECT_EQ(ctl.smoothed_loss, 0.05);
  EXPECT_EQ(ctl.decreases, 0u);
  EXPECT_EQ(ctl.loss_mode, LossMode::Steady);
}

TEST_F(BusyLoss, SignificantRiseIsALossEvent) {
  const double increased = ctl.target_rate * std::pow(1.08, 0.3);
  loss_event();
  EXPECT_EQ(ctl.loss_mode, LossMode::CheckingDecrease);
  // The rate saved for a later restore already includes the growth of the interval that raised the
  // event.
  EXPECT_DOUBLE_EQ(ctl.check.rate_before, increased);
  EXPECT_EQ(ctl.check.event_loss, 0.2);
  EXPECT_DOUBLE_EQ(ctl.check.event_packet_rate, 400 / 0.3);
  EXPECT_EQ(ctl.check.skip_intervals, 2);
  // The lower of 0.7 times the grown rate, about 1,466,000, and 0.85 times the measured rate,
  // 850,000, which wins here.
  EXPECT_DOUBLE_EQ(ctl.target_rate, std::min(0.7 * increased, 850'000.0));
  EXPECT_EQ(ctl.smoothed_loss, 0.05) << "a loss event leaves L alone";
  EXPECT_EQ(ctl.decreases, 0u) << "the event's own decrease is not counted";
}

TEST_F(BusyLoss, FallingLossMovesTheBaselineDown) {
  interval(0, 100);
  EXPECT_DOUBLE_EQ(*ctl.smoothed_loss, 0.05 * 0.7);
  EXPECT_EQ(ctl.loss_events, 0u);
}

TEST_F(BusyLoss, JudgementOfTheLossDecrease) {
  struct Case {
    const char* name;
    std::uint64_t lost;
    std::uint64_t expected;
    LossMode mode;
    std::optional<double> smoothed_loss;
  };
  // The event saw a loss of 0.2 at 400 packets per interval. With 80 of 400 the sending never
  // slowed, so the cut proves nothing and L stays; 20 of 100 keeps the same loss at a quarter of
  // the packets, so the loss does not depend on the rate and becomes L; 1 of 100 shows that the
  // cut helped.
  const std::vector<Case> cases = {
      {"packet rate did not fall: rate restored", 80, 400, LossMode::Steady, 0.05},
      {"loss did not fall: rate restored, L raised", 20, 100, LossMode::Steady, 0.2},
      {"loss fell with the rate: restored rate probed", 1, 100, LossMode::CheckingRestore, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once per test, not per case, so the controller and clock are rebuilt
    // here and the steps of `SetUp` repeated.
    ctl = with_measured_rate(2'000'000, 1'000'000);
    now = 0;
    update(ctl, now);
    interval(5, 100);
    loss_event();
    const double rate_before = ctl.check.rate_before;
    interval(c.lost, c.expected);
    interval(c.lost, c.expected);
    EXPECT_EQ(ctl.loss_mode, LossMode::CheckingDecrease) << "two intervals skipped";
    EXPECT_EQ(ctl.check.counted_intervals, 0);
    interval(c.lost, c.expected);
    EXPECT_EQ(ctl.check.counted_intervals, 1);
    // Computed ahead because the last interval first grows the rate and then judges, all in one
    // update.
    const double before_judgement = ctl.target_rate * std::pow(1.08, 0.3);
    interval(c.lost, c.expected);
    EXPECT_EQ(ctl.loss_mode, c.mode);
    EXPECT_EQ(ctl.smoothed_loss, c.smoothed_loss);
    EXPECT_DOUBLE_EQ(ctl.target_rate, std::max(before_judgement, rate_before));
    if (c.mode == LossMode::CheckingRestore) {
      // The reduced rate is kept as the fallback in case the restored one brings the loss back.
      EXPECT_DOUBLE_EQ(ctl.check.probe_rate, before_judgement);
      EXPECT_EQ(ctl.check.probe_loss, 0.01);
      EXPECT_EQ(ctl.check.skip_intervals, 1);
    }
  }
}

TEST_F(BusyLoss, OveruseDuringTheCheckKeepsTheCutAndTheBaseline) {
  // The same loss that would restore the rate and raise L when it looks like
  // the path's own, if the delays showed a queue meanwhile.
  loss_event();
  const double rate_before = ctl.check.rate_before;
  // Set by hand, as updates without samples give the detector no delays to judge. The four
  // intervals below are the two skipped and the two counted ones.
  ctl.check.overused = true;
  for (int i = 0; i < 4; ++i) interval(20, 100);
  EXPECT_EQ(ctl.loss_mode, LossMode::Steady);
  EXPECT_EQ(ctl.smoothed_loss, 0.05) << "congestion loss is not the path's loss";
  EXPECT_LT(ctl.target_rate, rate_before) << "the cut stays";
}

TEST_F(BusyLoss, JudgementOfTheRestoredRate) {
  struct Case {
    const char* name;
    std::uint64_t lost;  // of 100 in each checked interval
    bool reverted;
  };
  const std::vector<Case> cases = {
      {"loss came back: probe rate restored", 20, true},
      {"loss stayed low: probe confirmed", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl = with_measured_rate(2'000'000, 1'000'000);
    now = 0;
    update(ctl, now);
    interval(5, 100);
    loss_event();
    // Two skipped and two counted intervals of 0.01 loss end the first check with the rate
    // restored, which starts the second one.
    for (int i = 0; i < 4; ++i) interval(1, 100);
    ASSERT_EQ(ctl.loss_mode, LossMode::CheckingRestore);
    const double probe_rate = ctl.check.probe_rate;
    interval(c.lost, 100);  // skipped
    interval(c.lost, 100);
    EXPECT_EQ(ctl.loss_mode, LossMode::CheckingRestore);
    interval(c.lost, 100);
    EXPECT_EQ(ctl.loss_mode, LossMode::Steady);
    if (c.reverted) {
      // The fallback is exact, with no growth on top, and counts as a loss decrease. L becomes
      // 0.01, the loss seen at that rate, not the 0.2 that came back.
      EXPECT_EQ(ctl.target_rate, probe_rate);
      EXPECT_EQ(ctl.last_decrease_rate, probe_rate);
      EXPECT_EQ(ctl.smoothed_loss, 0.01);
      EXPECT_EQ(ctl.decreases, 1u);
      EXPECT_EQ(ctl.loss_decreases, 1u);
      EXPECT_EQ(ctl.probe_confirmations, 0u);
    } else {
      EXPECT_EQ(ctl.decreases, 0u);
      EXPECT_EQ(ctl.probe_confirmations, 1u);
    }
  }
}

TEST(SendRateController, TargetStaysWithinBoundsWhateverTheInput) {
  // A measured 100 Mbit/s keeps the increase cap out of the way, so only the maximum can stop the
  // growth, after about 12 s.
  SendRateController ctl = with_measured_rate(8'000'000, 100'000'000);
  for (std::uint64_t i = 1; i <= 40; ++i) update(ctl, i * 1'000'000);
  EXPECT_EQ(ctl.target_rate, 20'000'000) << "growth stops at the maximum";

  SendRateController low = with_measured_rate(600'000, 10'000);
  for (std::uint64_t i = 1; i <= 10; ++i) {
    // Set again on each pass because an update returns the detector to Normal. The backoff aims at
    // 0.85 * 10,000 = 8,500 bit/s, far below the minimum, and 90 % loss pushes the same way.
    low.trendline.state = BandwidthUsage::Overusing;
    update(low, i * 300'000, 90, 100);
    EXPECT_GE(low.target_rate, 500'000);
  }
}

}  // namespace
}  // namespace tr::quality
