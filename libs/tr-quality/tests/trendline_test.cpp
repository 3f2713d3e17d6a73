#include "tr/quality/trendline.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tr::quality {
namespace {

// One sample per group: groups opened every `gap_us` at the sender, each one
// seen by the receiver `extra_us` later than the previous one relative to its
// send time (a growing or, with a negative value, draining queue).
std::vector<FeedbackSample> spaced_groups(std::size_t n, std::uint64_t start_us, std::uint64_t gap_us,
                                          std::int64_t extra_us, std::uint64_t arrival_offset_us = 50'000) {
  std::vector<FeedbackSample> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t send = start_us + i * gap_us;
    const std::int64_t queue = static_cast<std::int64_t>(i) * extra_us;
    out.push_back(
        {send, static_cast<std::uint64_t>(static_cast<std::int64_t>(send + arrival_offset_us) + queue), 1200});
  }
  return out;
}

TEST(Trendline, StartsAsCreated) {
  Trendline t;
  EXPECT_EQ(t.state, BandwidthUsage::Normal);
  EXPECT_EQ(t.threshold_ms, 12.5);
  EXPECT_EQ(t.delta_count, 0u);
  EXPECT_FALSE(t.current.has_value());
  EXPECT_TRUE(t.history.empty());
}

TEST(Trendline, GroupsSamplesSentWithinFiveMilliseconds) {
  struct Case {
    const char* name;
    std::vector<FeedbackSample> samples;
    PacketGroup current;
    std::optional<PacketGroup> previous;
  };
  const std::vector<Case> cases = {
      {"one sample opens a group", {{1000, 9000, 100}}, {1000, 1000, 9000, 100}, std::nullopt},
      {"exactly 5000 us later joins", {{1000, 9000, 100}, {6000, 8000, 50}}, {1000, 6000, 9000, 150}, std::nullopt},
      {"5001 us later opens a new group",
       {{1000, 9000, 100}, {6001, 9100, 50}},
       {6001, 6001, 9100, 50},
       PacketGroup{1000, 1000, 9000, 100}},
      {"send time before the first joins", {{1000, 9000, 100}, {500, 9500, 10}}, {1000, 1000, 9500, 110}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trendline t;
    trendline_update(t, c.samples);
    ASSERT_TRUE(t.current.has_value());
    EXPECT_EQ(*t.current, c.current);
    EXPECT_EQ(t.previous, c.previous);
  }
}

TEST(Trendline, DeltasStartWithTheSecondCompletedGroup) {
  Trendline t;
  const auto samples = spaced_groups(3, 0, 10'000, 2000);
  trendline_update(t, std::span(samples).first(2));
  EXPECT_EQ(t.delta_count, 0u) << "first completed group only becomes the previous one";
  trendline_update(t, std::span(samples).subspan(2));
  EXPECT_EQ(t.delta_count, 1u) << "the third group completes the second, the group open carries over";
  EXPECT_DOUBLE_EQ(t.accumulated_delay_ms, 2.0);
  EXPECT_DOUBLE_EQ(t.smoothed_delay_ms, (1 - 0.9) * 2.0);
  ASSERT_EQ(t.history.size(), 1u);
  EXPECT_EQ(t.history[0].first, 0.0);
  ASSERT_TRUE(t.first_arrival_ms.has_value());
  EXPECT_DOUBLE_EQ(*t.first_arrival_ms, (10'000 + 50'000 + 2000) / 1000.0);
}

TEST(Trendline, FewerThanTwentyPointsKeepTheTrendAtZero) {
  Trendline t;
  trendline_update(t, spaced_groups(21, 0, 10'000, 5000));  // 19 deltas
  EXPECT_EQ(t.delta_count, 19u);
  EXPECT_EQ(t.trend, 0.0);
  EXPECT_EQ(t.state, BandwidthUsage::Normal);
}

TEST(Trendline, SlopeOfTwentyPoints) {
  // A steady delay growth of 2 ms per 10 ms group: accumulated delay grows
  // linearly, the smoothed delay lags it and its slope tends towards 0.2.
  Trendline t;
  trendline_update(t, spaced_groups(22, 0, 10'000, 2000));
  EXPECT_EQ(t.delta_count, 20u);
  ASSERT_EQ(t.history.size(), 20u);
  EXPECT_GT(t.trend, 0.1);
  EXPECT_LT(t.trend, 0.2);
}

TEST(Trendline, VerdictFollowsTheDelayTrend) {
  struct Case {
    const char* name;
    std::int64_t extra_us;
    std::size_t groups;
    BandwidthUsage state;
  };
  const std::vector<Case> cases = {
      {"flat delay", 0, 80, BandwidthUsage::Normal},
      {"growing delay", 3000, 80, BandwidthUsage::Overusing},
      {"shrinking delay", -3000, 80, BandwidthUsage::Underusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trendline t;
    // The shrinking case starts from a deep queue so that it can drain.
    const std::uint64_t offset = c.extra_us < 0 ? 1'000'000 : 50'000;
    trendline_update(t, spaced_groups(c.groups, 0, 10'000, c.extra_us, offset));
    EXPECT_EQ(t.state, c.state);
  }
}

// Feeds one sample per call. Each call completes the group opened by the
// previous call, so the completed group's spacing is the previous call's.
struct DetectionFixture {
  Trendline t;
  std::uint64_t send = 0;
  std::uint64_t arrival = 1'000'000;
  void group(std::uint64_t send_gap_us, std::uint64_t arrival_gap_us) {
    send += send_gap_us;
    arrival += arrival_gap_us;
    const FeedbackSample s{send, arrival, 100};
    trendline_update(t, std::span(&s, 1));
  }
  // 21 samples of a queue growing 8 ms per group: 19 deltas, trend still 0.
  void warm_up() {
    for (int i = 0; i < 21; ++i) group(10'000, 18'000);
    ASSERT_EQ(t.delta_count, 19u);
    ASSERT_EQ(t.trend, 0.0);
  }
};

TEST(Trendline, OveruseNeedsTwoGroupsOverTenMillisecondsWithRisingTrend) {
  struct Case {
    const char* name;
    std::uint64_t send_gap_us;  // spacing of the second group of the run
    std::uint64_t arrival_gap_us;
    BandwidthUsage state;
  };
  const std::vector<Case> cases = {
      {"run spanning more than 10 ms", 6000, 10'001, BandwidthUsage::Overusing},
      {"run spanning exactly 10 ms", 6000, 10'000, BandwidthUsage::Normal},
      {"trend fell at the deciding group", 400'000, 10'500, BandwidthUsage::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectionFixture f;
    f.warm_up();
    f.group(c.send_gap_us, c.arrival_gap_us);  // completes the 20th delta: first fit
    EXPECT_GT(f.t.trend, 0.0);
    EXPECT_TRUE(f.t.overuse_start_us.has_value()) << "first group above the threshold starts the run";
    EXPECT_EQ(f.t.overuse_counter, 1u);
    EXPECT_EQ(f.t.state, BandwidthUsage::Normal) << "a single group never overuses";
    const double first_trend = f.t.trend;
    f.group(10'000, 18'000);  // completes the group of the previous call: the deciding one
    EXPECT_EQ(f.t.state, c.state) << "trend " << first_trend << " -> " << f.t.trend << ", threshold "
                                  << f.t.threshold_ms << ", counter " << f.t.overuse_counter;
    if (c.state != BandwidthUsage::Overusing) {
      EXPECT_EQ(f.t.overuse_counter, 2u) << "still above the threshold, the run goes on";
    }
  }
}

TEST(Trendline, ThresholdStaysWithinItsBounds) {
  struct Case {
    const char* name;
    std::int64_t extra_us;
    double low;
    double high;
  };
  const std::vector<Case> cases = {
      {"flat delay lowers it to the floor", 0, 6.0, 6.0},
      {"wild delay keeps it within the ceiling", 40'000, 6.0, 600.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trendline t;
    trendline_update(t, spaced_groups(2000, 0, 10'000, c.extra_us));
    EXPECT_GE(t.threshold_ms, c.low);
    EXPECT_LE(t.threshold_ms, c.high);
    EXPECT_EQ(t.delta_count, 1000u) << "delta count stops at 1000";
  }
}

TEST(Trendline, ThresholdAdaptationStep) {
  // Before the history is full m = 0, so each group pulls T down by
  // 0.039 * (0 - T) * dt, dt in ms.
  Trendline t;
  trendline_update(t, spaced_groups(3, 0, 10'000, 0));
  EXPECT_EQ(t.threshold_ms, 12.5) << "the first adaptation has no dt";
  EXPECT_EQ(t.threshold_update_us, 60'000u);
  const FeedbackSample next{30'000, 80'000, 1200};
  trendline_update(t, std::span(&next, 1));
  EXPECT_DOUBLE_EQ(t.threshold_ms, 12.5 + 0.039 * (0 - 12.5) * 10.0);
  EXPECT_EQ(t.threshold_update_us, 70'000u);
}

TEST(Trendline, ThresholdSkipsSpikesButRestartsItsClock) {
  Trendline t;
  t.delta_count = 60;
  t.trend = 1.0;  // m = 240 > T + 15 while the history is not full
  t.previous = PacketGroup{0, 0, 100'000, 100};
  t.current = PacketGroup{10'000, 10'000, 110'000, 100};
  t.threshold_update_us = 0;
  const FeedbackSample next{20'000, 120'000, 100};
  trendline_update(t, std::span(&next, 1));
  EXPECT_EQ(t.threshold_ms, 12.5);
  EXPECT_EQ(t.threshold_update_us, 110'000u);
}

TEST(Trendline, ResetClearsTheFitOnly) {
  DetectionFixture f;
  f.warm_up();
  for (int i = 0; i < 5; ++i) f.group(10'000, 18'000);
  const auto delta_count = f.t.delta_count;
  const auto threshold = f.t.threshold_ms;
  const auto current = f.t.current;
  const auto previous = f.t.previous;
  f.t.state = BandwidthUsage::Overusing;
  trendline_reset(f.t);
  EXPECT_EQ(f.t.state, BandwidthUsage::Normal);
  EXPECT_TRUE(f.t.history.empty());
  EXPECT_FALSE(f.t.first_arrival_ms.has_value());
  EXPECT_EQ(f.t.accumulated_delay_ms, 0.0);
  EXPECT_EQ(f.t.smoothed_delay_ms, 0.0);
  EXPECT_EQ(f.t.trend, 0.0);
  EXPECT_EQ(f.t.previous_trend, 0.0);
  EXPECT_EQ(f.t.delta_count, delta_count);
  EXPECT_EQ(f.t.threshold_ms, threshold);
  EXPECT_EQ(f.t.current, current);
  EXPECT_EQ(f.t.previous, previous);
}

}  // namespace
}  // namespace tr::quality
