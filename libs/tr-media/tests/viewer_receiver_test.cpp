/*
 * Checks the viewer's frame receiver below the loop, by calling its functions directly with the
 * time as an argument. Packets go in through feed(), select() decides what may be shown at a given
 * moment, and the outcome is read from the frame numbers, the counters and the packets waiting in
 * r.rx.outgoing. Nothing happens between calls, so a deadline takes effect at the next select()
 * and can be tested one microsecond before and exactly on time.
 */
#include "tr/media/viewer_receiver.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tr/media/viewer_feedback.hpp"
#include "viewer_frames_util.hpp"

namespace tr::media {
namespace {

using test::FrameScript;
using test::ScriptedFrame;
using transport::DeliveredFrame;

constexpr std::uint64_t kT0 = 5'000'000;
constexpr std::uint64_t kRtt = 10'000;  // wait 90 ms, keyframe interval 100 ms
constexpr std::uint8_t kKey = proto::kFrameFlagKeyframe;

void feed(FrameReceiver& r, const std::vector<proto::Packet>& packets, std::uint64_t at) {
  for (const auto& p : packets) fec_receive(r, p, at);
}

// Leaves out fragments by their index within the frame, not by sequence number. The repair shards
// are kept, so a frame stays incomplete for certain if it was scripted with none.
std::vector<proto::Packet> without(const ScriptedFrame& f, std::vector<std::size_t> lost_fragments) {
  std::vector<proto::Packet> out;
  for (std::size_t i = 0; i < f.fragments.size(); ++i)
    if (std::find(lost_fragments.begin(), lost_fragments.end(), i) == lost_fragments.end())
      out.push_back(f.fragments[i]);
  out.insert(out.end(), f.parity.begin(), f.parity.end());
  return out;
}

std::vector<std::uint32_t> numbers(const std::vector<DeliveredFrame>& frames) {
  std::vector<std::uint32_t> out;
  for (const auto& f : frames) out.push_back(f.frame_id);
  return out;
}

// Empties the whole outgoing list, packets of other kinds included, so the next call shows just
// the requests made since this one.
std::vector<proto::KeyframeRequest> keyframe_requests(FrameReceiver& r) {
  std::vector<proto::KeyframeRequest> out;
  for (const auto& p : r.rx.outgoing)
    if (const auto* k = p.get<proto::KeyframeRequest>()) out.push_back(*k);
  r.rx.outgoing.clear();
  return out;
}

std::vector<std::uint32_t> select(FrameReceiver& r, std::uint64_t now) {
  std::vector<DeliveredFrame> out;
  select_frames(r, now, out);
  return numbers(out);
}

TEST(FrameWaitTest, ClampedBetween40And180Ms) {
  // From 10 to 20 ms the wait grows from 90 to 130 ms, so 4 ms for each millisecond. At that rate
  // 50 ms would give 250 ms, which is cut to 180. The last case would wrap in 64 bits if it were
  // multiplied before being limited.
  struct Case {
    const char* name;
    std::uint64_t rtt;
    std::uint64_t wait;
  } cases[] = {
      {"floor of the round trip", 10'000, 90'000},
      {"mid range", 20'000, 130'000},
      {"long round trip clamps", 50'000, 180'000},
      {"absurd estimate does not overflow", ~std::uint64_t{0} / 2, 180'000},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_wait_us(c.rtt), c.wait) << c.name;
  EXPECT_EQ(FrameReceiver(1'000, false).rtt_us(), kMinViewerRttUs) << "start estimate raised to 10 ms";
}

// The round-trip estimate against the link's round trips, passed in order
// (0: the link has measured none yet).
TEST(RoundTripEstimateTest, FollowsTheLinksRoundTrip) {
  // The first measured round trip replaces the default, even with a smaller value, though not
  // below the 10 ms floor. After that the link can raise the estimate but not lower it, and a 0 is
  // passed over.
  struct Case {
    const char* name;
    std::uint64_t at_start;
    std::vector<std::uint64_t> link;
    std::uint64_t estimate;
  } cases[] = {
      {"none measured yet: a long default", 0, {0, 0}, kUnmeasuredViewerRttUs},
      {"the link's first one replaces the default", 0, {0, 40'000}, 40'000},
      {"a first one below 10 ms is raised", 0, {2'000}, kMinViewerRttUs},
      {"a longer one raises the estimate", 40'000, {0, 90'000}, 90'000},
      {"a shorter one leaves it", 40'000, {25'000}, 40'000},
  };
  for (const auto& c : cases) {
    FrameReceiver r(c.at_start, false);
    for (std::uint64_t rtt : c.link) follow_link_rtt(r, rtt);
    EXPECT_EQ(r.rtt_us(), c.estimate) << c.name;
  }
}

TEST(FrameSelectionTest, NothingReceivedAsksForNothing) {
  FrameReceiver r(kRtt, false);
  // Ten seconds of passes without one packet: the wait for a first keyframe starts with the first
  // arrival, so it has not begun here.
  for (std::uint64_t t = kT0; t < kT0 + 10'000'000; t += 500'000) EXPECT_TRUE(select(r, t).empty());
  EXPECT_TRUE(r.rx.outgoing.empty());
  EXPECT_EQ(r.counters.kfr, 0u);
}

TEST(FrameSelectionTest, FirstKeyframeRequestHasReason2AfterTheWait) {
  FrameReceiver r(kRtt, false);
  FrameScript s;
  feed(r, s.frame(2, 0).all(), kT0);  // a complete delta frame: not shown before a keyframe

  // The wait for a 10 ms round trip is 90 ms from the first arrival. It has not run out one
  // microsecond earlier, and it has exactly on time.
  EXPECT_TRUE(select(r, kT0 + 89'999).empty());
  EXPECT_TRUE(keyframe_requests(r).empty());

  EXPECT_TRUE(select(r, kT0 + 90'000).empty());
  auto sent = keyframe_requests(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reason, proto::kKeyframeReasonBeforeFirstFrame);
  EXPECT_EQ(sent[0].last_frame_id, 0u);
  EXPECT_EQ(r.keyframe_deadline, kT0 + 90'000);
}

TEST(FrameSelectionTest, KeyframeRequestsAreSpacedByTheKeyframeInterval) {
  // The interval is three round trips but at least 100 ms: 10 ms would give 30 and is raised to
  // 100, while 50 ms gives 150.
  struct Case {
    const char* name;
    std::uint64_t rtt;
    std::uint64_t interval;
  } cases[] = {
      {"short round trip: 100 ms floor", 10'000, 100'000},
      {"50 ms round trip: three round trips", 50'000, 150'000},
  };
  for (const auto& c : cases) {
    FrameReceiver r(c.rtt, false);
    FrameScript s;
    feed(r, s.frame(1, 0).all(), kT0);
    // The first request is due after the frame wait, and the spacing is counted from the moment it
    // was sent.
    const std::uint64_t first = kT0 + frame_wait_us(c.rtt);
    select(r, first);
    ASSERT_EQ(keyframe_requests(r).size(), 1u) << c.name;
    select(r, first + c.interval - 1);
    EXPECT_TRUE(keyframe_requests(r).empty()) << c.name;
    select(r, first + c.interval);
    EXPECT_EQ(keyframe_requests(r).size(), 1u) << c.name;
    EXPECT_EQ(r.counters.kfr, 2u) << c.name;
  }
}

TEST(FrameSelectionTest, EarlierDeltaFramesAreDroppedWhenTheFirstKeyframeArrives) {
  FrameReceiver r(kRtt, false);
  FrameScript s;
  // Frames 1 and 2 are complete, but they cannot be shown without a keyframe before them. Keyframe
  // 3 makes them useless, so they leave the pending list.
  feed(r, s.frame(2, 0).all(), kT0);
  feed(r, s.frame(2, 0).all(), kT0 + 1'000);
  feed(r, s.frame(2, 1, kKey).all(), kT0 + 2'000);

  EXPECT_EQ(select(r, kT0 + 2'000), (std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(r.awaiting_keyframe);
  EXPECT_TRUE(r.rx.frames.empty());
  EXPECT_EQ(r.rx.counters.skipped, 0u) << "nothing was shown before, so nothing counts as skipped";
  EXPECT_EQ(r.rx.counters.delivered, 1u);
}

TEST(FrameSelectionTest, LongTermReferenceRefreshDoesNotEndTheKeyframeWait) {
  FrameReceiver r(kRtt, false);
  FrameScript s;
  // The frame is complete and carries reference flags, but not the keyframe flag, and the latter
  // is what ends the wait.
  constexpr std::uint8_t kLtrRefresh = 0x10;
  feed(r, s.frame(2, 0, kLtrRefresh | proto::kFrameFlagLtr).all(), kT0);
  EXPECT_TRUE(select(r, kT0 + 1).empty());
  EXPECT_TRUE(r.awaiting_keyframe);
}

// Starts each test past the first keyframe, so that the next frame from the script is number 2. A
// failed assertion in SetUp() keeps the test body from running.
struct StreamingFixture : ::testing::Test {
  // Frame 1 (a keyframe) is shown; the receiver is streaming.
  void SetUp() override {
    feed(r, s.frame(2, 0, kKey).all(), kT0);
    ASSERT_EQ(select(r, kT0), (std::vector<std::uint32_t>{1}));
  }
  FrameReceiver r{kRtt, false};
  FrameScript s;
};

TEST_F(StreamingFixture, FramesAreShownInOrderAsTheyComplete) {
  auto f2 = s.frame(3, 0);
  auto f3 = s.frame(2, 0);
  // Frame 2 lacks its middle fragment and has no repair shards, so it needs the resend. That comes
  // 28 ms after frame 3, well within the 90 ms wait, and releases both frames in one call.
  feed(r, without(f2, {1}), kT0 + 1'000);
  feed(r, f3.all(), kT0 + 2'000);
  EXPECT_TRUE(select(r, kT0 + 2'000).empty()) << "frame 3 waits for frame 2";
  feed(r, {f2.fragments[1]}, kT0 + 30'000);  // the retransmission
  EXPECT_EQ(select(r, kT0 + 30'000), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(r.counters.unrec, 0u);
}

TEST_F(StreamingFixture, LateFrameIsGivenUpAfterTheWaitAndAKeyframeIsRequestedAtOnce) {
  auto f2 = s.frame(3, 0);
  auto f3 = s.frame(2, 0);
  feed(r, without(f2, {1}), kT0 + 1'000);
  // The wait runs from here, when a later complete frame is first held up by frame 2, and not from
  // frame 2's own first packet 4 ms earlier.
  const std::uint64_t t3 = kT0 + 5'000;
  feed(r, f3.all(), t3);

  EXPECT_TRUE(select(r, t3 + 89'999).empty());
  EXPECT_TRUE(keyframe_requests(r).empty());

  EXPECT_TRUE(select(r, t3 + 90'000).empty()) << "frame 3 is a delta frame: it waits for a keyframe";
  auto sent = keyframe_requests(r);
  ASSERT_EQ(sent.size(), 1u);
  // The wait before has already used up the time, so the request goes out in the same call that
  // gives the frame up, and names frame 2 as the last one.
  EXPECT_EQ(sent[0].reason, proto::kKeyframeReasonLater);
  EXPECT_EQ(sent[0].last_frame_id, 2u);
  EXPECT_EQ(r.counters.unrec, 1u);
  EXPECT_EQ(r.counters.timed_out, 1u);
  // This counter runs from frame 2's first packet, so it is 94 ms: 5 + 90 - 1. The freeze is
  // counted from t3 instead.
  EXPECT_EQ(r.counters.given_up_wait_us, t3 + 90'000 - (kT0 + 1'000));
  EXPECT_EQ(r.freeze_started, t3);
  EXPECT_TRUE(r.awaiting_keyframe);

  // The keyframe comes 200 ms after the freeze began, so both the total and the longest freeze are
  // 200'000. Showing it also clears the freeze and the request deadline.
  const std::uint64_t t5 = t3 + 200'000;
  feed(r, s.frame(2, 0, kKey).all(), t5);
  EXPECT_EQ(select(r, t5), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(r.rx.counters.skipped, 1u) << "frame 3 was jumped over";
  EXPECT_EQ(r.counters.freeze_total_us, t5 - t3);
  EXPECT_EQ(r.counters.freeze_max_us, t5 - t3);
  EXPECT_FALSE(r.freeze_started);
  EXPECT_FALSE(r.keyframe_deadline);
}

TEST_F(StreamingFixture, CompleteKeyframeOvertakesAnIncompleteFrame) {
  auto f2 = s.frame(3, 0);
  feed(r, without(f2, {0}), kT0 + 1'000);
  feed(r, s.frame(2, 0).all(), kT0 + 2'000);
  feed(r, s.frame(2, 0, kKey).all(), kT0 + 3'000);
  // Keyframe 4 needs nothing before it, so it is shown without waiting for frame 2. Frames 2 and 3
  // count as skipped, but not as unrecoverable, because no wait ran out.
  EXPECT_EQ(select(r, kT0 + 3'000), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(r.rx.counters.skipped, 2u);
  EXPECT_EQ(r.counters.unrec, 0u);
  EXPECT_FALSE(r.awaiting_keyframe);
}

TEST_F(StreamingFixture, OnlyLateWithNothingBehindItWaitsForever) {
  auto f2 = s.frame(3, 0);
  feed(r, without(f2, {2}), kT0 + 1'000);
  // Even after 10 s frame 2 is not given up. The wait is started by a later frame being held up,
  // and here there is none to show in its place.
  EXPECT_TRUE(select(r, kT0 + 10'000'000).empty());
  EXPECT_EQ(r.counters.unrec, 0u);
  EXPECT_FALSE(r.awaiting_keyframe);
}

TEST(PendingTrimTest, OldestFramesBeyond512AreDroppedAndNotNacked) {
  FrameReceiver r(kRtt, false);
  FrameScript s;
  std::vector<ScriptedFrame> frames;
  // Each frame has two fragments and just the first arrives, so 600 incomplete frames pile up with
  // a gap in each.
  for (int i = 0; i < 600; ++i) {
    frames.push_back(s.frame(2, 0));
    feed(r, {frames.back().fragments[0]}, kT0 + static_cast<std::uint64_t>(i));  // fragment 1 lost
  }
  ASSERT_EQ(r.rx.frames.size(), 600u);
  trim_pending(r);
  ASSERT_EQ(r.rx.frames.size(), 512u);
  // 600 - 512 = 88 frames go, at index 0 to 87, so the oldest one left is at index 88. The horizon
  // is the sequence just past the last dropped frame; gaps below it are no longer asked for.
  EXPECT_EQ(r.rx.frames.begin()->second.frame_id, frames[88].id);
  ASSERT_TRUE(r.rx.horizon);
  EXPECT_EQ(static_cast<std::uint32_t>(*r.rx.horizon), frames[87].end_seq());

  // Nearly a second after the last arrival, so the losses are old enough to be asked for.
  queue_nacks(r, kT0 + 1'000'000);
  std::size_t nacked = 0;
  for (const auto& p : r.rx.outgoing) {
    for (std::uint32_t seq : p.get<proto::Nack>()->sequences) {
      EXPECT_GE(seq, frames[88].first_seq);
      ++nacked;
    }
  }
  // The newest frame's loss is not yet known: nothing came after it.
  EXPECT_EQ(nacked, 511u);
}

TEST(ReceiverStatsTest, CountersInTheirPublishedOrder) {
  FrameReceiver r(kRtt, false);
  // Each counter is given its own place in the published list as its value, so two fields that
  // changed places would show up as numbers out of order.
  r.rx.counters = {1, 2, 3, 6, 15, 0, 5};  // pkts, ignored, delivered, fec_rec, rtx, ltr, skipped
  r.counters = {4, 7, 8, 9, 10, 11, 12, 13, 14};
  std::array<std::uint64_t, kReceiverStatsCount> expected = {1,  2,  3,  4,  5,  6,  7, 8, 9,
                                                             10, 11, 12, 13, 14, 15, 0, 0, 0};
  EXPECT_EQ(receiver_stats(r), expected);
}

}  // namespace
}  // namespace tr::media
