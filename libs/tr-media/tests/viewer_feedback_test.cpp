/*
 * Checks how a viewer's FrameReceiver turns packet losses and arrivals into NACKs, arrival reports
 * and keyframe requests, along with helpers that compute intervals, pace the frame interval ask
 * and match applied input to frames. Scripted frames go in through feed with chosen losses, then
 * the queue functions or select_frames run at an explicit time, and the results are read back from
 * rx.outgoing and the counters. Times are microsecond values passed in by hand, so limits can be
 * checked to the microsecond. Receiver state carries over between calls, so the order of feeding
 * and queueing matters.
 */
#include "tr/media/viewer_feedback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "viewer_frames_util.hpp"

namespace tr::media {
namespace {

using test::FrameScript;
using test::ScriptedFrame;

constexpr std::uint64_t kT0 = 5'000'000;
constexpr std::uint64_t kRtt = 10'000;  // NACK interval 17.5 ms, wait 90 ms
// Has to equal nack_interval_us(kRtt), which the first table below pins at 17,500 for a 10,000
// round trip. The retry tests step time by it, so a changed formula must be carried over here.
constexpr std::uint64_t kNackInterval = 17'500;
constexpr std::uint8_t kKey = proto::kFrameFlagKeyframe;

void feed(FrameReceiver& r, const std::vector<proto::Packet>& packets, std::uint64_t at) {
  for (const auto& p : packets) fec_receive(r, p, at);
}

// The frame's packets in sending order without the given ones (fragment
// indices, then repair indices).
std::vector<proto::Packet> arriving(const ScriptedFrame& f, std::vector<std::size_t> lost_data,
                                    std::vector<std::size_t> lost_parity = {}) {
  std::vector<proto::Packet> out;
  for (std::size_t i = 0; i < f.fragments.size(); ++i)
    if (std::find(lost_data.begin(), lost_data.end(), i) == lost_data.end()) out.push_back(f.fragments[i]);
  for (std::size_t i = 0; i < f.parity.size(); ++i)
    if (std::find(lost_parity.begin(), lost_parity.end(), i) == lost_parity.end()) out.push_back(f.parity[i]);
  return out;
}

// Keeps one inner list per NACK packet so that tests can check how sequences are split. The whole
// outgoing queue is emptied, other packet kinds included, so a second call sees only what was
// queued since.
std::vector<std::vector<std::uint32_t>> take_nacks(FrameReceiver& r) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& p : r.rx.outgoing)
    if (const auto* n = p.get<proto::Nack>()) out.push_back(n->sequences);
  r.rx.outgoing.clear();
  return out;
}

