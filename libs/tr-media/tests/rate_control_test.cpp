/*
 * Checks the arithmetic that turns a viewer's arrival reports into a send rate: loss read from
 * gaps in sequence numbers, round-trip time, pacing, and the bitrate left for the encoder. Sent
 * packets enter through on_sent and stay in flight until a report names them; on_report then feeds
 * the loss tracker, the round trip and the pacing rate together. Times are passed in as plain
 * numbers, so no clock or socket takes part. State carries over from report to report, so the
 * steps inside a test depend on their order.
 */
#include "tr/media/rate_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tr::media {
namespace {

// Arrival times rise by 100 from first_arrival in the order given: {10, 11, 13} arrives at 1000,
// 1100 and 1200. A lost number simply has no entry, because loss is read from the gaps.
proto::Feedback report_of(std::vector<std::uint32_t> sequences, std::uint32_t first_arrival = 1000,
                          std::uint32_t delay = 0) {
  proto::Feedback f;
  f.build_delay_us = delay;
  std::uint32_t arrival = first_arrival;
  for (auto s : sequences) {
    f.entries.push_back({s, arrival});
    arrival += 100;
  }
  return f;
}

TEST(RateLimitsTest, StartIsCappedAndCeilingFloored) {
  struct Case {
    std::uint32_t target;
    std::uint64_t start, max;
  };
  // The start is the smaller of the target and 8,000,000, the ceiling the larger of the two: a
  // target of 5,000,000 starts there but may rise to 8,000,000.
  const std::vector<Case> cases = {
      {30'000'000, 8'000'000, 30'000'000}, {5'000'000, 5'000'000, 8'000'000}, {8'000'000, 8'000'000, 8'000'000}};
  for (const auto& c : cases) {
    const auto limits = rate_limits_for(c.target);
    EXPECT_EQ(limits.start, c.start) << c.target;
    EXPECT_EQ(limits.max, c.max) << c.target;
  }
  RateControl rc(30'000'000);
  // The pacer runs above the controller's 8,000,000 so that a frame can leave faster than the
  // average rate. The opening balance of 40,000 bytes is worth 16 ms at this rate.
  EXPECT_EQ(rc.pacer().rate(), 20'000'000u);
  EXPECT_DOUBLE_EQ(rc.pacer().balance(), 40'000);
  EXPECT_DOUBLE_EQ(rc.controller().target_rate, 8'000'000);
}

TEST(ArrivalLossTest, CountsEachSequenceOnceAcrossReports) {
  struct Step {
    std::string name;
    std::vector<std::uint32_t> sequences;
    ReportLoss expected;
  };
  // Expected loss is {counted, lost, expected, bursts}. A report that begins with the previous
  // highest number continues from it: after 13, {13, 14, 16, 17} covers 14 to 17, so 4 are
  // expected and 15 is lost. Without that anchor, 18 and 19 are not counted as lost, since nothing
  // tells whether they arrived.
  const std::vector<Step> steps = {
      {"first report starts at its smallest number", {10, 11, 13}, {true, 1, 4, 1}},
      {"report anchored on the previous highest", {13, 14, 16, 17}, {true, 1, 4, 1}},
      {"missing anchor skips the numbers before the report", {20, 21}, {true, 0, 2, 0}},
      {"numbers all counted before cover nothing", {15, 20, 21}, {false, 0, 0, 0}},
      {"two separate gaps are two bursts", {21, 23, 24, 27}, {true, 3, 6, 2}},
      {"a far jump counts the gap without walking it", {27, 1'000'027}, {true, 999'999, 1'000'000, 1}},
  };
  // One state runs through the whole table, so each step's figures rest on the highest number left
  // by the steps before it; reordering or removing a row changes the later results.
  ArrivalReportState state;
  for (const auto& s : steps) {
    const auto got = state.count_loss(report_of(s.sequences).entries);
    EXPECT_EQ(got.counted, s.expected.counted) << s.name;
    EXPECT_EQ(got.lost, s.expected.lost) << s.name;
    EXPECT_EQ(got.expected, s.expected.expected) << s.name;
    EXPECT_EQ(got.bursts, s.expected.bursts) << s.name;
  }
}

TEST(ArrivalLossTest, SequenceWrapContinuesTheCount) {
  ArrivalReportState state;
  auto first = state.count_loss(report_of({0xFFFF'FFFD, 0xFFFF'FFFE, 0xFFFF'FFFF}).entries);
  EXPECT_EQ(first.expected, 3u);
  // The anchor 0xFFFFFFFF is followed by 0, 1 and 2, so three numbers are expected. A plain
  // comparison would take 1 and 2 for old numbers and count nothing.
  auto second = state.count_loss(report_of({0xFFFF'FFFF, 1, 2}).entries);
  EXPECT_TRUE(second.counted);
  EXPECT_EQ(second.lost, 1u);  // 0
  EXPECT_EQ(second.expected, 3u);
  EXPECT_EQ(second.bursts, 1u);
}

TEST(ArrivalLossTest, ArrivalTimesKeepRisingAcrossTheWrap) {
  ArrivalReportState state;
  const std::uint64_t a = state.unwrap_arrival(0xFFFF'FF00);
  // The first time is placed one full turn of 32 bits up, which leaves room below it for a
  // reordered earlier time without going under zero.
  EXPECT_EQ(a, 0xFFFF'FF00ull + (1ull << 32));
  const std::uint64_t b = state.unwrap_arrival(0x100);
  EXPECT_EQ(b, a + 0x200);
  const std::uint64_t late = state.unwrap_arrival(0xFFFF'FFF0);  // reordered, a little earlier
  EXPECT_EQ(late, a + 0xF0);
  // The late time before the wrap must not count as another turn: 0x200 still lands 0x100 after b,
  // in the same turn.
  EXPECT_EQ(state.unwrap_arrival(0x200), b + 0x100);
}

TEST(InFlightTableTest, KeepsTheNewestEntries) {
  InFlightTable t;
  // Numbers 0 to kCapacity + 9 go in, ten more than fit, so 0 to 9 are pushed out and 10 is the
  // oldest one left. Its send time is 10 * 10 = 100.
  for (std::uint32_t s = 0; s < InFlightTable::kCapacity + 10; ++s) t.insert(s, s * 10, 100);
  EXPECT_EQ(t.size(), InFlightTable::kCapacity);
  EXPECT_FALSE(t.find(9).has_value());
  EXPECT_TRUE(t.find(10).has_value());
  auto taken = t.take(10);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->send_us, 100u);
  EXPECT_FALSE(t.find(10).has_value());
  t.insert(20, 7, 9);  // entered again: the newer entry counts
  EXPECT_EQ(t.find(20)->send_us, 7u);
}

TEST(RateControlTest, RoundTripComesFromTheLastPairLessTheReportDelay) {
  RateControl rc(8'000'000);
  LossTracker loss;
  SlowAverages avg;
  for (std::uint32_t s = 1; s <= 4; ++s) rc.on_sent(s, 1'000'000 + s, 1200);
  rc.on_report(report_of({1, 2}, 5000, 2'000), 1'032'002, loss, avg);
  EXPECT_EQ(rc.srtt_us(), 30'000u);  // 1,032,002 - 1,000,002 - 2,000
  EXPECT_EQ(loss.rtt_us, 30'000u);
  // The first sample was taken as it is; later ones weigh one eighth: (7 * 30,000 + 10,000) / 8 =
  // 27,500.
  rc.on_report(report_of({3, 4}, 5200, 0), 1'010'004, loss, avg);
  EXPECT_EQ(rc.srtt_us(), (7 * 30'000u + 10'000u) / 8);
  // A pair not in flight (already reported) gives no sample.
  rc.on_report(report_of({4}, 5300, 0), 9'000'000, loss, avg);
  EXPECT_EQ(rc.srtt_us(), (7 * 30'000u + 10'000u) / 8);
  // A delay longer than the time in flight gives no sample either.
  rc.on_sent(5, 2'000'000, 1200);
  rc.on_report(report_of({5}, 5400, 50'000), 2'010'000, loss, avg);
  EXPECT_EQ(rc.srtt_us(), (7 * 30'000u + 10'000u) / 8);
  EXPECT_EQ(rc.reports(), 4u);
  EXPECT_EQ(rc.in_flight().size(), 0u);
}

TEST(RateControlTest, ReportsFeedLossTotalsAndThePacingRate) {
  RateControl rc(8'000'000);
  LossTracker loss;
  SlowAverages avg;
  for (std::uint32_t s = 10; s <= 13; ++s) rc.on_sent(s, 1'000'000 + s * 100, 1200);
  rc.on_report(report_of({10, 11, 13}), 1'050'000, loss, avg);
  EXPECT_EQ(rc.lost_total(), 1u);
  EXPECT_EQ(rc.expected_total(), 4u);
  // One of four lost is a sample of 0.25; with a weight of 0.2 on a tracker that starts at 0, the
  // loss becomes 0.05.
  EXPECT_NEAR(loss.loss, 0.25 * 0.2, 1e-12);
  EXPECT_DOUBLE_EQ(rc.controller().dispersion, std::max(loss.burst, 1.0));
  EXPECT_EQ(rc.pacer().rate(), pacing_rate_for(rc.controller().target_rate));

  const std::uint64_t rate = rc.pacer().rate();
  const double loss_before = loss.loss;
  rc.on_report(report_of({11, 12}), 1'060'000, loss, avg);  // nothing new
  EXPECT_EQ(rc.lost_total(), 1u);
  // Exact equality matters here: had the report been averaged in as a sample without loss, 0.05
  // would have decayed. The late 12 does not take back its loss either.
  EXPECT_EQ(loss.loss, loss_before);
  EXPECT_EQ(rc.pacer().rate(), rate);

  rc.on_report(proto::Feedback{}, 1'070'000, loss, avg);  // empty: only counted
  EXPECT_EQ(rc.reports(), 3u);
  EXPECT_EQ(rc.expected_total(), 4u);
}

TEST(PublishedBitrateTest, TakesRepairAndLossOffTheTarget) {
  struct Case {
    std::string name;
    double target;
    double repair_ratio, slow_loss;
    std::uint32_t expected;
  };
  // The overhead divides the target: the first case gives 8,000,000 / 1.26 = 6,349,206. Fractions
  // are cut off, not rounded, as 8,000,000.9 shows.
  const std::vector<Case> cases = {
      {"repair and loss share", 8'000'000, 0.25, 0.02, 6'349'206},
      {"no overhead passes the target", 8'000'000.9, 0, 0, 8'000'000},
      {"shares are capped", 8'500'000, 5.0, 0.9, 2'000'000},
      {"too large for 32 bits saturates", 1e10, 0, 0, 4'294'967'295u},
  };
  for (const auto& c : cases) {
    SlowAverages avg;
    avg.repair_ratio = c.repair_ratio;
    avg.loss = c.slow_loss;
    EXPECT_EQ(encoder_bitrate(c.target, avg), c.expected) << c.name;
  }
}

TEST(PublishedBitrateTest, RecentRepairResendsAndTheBacklogAreTakenOffAtOnce) {
  // Target 8,000,000 bit/s, no slow averages yet: 125,000 overhead bytes in
  // the last half second are 2,000,000 bit/s. The send budget runs at
  // 8,800,000; a backlog must drain within half a second on top of what the
  // encoder makes, so 100,000 waiting bytes leave the encoder 8,800,000 -
  // 1,600,000.
  const std::uint64_t t0 = 10'000'000;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;  // at, bytes
    std::uint64_t now;
    std::uint64_t backlog_bytes;
    std::uint32_t expected;
  };
  // The two limits are not added up; the lower one wins. With 125,000 overhead bytes and a backlog
  // of 100,000, the limits are 6,000,000 and 7,200,000, so 6,000,000 is published.
  const std::vector<Case> cases = {
      {"nothing resent: the target", {}, t0, 0, 8'000'000},
      {"2 Mbit/s of overhead", {{t0 - 400'000, 62'500}, {t0, 62'500}}, t0, 0, 6'000'000},
      {"overhead older than half a second no longer counts", {{t0 - 600'000, 62'500}, {t0, 62'500}}, t0, 0, 7'000'000},
      {"never below the minimum rate", {{t0, 1'000'000}}, t0, 0, 500'000},
      {"a small backlog drains in the budget's margin", {}, t0, 50'000, 8'000'000},
      {"a keyframe's backlog makes the encoder give way", {}, t0, 100'000, 7'200'000},
      {"backlog and overhead: the lower bound holds", {{t0, 125'000}}, t0, 100'000, 6'000'000},
      {"a huge backlog still leaves the minimum rate", {}, t0, 2'000'000, 500'000},
  };
  for (const auto& c : cases) {
    RateControl rc(8'000'000);
    for (const auto& [at, bytes] : c.sent) rc.on_overhead_sent(at, bytes);
    EXPECT_EQ(rc.published_bitrate(SlowAverages{}, c.now, c.backlog_bytes), c.expected) << c.name;
  }
}

TEST(WireSizeTest, CountsHeaderAndBodyWithoutTheTag) {
  proto::VideoFragment fragment;
  fragment.payload.resize(1140);
  proto::Nack nack;
  nack.sequences.resize(300);
  proto::Feedback feedback;
  feedback.entries.resize(3);
  struct Case {
    std::string name;
    proto::Packet packet;
    std::uint64_t size;
  };
  // A full fragment costs 44 bytes on top of its 1,140 of payload. The NACK holds 300 numbers but
  // is charged for 256, or 1,040 bytes, so the pacer pays for what the cut list takes.
  const std::vector<Case> cases = {
      {"fragment", {1, fragment}, 1184},
      {"input", {1, proto::InputEvent{}}, 36},
      {"long list is cut to 256", {1, nack}, 16 + 4 * 256},
      {"arrival report", {1, feedback}, 20 + 8 * 3},
      {"keyframe request", {1, proto::KeyframeRequest{}}, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_wire_size(c.packet), c.size) << c.name;
}

}  // namespace
}  // namespace tr::media
