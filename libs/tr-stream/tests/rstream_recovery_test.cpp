// Round-trip estimation, loss detection, retransmission and the congestion
// window, driven by hand-made acks and a manual clock.

#include <gtest/gtest.h>

#include "rstream_support.hpp"

namespace tr::stream {
namespace {

using testing::ack_dgram;
using testing::of_kind;
using testing::Rig;
using testing::Seen;
using tr::base::Bytes;

constexpr std::uint64_t kMp = 1115;
constexpr std::uint64_t kWin = 4'194'304;

// A rig with one open stream (id 1) on the initiator side.
struct Sender {
  explicit Sender(StreamTableConfig config = {}) : rig(true, config) {
    auto opened = rstream_open(rig.table);
    EXPECT_TRUE(opened.ok());
    h.emplace(std::move(*opened));
  }
  // Writes n segments' worth of bytes and returns the data datagrams sent.
  std::vector<Seen> write_segments(std::size_t n) {
    EXPECT_TRUE(h->write(Bytes(n * kMp, 3)).ok());
    return of_kind(rig.take(), StreamKind::Data);
  }
  StreamEntry& s() { return rig.stream(1); }
  Rig rig;
  std::optional<StreamHandle> h;
};

TEST(RoundTrip, FirstSampleSetsTheTimeout) {
  struct Case {
    const char* name;
    std::uint64_t sample_ms;
    std::uint64_t rto_ms;
  };
  const Case cases[] = {
      {"100 ms: SRTT + 4 x RTTVAR", 100, 300},
      {"5 ms: raised to the 60 ms floor", 5, 60},
      {"1.5 s: capped at 2 s", 1500, 2000},
  };
  for (const Case& c : cases) {
    Sender tx;
    tx.write_segments(1);
    tx.rig.advance_ms(c.sample_ms);
    tx.rig.feed(ack_dgram(1, kMp, kWin));
    EXPECT_EQ(tx.rig.st().smoothed_rtt, c.sample_ms * 1000) << c.name;
    EXPECT_EQ(tx.rig.st().rtt_var, c.sample_ms * 500) << c.name;
    EXPECT_EQ(tx.rig.st().rto, c.rto_ms * 1000) << c.name;
  }
}

TEST(RoundTrip, LaterSamplesSmooth) {
  Sender tx;
  tx.write_segments(1);
  tx.rig.advance_ms(100);
  tx.rig.feed(ack_dgram(1, kMp, kWin));
  tx.write_segments(1);
  tx.rig.advance_ms(20);
  tx.rig.feed(ack_dgram(1, 2 * kMp, kWin));
  // RTTVAR = (3*50 + 80)/4 = 57.5 ms, SRTT = (7*100 + 20)/8 = 90 ms.
  EXPECT_EQ(tx.rig.st().rtt_var, 57'500u);
  EXPECT_EQ(tx.rig.st().smoothed_rtt, 90'000u);
  EXPECT_EQ(tx.rig.st().rto, 90'000u + 4 * 57'500u);
  EXPECT_EQ(tx.rig.st().min_rtt->value, 20'000u);
}

TEST(RoundTrip, KarnRuleSkipsRetransmittedSegmentsButNotSackedOriginals) {
  Sender tx;
  tx.write_segments(1);
  tx.rig.advance_ms(250);
  tx.rig.tick();  // time-out: the segment is resent
  ASSERT_EQ(tx.s().in_flight.at(0).retransmits, 1u);
  tx.rig.advance_ms(30);
  tx.rig.feed(ack_dgram(1, kMp, kWin));
  EXPECT_FALSE(tx.rig.st().smoothed_rtt.has_value()) << "cumulative ack of a resent segment gives no sample";

  tx.write_segments(2);
  tx.rig.advance_ms(40);
  tx.rig.feed(ack_dgram(1, kMp, kWin, {{2 * kMp, 3 * kMp}}));
  EXPECT_EQ(tx.rig.st().smoothed_rtt, 40'000u) << "a sacked first transmission does";
}

TEST(Retransmission, TimeoutBacksOffToTwoSeconds) {
  Sender tx;
  tx.write_segments(1);
  tx.rig.advance_ms(100);
  tx.rig.feed(ack_dgram(1, kMp, kWin));
  ASSERT_EQ(tx.rig.st().rto, 300'000u);
  tx.write_segments(1);
  std::vector<std::uint64_t> resent_at;
  for (std::uint64_t ms = 1; ms <= 6200; ++ms) {
    tx.rig.advance_ms(1);
    tx.rig.tick();
    if (!of_kind(tx.rig.take(), StreamKind::Data).empty()) resent_at.push_back(ms);
  }
  // One tail probe after two round trips of silence, then the time-outs,
  // which the probe leaves alone.
  EXPECT_EQ(resent_at, (std::vector<std::uint64_t>{200, 300, 900, 2100, 4100, 6100}));
}

TEST(Retransmission, NothingIsResentWithoutLossRecovery) {
  StreamTableConfig config;
  config.loss_recovery = false;
  Sender tx(config);
  tx.write_segments(3);
  tx.rig.advance_ms(2000);
  tx.rig.tick();
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty());
  for (int i = 0; i < 3; ++i) tx.rig.feed(ack_dgram(1, 0, kWin, {{2 * kMp, 3 * kMp}}));
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty());
}

TEST(Retransmission, TimeoutCollectsAtMostEightSegmentsPerStream) {
  Sender tx;
  tx.write_segments(20);
  tx.rig.advance_ms(250);
  tx.rig.tick();
  EXPECT_EQ(of_kind(tx.rig.take(), StreamKind::Data).size(), 8u);
}

struct LossCase {
  const char* name;
  std::uint64_t ack_at_ms;  // when the three acks arrive; sets the reordering allowance
  bool loss_recovery;
  std::vector<std::uint64_t> resent;
};

class LossRule : public ::testing::TestWithParam<LossCase> {};

// Segments at 0, 1115, 2230, 3345, 4460 sent at 0, 10, 20, 30, 40 ms; three
// acks with ranges [2230, 3345) and [4460, 5575).
TEST_P(LossRule, ResendsWhatWasSentWellBeforeTheNewestAcked) {
  const LossCase& c = GetParam();
  StreamTableConfig config;
  config.loss_recovery = c.loss_recovery;
  Sender tx(config);
  for (int i = 0; i < 5; ++i) {
    if (i > 0) tx.rig.advance_ms(10);
    tx.write_segments(1);
  }
  tx.rig.advance_ms(c.ack_at_ms - 40);
  const std::vector<AckRange> ranges = {{2 * kMp, 3 * kMp}, {4 * kMp, 5 * kMp}};
  for (int i = 0; i < 2; ++i) tx.rig.feed(ack_dgram(1, 0, kWin, ranges));
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty()) << "nothing before the third";
  tx.rig.feed(ack_dgram(1, 0, kWin, ranges));
  std::vector<std::uint64_t> resent;
  for (const Seen& d : of_kind(tx.rig.take(), StreamKind::Data)) resent.push_back(d.offset);
  EXPECT_EQ(resent, c.resent);
}

INSTANTIATE_TEST_SUITE_P(Acks, LossRule,
                         ::testing::Values(LossCase{"small_allowance", 45, true, {0, kMp, 3 * kMp}},
                                           LossCase{"allowance_20ms_spares_the_late_one", 200, true, {0, kMp}},
                                           LossCase{"no_loss_recovery", 45, false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Five segments sent at once, the third and fifth acknowledged 10 ms later:
// nothing was sent after the others, so only the time tells they are lost.
// Their ack is overdue once the round trip of the acknowledged ones and the
// reordering allowance (1.25 ms, an eighth of the 10 ms least round trip)
// have passed: the table asks to be woken then, and resends them when it is.
// A resend acknowledged sooner than the least round trip answered the first
// copy and says nothing of when later ones should have come.
TEST(LossRule, OverdueAckFindsALossWithNothingSentAfterIt) {
  Sender tx;
  const std::uint64_t sent_at = tx.rig.clock.now_us();
  tx.write_segments(5);
  tx.rig.advance_ms(10);
  const std::vector<AckRange> ranges = {{2 * kMp, 3 * kMp}, {4 * kMp, 5 * kMp}};
  for (int i = 0; i < 3; ++i) tx.rig.feed(ack_dgram(1, 0, kWin, ranges));
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty()) << "sent with the acknowledged ones";
  EXPECT_EQ(rstream_recover_due(*tx.rig.table), sent_at + 11'250);
  tx.rig.clock.advance_us(1'249);
  rstream_recover(*tx.rig.table);
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty()) << "not yet overdue";
  tx.rig.clock.advance_us(1);
  rstream_recover(*tx.rig.table);
  std::vector<std::uint64_t> resent;
  for (const Seen& d : of_kind(tx.rig.take(), StreamKind::Data)) resent.push_back(d.offset);
  EXPECT_EQ(resent, (std::vector<std::uint64_t>{0, kMp, 3 * kMp}));

  // The first copy of the resent segment at 0 arrives after all: acked 1 ms
  // after its resend, it must not make the one at 1115 (resent at the same
  // instant) look lost.
  tx.rig.advance_ms(1);
  for (int i = 0; i < 4; ++i) tx.rig.feed(ack_dgram(1, kMp, kWin, ranges));
  tx.rig.advance_ms(3);
  rstream_recover(*tx.rig.table);
  tx.rig.tick();
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty()) << "a resend acked too soon is no evidence";
}

// A window of 100 datagrams over a 10 ms round trip goes out at 1.25 times
// that pace (12.5 datagrams a millisecond): a burst of at most a send pass
// (32), then as credit accrues, the table asking to be woken for the next.
TEST(Pacing, SpreadsTheWindowOverTheRoundTrip) {
  Sender tx;
  tx.rig.st().smoothed_rtt = 10 * kMs;
  tx.rig.st().congestion_window = 100 * kMp;
  tx.rig.st().ssthresh = 100 * kMp;
  EXPECT_EQ(tx.write_segments(32).size(), 32u);
  EXPECT_TRUE(tx.write_segments(32).empty()) << "the burst used the credit";
  EXPECT_GT(stream_table_stats(*tx.rig.table).pace_limited, 0u);
  const std::uint64_t due = rstream_recover_due(*tx.rig.table);
  EXPECT_GT(due, tx.rig.clock.now_us());
  EXPECT_LE(due, tx.rig.clock.now_us() + 100) << "the next datagram's credit is 80 us away";
  tx.rig.clock.advance_us(800);
  rstream_recover(*tx.rig.table);
  EXPECT_EQ(of_kind(tx.rig.take(), StreamKind::Data).size(), 10u);
}

// The last five segments of a transfer sent at once, all but the first
// acknowledged 10 ms later in one ack: nothing is left to send, so no more
// duplicates will come. The tick resends the first once its ack is overdue
// (the round trip and the 1.25 ms allowance), long before the time-out.
TEST(LossRule, AHoleAtTheEndIsResentWithoutThreeDuplicates) {
  Sender tx;
  tx.write_segments(5);
  tx.rig.advance_ms(10);
  tx.rig.feed(ack_dgram(1, 0, kWin, {{kMp, 5 * kMp}}));
  tx.rig.tick();
  EXPECT_TRUE(of_kind(tx.rig.take(), StreamKind::Data).empty()) << "sent with the acknowledged ones";
  tx.rig.clock.advance_us(1'250);
  tx.rig.tick();
  std::vector<std::uint64_t> resent;
  for (const Seen& d : of_kind(tx.rig.take(), StreamKind::Data)) resent.push_back(d.offset);
  EXPECT_EQ(resent, std::vector<std::uint64_t>{0});
  EXPECT_EQ(stream_table_stats(*tx.rig.table).timeout_resends, 0u);
}

// The same loss as above, found 5 ms after the newest acknowledged segment
// was sent. A path whose least round trip is about that lost it at random:
// resent without a cut. So did one with a queue no longer than the table's
// own window keeps standing (a least round trip and 2 ms), though the window
// keeps to the queue's cap there. One whose least round trip was 1 ms shows a
// longer queue: the window is cut to the target.
TEST(CongestionWindow, OnlyALossWithAQueueBeyondTheTablesOwnCutsTheWindow) {
  struct Case {
    const char* name;
    std::uint64_t min_rtt_us;
    bool cut;
    bool queue;
  };
  const Case cases[] = {{"random loss", 5000, false, false},
                        {"own queue of 2.5 ms", 2500, false, true},
                        {"queue of 4 ms", 1000, true, true}};
  for (const Case& c : cases) {
    Sender tx;
    for (int i = 0; i < 5; ++i) {
      if (i > 0) tx.rig.advance_ms(10);
      tx.write_segments(1);
    }
    tx.rig.st().min_rtt = MinRtt{c.min_rtt_us, tx.rig.clock.now_us()};
    tx.rig.st().smoothed_rtt = 5 * kMs;
    tx.rig.advance_ms(5);
    const std::uint64_t cwnd = tx.rig.st().congestion_window;
    const std::vector<AckRange> ranges = {{2 * kMp, 3 * kMp}, {4 * kMp, 5 * kMp}};
    for (int i = 0; i < 3; ++i) tx.rig.feed(ack_dgram(1, 0, kWin, ranges));
    EXPECT_EQ(of_kind(tx.rig.take(), StreamKind::Data).size(), 3u) << c.name << ": resent either way";
    const StreamTableStats stats = stream_table_stats(*tx.rig.table);
    EXPECT_EQ(stats.window_cuts, c.cut ? 1u : 0u) << c.name;
    EXPECT_EQ(stats.random_losses, c.cut ? 0u : 1u) << c.name;
    if (c.cut) {
      EXPECT_LT(tx.rig.st().congestion_window, cwnd) << c.name;
    } else if (!c.queue) {
      EXPECT_GE(tx.rig.st().congestion_window, cwnd) << c.name;
    }
  }
}

// Without a loss, a deep buffer would let the growth from the start go on
// until the round trip is many times the path's own.
TEST(CongestionWindow, AQueueEndsTheGrowthAndHoldsTheWindowToTheDeliveredRate) {
  struct Case {
    const char* name;
    std::uint64_t min_rtt_ms;
    bool queue;
  };
  const Case cases[] = {{"no queue", 5, false}, {"queue of 4 ms", 1, true}};
  for (const Case& c : cases) {
    Sender tx;
    tx.write_segments(2);
    TableState& st = tx.rig.st();
    st.min_rtt = MinRtt{c.min_rtt_ms * kMs, tx.rig.clock.now_us()};
    st.smoothed_rtt = 5 * kMs;
    st.rate_samples.push_back(RateSample{tx.rig.clock.now_us(), 10'000'000});
    st.max_rate = 10'000'000;
    st.congestion_window = 1'000'000;
    tx.rig.advance_ms(5);
    tx.rig.feed(ack_dgram(1, kMp, kWin));
    if (c.queue) {
      EXPECT_EQ(st.ssthresh, 1'000'000u) << c.name << ": the growth from the start ends";
      EXPECT_EQ(st.congestion_window, 40'000u) << c.name << ": 10 MB/s over 2 x 1 ms + 2 ms";
    } else {
      EXPECT_EQ(st.congestion_window, 1'000'000u + kMp) << c.name << ": grows by what was acknowledged";
    }
  }
}

TEST(Acks, DuplicatesKeepDetectingUntilTheCumulativeMoves) {
  Sender tx;
  tx.write_segments(4);
  tx.rig.advance_ms(50);
  const std::vector<AckRange> ranges = {{3 * kMp, 4 * kMp}};
  for (int i = 0; i < 3; ++i) tx.rig.feed(ack_dgram(1, 0, kWin, ranges));
  EXPECT_EQ(tx.s().duplicate_acks, 3u);
  tx.rig.take();
  tx.rig.advance_ms(50);
  tx.rig.feed(ack_dgram(1, 0, kWin, ranges));
  EXPECT_EQ(tx.s().duplicate_acks, 4u);
  tx.rig.feed(ack_dgram(1, kMp, kWin, ranges));
  EXPECT_EQ(tx.s().duplicate_acks, 0u);
}

TEST(Acks, BeyondNextSendOffsetChangesNothing) {
  Sender tx;
  tx.write_segments(2);
  tx.rig.feed(ack_dgram(1, 3 * kMp, 10 * kWin));
  EXPECT_EQ(tx.s().peer_window_limit, kWin);
  EXPECT_EQ(tx.s().send_base, 0u);
  EXPECT_EQ(tx.s().bytes_in_flight, 2 * kMp);
}

TEST(Acks, WindowOnlyAckRaisesTheLimitAndSendsMore) {
  StreamTableConfig config;
  config.recv_window = 2 * kMp;
  Sender tx(config);
  EXPECT_EQ(tx.write_segments(4).size(), 2u);
  tx.rig.feed(ack_dgram(1, 0, 4 * kMp));
  EXPECT_EQ(tx.s().duplicate_acks, 0u);
  auto more = of_kind(tx.rig.take(), StreamKind::Data);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].offset, 2 * kMp);
  tx.rig.feed(ack_dgram(1, 0, kMp));
  EXPECT_EQ(tx.s().peer_window_limit, 4 * kMp) << "the limit never moves back";
}

TEST(Acks, SackedBytesAreCountedOnce) {
  Sender tx;
  tx.write_segments(3);
  const std::uint64_t cwnd = tx.rig.st().congestion_window;
  tx.rig.feed(ack_dgram(1, 0, kWin, {{kMp, 2 * kMp}}));
  EXPECT_EQ(tx.s().bytes_in_flight, 2 * kMp);
  EXPECT_EQ(tx.rig.st().congestion_window, cwnd + kMp);
  tx.rig.feed(ack_dgram(1, 3 * kMp, kWin));
  EXPECT_EQ(tx.s().bytes_in_flight, 0u);
  EXPECT_EQ(tx.rig.st().congestion_window, cwnd + 3 * kMp);
  EXPECT_TRUE(tx.s().in_flight.empty());
  EXPECT_EQ(tx.s().send_buffer.size(), 0u);
}

TEST(Acks, InvertedRangeIsSkipped) {
  Sender tx;
  tx.write_segments(3);
  tx.rig.feed(ack_dgram(1, 0, kWin, {{3 * kMp, kMp}, {kMp, 2 * kMp}}));
  EXPECT_EQ(tx.s().bytes_in_flight, 2 * kMp);
  EXPECT_TRUE(tx.s().in_flight.at(kMp).sacked);
}

TEST(Acks, AckForUnknownStreamIsIgnored) {
  Sender tx;
  tx.write_segments(1);
  tx.rig.feed(ack_dgram(9, kMp, kWin));
  EXPECT_TRUE(tx.rig.take().empty());
  EXPECT_EQ(tx.s().bytes_in_flight, kMp);
}

TEST(CongestionWindow, BandwidthDelayEstimate) {
  struct Case {
    const char* name;
    double rate;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"10 MB/s over 50 ms", 10'000'000, 800'000},
      {"100 MB/s is capped", 100'000'000, 2'097'152},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.st().min_rtt = MinRtt{50'000, rig.clock.now_us()};
    rig.st().smoothed_rtt = 50'000;
    rig.st().rate_samples.push_back(RateSample{rig.clock.now_us(), c.rate});
    rig.st().max_rate = c.rate;
    EXPECT_EQ(estimate_bdp(rig.st()), c.expected) << c.name;
  }
  Rig empty;
  EXPECT_EQ(estimate_bdp(empty.st()), 0u) << "no sample, no estimate";
}

TEST(CongestionWindow, TimeoutHalvesTowardsTheTarget) {
  StreamTableConfig config;
  config.burst = 64;
  Sender tx(config);
  ASSERT_EQ(tx.write_segments(48).size(), 48u);
  tx.rig.advance_ms(250);
  tx.rig.tick();
  // target = max(no estimate, 48 x 1115 / 2, 4 x 1115); window = max(target / 2, 8 x 1115).
  EXPECT_EQ(tx.rig.st().ssthresh, 24 * kMp);
  EXPECT_EQ(tx.rig.st().congestion_window, 12 * kMp);
}

}  // namespace
}  // namespace tr::stream