std::vector<std::uint32_t> flat(const std::vector<std::vector<std::uint32_t>>& lists) {
  std::vector<std::uint32_t> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The NACK column fits rtt + rtt/4 + 5 ms in whole microseconds: 10,003 + 2,500 + 5,000 = 17,503.
TEST(FeedbackIntervalsTest, DerivedFromTheRoundTrip) {
  struct Case {
    const char* name;
    std::uint64_t rtt;
    std::uint64_t nack;
    std::uint64_t keyframe;
  } cases[] = {
      {"10 ms", 10'000, 17'500, 100'000},
      {"50 ms", 50'000, 67'500, 150'000},
      {"odd value rounds down", 10'003, 17'503, 100'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nack_interval_us(c.rtt), c.nack) << c.name;
    EXPECT_EQ(keyframe_interval_us(c.rtt), c.keyframe) << c.name;
  }
}

// With no estimate, 0 + 20 ms falls below the floor, so 30 ms results. In the last row a plain
// 64-bit addition of 20,000 would wrap to 19,994 and end at the floor instead of the 250 ms
// ceiling.
TEST(FeedbackIntervalsTest, InputResendTimeout) {
  struct Case {
    const char* name;
    std::uint64_t link_rtt;
    std::uint64_t rto;
  } cases[] = {
      {"no estimate yet: 30 ms floor", 0, 30'000},
      {"round trip plus 20 ms", 50'000, 70'000},
      {"250 ms ceiling", 400'000, 250'000},
      {"a round trip near 2^64 saturates", UINT64_MAX - 5, 250'000},
  };
  for (const auto& c : cases) EXPECT_EQ(input_rto_us(c.link_rtt), c.rto) << c.name;
}

struct NackFixture : ::testing::Test {
  // Frame 1, a keyframe, is in; sequences start at 1000.
  void SetUp() override { feed(r, s.frame(2, 0, kKey).all(), kT0); }
  FrameReceiver r{kRtt, false};
  FrameScript s;
};

TEST_F(NackFixture, WhichLossesAreNacked) {
  struct Case {
    const char* name;
    std::size_t data;
    std::size_t parity;
    std::vector<std::size_t> lost_data;
    std::vector<std::size_t> lost_parity;
    // Without a later frame, the highest sequence seen is the last fragment's. The two lost parity
    // shards behind it may still be on their way, so nothing is asked for yet.
    bool followed;                    // a later frame arrives, so every sequence of the frame has passed
    // Parity is counted against the losses: one lost fragment with two shards present needs no
    // NACK, while two lost with one shard left need both fragments. When nothing of the frame
    // arrived, the receiver cannot tell fragments from parity, so all 3 + 2 sequences are asked
    // for.
    std::vector<std::size_t> nacked;  // offsets from the frame's first sequence
  } cases[] = {
      {"parity rebuilds the lost fragment", 4, 2, {1}, {}, true, {}},
      {"no parity: the fragment is asked for", 4, 0, {1}, {}, true, {1}},
      {"not all sequences passed yet", 4, 2, {1}, {0, 1}, false, {}},
      {"too few parity shards", 4, 1, {1, 2}, {}, true, {1, 2}},
      {"a lost parity shard is never asked for", 4, 2, {1, 2}, {0}, true, {1, 2}},
      {"nothing of the frame arrived: all of it, parity included", 3, 2, {0, 1, 2}, {0, 1}, true, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    FrameReceiver rr(kRtt, false);
    FrameScript ss(2000);
    feed(rr, ss.frame(2, 0, kKey).all(), kT0);
    auto f = ss.frame(c.data, c.parity);
    feed(rr, arriving(f, c.lost_data, c.lost_parity), kT0 + 1'000);
    // One packet of the next frame is enough to move the highest sequence past the whole of the
    // frame under test.
    if (c.followed) feed(rr, ss.frame(1, 0).all(), kT0 + 2'000);
    queue_nacks(rr, kT0 + 3'000);
    std::vector<std::uint32_t> expected;
    for (auto off : c.nacked) expected.push_back(f.first_seq + static_cast<std::uint32_t>(off));
    EXPECT_EQ(flat(take_nacks(rr)), expected) << c.name;
  }
}

TEST_F(NackFixture, RepeatedAfterTheIntervalAtMostFourTimes) {
  auto f = s.frame(3, 0);
  feed(r, arriving(f, {1}), kT0 + 1'000);
  feed(r, s.frame(1, 0).all(), kT0 + 2'000);
  const std::vector<std::uint32_t> lost = {f.first_seq + 1};

  std::uint64_t t = kT0 + 3'000;
  for (int round = 1; round <= 4; ++round) {
    queue_nacks(r, t);
    EXPECT_EQ(flat(take_nacks(r)), lost) << "NACK " << round;
    // One microsecond before the interval ends the sequence must stay quiet; the next round starts
    // exactly on the interval and must ask again.
    queue_nacks(r, t + kNackInterval - 1);
    EXPECT_TRUE(take_nacks(r).empty()) << "too soon after NACK " << round;
    t += kNackInterval;
  }
  queue_nacks(r, t + 1'000'000);
  EXPECT_TRUE(take_nacks(r).empty()) << "a fifth NACK";
  // Counts sequences asked for, repeats included: one lost fragment asked for four times gives 4.
  EXPECT_EQ(r.counters.nack_seqs, 4u);
}

TEST_F(NackFixture, ThreeHundredMissingMakeTwoPackets) {
  // The gap belongs to no frame the receiver has seen, so all 300 numbers are missing: 256 fill
  // the first packet and the remaining 44 go into a second, in ascending order across both.
  s.skip_seqs(300);
  feed(r, s.frame(1, 0).all(), kT0 + 1'000);
  queue_nacks(r, kT0 + 2'000);
  auto lists = take_nacks(r);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].size(), 256u);
  EXPECT_EQ(lists[1].size(), 44u);
  EXPECT_TRUE(std::is_sorted(lists[0].begin(), lists[0].end()));
  EXPECT_LT(lists[0].back(), lists[1].front());
  EXPECT_EQ(r.counters.nack_packets, 2u);
  EXPECT_EQ(r.counters.nack_seqs, 300u);
}

// After two NACKs the arriving fragment could answer either one, so its delay is ambiguous and
// must not enter the estimate. After one, the 20 ms sample gets a weight of one eighth: (70,000 +
// 20,000) / 8 = 11,250.
TEST_F(NackFixture, OnlyAnAnswerToASingleNackRefinesTheRoundTrip) {
  struct Case {
    const char* name;
    int nacks;
    std::uint64_t rtt_after;
  } cases[] = {
      {"answered after one NACK: (7 × 10 ms + 20 ms) / 8", 1, 11'250},
      {"answered after two NACKs: no sample", 2, kRtt},
  };
  for (const auto& c : cases) {
    FrameReceiver rr(kRtt, false);
    FrameScript ss;
    feed(rr, ss.frame(2, 0, kKey).all(), kT0);
    auto f = ss.frame(3, 0);
    feed(rr, arriving(f, {1}), kT0 + 1'000);
    feed(rr, ss.frame(1, 0).all(), kT0 + 1'000);
    std::uint64_t t = kT0 + 2'000;
    for (int i = 0; i < c.nacks; ++i) {
      if (i > 0) t += kNackInterval;
      queue_nacks(rr, t);
    }
    EXPECT_EQ(flat(take_nacks(rr)).size(), static_cast<std::size_t>(c.nacks)) << c.name;
    feed(rr, {f.fragments[1]}, t + 20'000);
    EXPECT_EQ(rr.rtt_us(), c.rtt_after) << c.name;
    // The late fragment counts as a repair in both cases, even when it gives no round trip sample.
    EXPECT_EQ(rr.rx.counters.rtx_repairs, 1u) << c.name;
  }
}

TEST(ArrivalReportTest, ThreeHundredArrivalsMakeThreeReports) {
  FrameReceiver r(kRtt, false);
  for (std::uint32_t i = 0; i < 300; ++i) r.rx.feedback.push_back({i, 1000 + i});
  const proto::ArrivalEntry previous{77, 7};
  // Stands for the last pair of an earlier report, so the first new report has something to
  // repeat.
  r.last_report_entry = previous;
  r.last_report_at = kT0;
  r.rx.last_arrival_us = kT0 + 1'000;

  queue_arrival_reports(r, kT0 + 1'500);  // 300 waiting: no need to wait 20 ms
  ASSERT_EQ(r.rx.outgoing.size(), 3u);
  // A report has room for 127 new pairs besides the repeated one, so 300 split into 127 + 127 +
  // 46. The second report starts with pair 126 again and the third with pair 253.
  const std::size_t new_pairs[] = {127, 127, 46};
  proto::ArrivalEntry repeated = previous;
  std::uint32_t next_seq = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* report = r.rx.outgoing[i].get<proto::Feedback>();
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->entries.size(), new_pairs[i] + 1) << "report " << i;
    EXPECT_EQ(report->entries.front(), repeated) << "report " << i << " repeats the previous last pair";
    for (std::size_t j = 1; j < report->entries.size(); ++j) EXPECT_EQ(report->entries[j].sequence, next_seq++);
    // The delay runs from the last arrival to the building of the report: 1,500 - 1,000 = 500.
    EXPECT_EQ(report->build_delay_us, 500u);
    repeated = report->entries.back();
  }
  EXPECT_EQ(r.last_report_entry, (proto::ArrivalEntry{299, 1299}));
  EXPECT_EQ(r.last_report_at, kT0 + 1'500);
  EXPECT_TRUE(r.rx.feedback.empty());
}

// A report needs at least one waiting pair, and then either 127 of them or 20 ms since the last
// report. The second row is one short on both counts.
TEST(ArrivalReportTest, WhenAReportIsDue) {
  struct Case {
    const char* name;
    std::size_t waiting;
    std::uint64_t since_last;
    std::size_t reports;
  } cases[] = {
      {"nothing arrived", 0, 1'000'000, 0},
      {"few pairs, too soon", 126, 19'999, 0},
      {"few pairs, 20 ms passed", 1, 20'000, 1},
      {"127 pairs go at once", 127, 0, 1},
  };
  for (const auto& c : cases) {
    FrameReceiver r(kRtt, false);
    for (std::uint32_t i = 0; i < c.waiting; ++i) r.rx.feedback.push_back({i, i});
    r.last_report_at = kT0;
    queue_arrival_reports(r, kT0 + c.since_last);
    EXPECT_EQ(r.rx.outgoing.size(), c.reports) << c.name;
    if (c.reports == 1) {
      EXPECT_EQ(r.rx.outgoing[0].get<proto::Feedback>()->entries.size(), c.waiting)
          << "the first report repeats nothing";
    }
  }
}

// The window's ask over time: a change goes at once, a standing ask once a
// second, a return to no limit three times in all, and a window that never
// asked costs nothing.
TEST(FrameIntervalAskTest, ChangesGoAtOnceAndStandingAsksAreRepeated) {
  struct Step {
    std::uint64_t at_us;
    std::uint64_t window_us;
    // Empty means nothing is sent at this step; a 0 is a real message that lifts the limit.
    std::optional<std::uint32_t> sent;
  };
  const Step steps[] = {
      {0, 0, {}},
      {5'000'000, 0, {}},  // never asked: nothing, however long
      {5'000'001, 200'000, 200'000},
      {5'500'000, 200'000, {}},
      {6'000'000, 200'000, {}},  // a microsecond short of the period
      {6'000'001, 200'000, 200'000},
      {6'100'000, 150'000, 150'000},
      {6'200'000, 0, 0},
      {7'100'000, 0, {}},
      {7'200'000, 0, 0},
      {8'200'000, 0, 0},
      {9'200'000, 0, {}},  // three zeros told: done
      {20'000'000, 0, {}},
      {20'000'001, 5'000'000, proto::kMostFrameIntervalUs},  // beyond the most the host takes
      {20'000'002, 3'000'000, {}},                           // the same ask once bounded
      {21'000'002, ~std::uint64_t{0}, proto::kMostFrameIntervalUs},
  };
  // One object lives through all steps, so the rows depend on their order. The ask at 5,000,001 is
  // repeated at 6,000,001, not at 6,000,000, and the change to 150,000 goes out without waiting
  // for the next second.
  FrameIntervalAsk ask;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_us);
    const auto sent = ask.due(step.window_us, step.at_us);
    // Has to be an ASSERT: it ends the test before an empty step.sent could be dereferenced below.
    ASSERT_EQ(sent.has_value(), step.sent.has_value());
    if (sent) {
      EXPECT_EQ(sent->interval_us, *step.sent);
    }
  }
}

TEST(FeedbackSequenceTest, EveryQueuedPacketTakesTheNextNumber) {
  FrameReceiver r(kRtt, false);
  FrameScript s;
  feed(r, s.frame(1, 0, kKey).all(), kT0);
  s.skip_seqs(300);
  feed(r, s.frame(1, 0).all(), kT0);
  queue_nacks(r, kT0 + 1);
  queue_arrival_reports(r, kT0 + 1'000'000);
  // The 300 missing sequences make two NACK packets and the arrivals one report. Numbering runs
  // across both kinds from 0.
  ASSERT_EQ(r.rx.outgoing.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(r.rx.outgoing[i].sequence, i);
}

struct EarlyRequestFixture : ::testing::TestWithParam<bool> {
  // Frame 1 shown; frame 2 lost a fragment and has no parity; frame 3 arrived at t3.
  void SetUp() override {
    feed(r, s.frame(2, 0, kKey).all(), kT0);
    std::vector<transport::DeliveredFrame> out;
    // Frame 1 has to be taken out first, so that the incomplete frame 2 is the next one due and
    // holds back frame 3.
    select_frames(r, kT0, out);
    ASSERT_EQ(out.size(), 1u);
    f2 = s.frame(2, 0);
    feed(r, arriving(f2, {1}), kT0 + 1'000);
    feed(r, s.frame(1, 0).all(), t3);
  }
  std::size_t requests_at(std::uint64_t t) {
    std::vector<transport::DeliveredFrame> out;
    select_frames(r, t, out);
    std::size_t n = 0;
    for (const auto& p : r.rx.outgoing) n += p.get<proto::KeyframeRequest>() != nullptr;
    // Emptied so that the next call counts only new requests.
    r.rx.outgoing.clear();
    return n;
  }
  // The 90 ms wait for frame 2 is measured from here, when a later frame showed up, not from frame
  // 2's own first packet.
  static constexpr std::uint64_t t3 = kT0 + 2'000;
  FrameReceiver r{kRtt, GetParam()};
  FrameScript s;
  ScriptedFrame f2;
};

TEST_P(EarlyRequestFixture, AskedOnceANackCouldNoLongerBeAnswered) {
  const bool early = GetParam();
  // wait 90 ms, NACK interval 17.5 ms: early from t3 + 72.5 ms on.
  EXPECT_EQ(requests_at(t3 + 72'500), 0u);
  // At 72,500 exactly one NACK interval of the wait is left (90,000 - 17,500), which still counts
  // as enough; a microsecond later it is not.
  EXPECT_EQ(requests_at(t3 + 72'501), early ? 1u : 0u);
  EXPECT_EQ(requests_at(t3 + 80'000), 0u) << "once per frame";
  EXPECT_EQ(r.counters.early_kfr, early ? 1u : 0u);
  // Given up at t3 + 90 ms: the ordinary request goes out at once only when
  // no early one was made for this frame.
  EXPECT_EQ(requests_at(t3 + 90'000), early ? 0u : 1u);
  EXPECT_EQ(r.counters.unrec, 1u);
  // One request in total either way: the early setting moves it forward but does not add a second.
  EXPECT_EQ(r.counters.kfr, 1u);
}

INSTANTIATE_TEST_SUITE_P(EarlyRequests, EarlyRequestFixture, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// An acknowledgement travels as a NACK whose first value is 1, followed by at least three more
// that fill InputAck in order. Values beyond the fourth are ignored, and 0xFFFFFFFF in the frame
// place reads as kNoAckFrame.
TEST(InputAckTest, OnlyAckListsAreAcknowledgements) {
  struct Case {
    const char* name;
    proto::PacketBody body;
    std::optional<InputAck> expected;
  } cases[] = {
      {"acknowledgement", proto::Nack{{1, 5, 7, 3}}, InputAck{5, 7, 3}},
      {"longer list", proto::Nack{{1, 5, 0xFFFF'FFFF, 0, 9}}, InputAck{5, kNoAckFrame, 0}},
      {"three values", proto::Nack{{1, 5, 7}}, std::nullopt},
      {"another list", proto::Nack{{2, 5, 7, 3}}, std::nullopt},
      {"other kind", proto::KeyframeRequest{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(input_ack_of(proto::Packet{1, c.body}), c.expected) << c.name;
}

// A lookup takes the entry with the largest frame number not above the one asked for, and gives 0
// when there is none: 19 finds the entry of frame 10, and 9 finds nothing.
TEST(AppliedInputMapTest, LookupAndLimit) {
  AppliedInputMap m;
  EXPECT_EQ(m.applied_for(100), 0u) << "empty";
  m.record(10, 3);
  m.record(20, 5);
  m.record(20, 6);  // overwritten
  struct Case {
    std::uint32_t frame;
    std::uint32_t applied;
  } cases[] = {{9, 0}, {10, 3}, {19, 3}, {20, 6}, {1000, 6}};
  for (const auto& c : cases) EXPECT_EQ(m.applied_for(c.frame), c.applied) << "frame " << c.frame;

  // With frames 10 and 20 this makes 602 entries. The 90 smallest go, namely 10, 20 and 100 to
  // 187, which leaves 188 to 699, or 512 entries.
  for (std::uint32_t f = 100; f < 100 + 600; ++f) m.record(f, f);
  EXPECT_EQ(m.size(), kMaxAppliedInputEntries);
  EXPECT_EQ(m.applied_for(187), 0u) << "the smallest frame numbers went first";
  EXPECT_EQ(m.applied_for(188), 188u);
}

}  // namespace
}  // namespace tr::media
