// The viewer's input relay against the host's input window over a lossy,
// reordering channel in both directions: every event reaches the sink once,
// in order, also across the wrap of the sequence numbers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tr/media/host_feedback.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/media/viewer_feedback.hpp"
#include "tr/media/viewer_loop.hpp"

namespace tr::media {
namespace {

class RecordingSink final : public session::InputSink {
 public:
  void inject(const session::InputEvent& event) override { xs.push_back(event.x); }
  void release() override {}
  std::vector<std::uint16_t> xs;
};

// Packets in flight: each is dropped with the given chance, else delivered
// after a delay between `min_us` and `max_us` (so later ones may overtake).
class LossyPath {
 public:
  // The generator is seeded, so a given seed repeats the same losses and delays and a failure can
  // be reproduced.
  LossyPath(std::uint32_t seed, double loss, std::uint64_t min_us, std::uint64_t max_us)
      : rng_(seed), loss_(loss), delay_us_(min_us, max_us) {}
  void send(const proto::Packet& p, std::uint64_t now_us) {
    if (loss_(rng_)) return;
    // Keyed by due time, so packets come out in the order they arrive, not the order they were
    // sent. With delays of 1 to 15 ms, one sent at 0 may be due at 15,000 and one sent at 4,000
    // already at 5,000.
    in_flight_.emplace(now_us + delay_us_(rng_), p);
  }
  std::vector<proto::Packet> arrived(std::uint64_t now_us) {
    std::vector<proto::Packet> out;
    while (!in_flight_.empty() && in_flight_.begin()->first <= now_us) {
      out.push_back(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::bernoulli_distribution loss_;
  std::uniform_int_distribution<std::uint64_t> delay_us_;
  std::multimap<std::uint64_t, proto::Packet> in_flight_;  // by due time
};

struct RelayRun {
  std::vector<std::uint16_t> injected;
  std::vector<std::uint16_t> sent;
  std::uint64_t resent = 0;
  std::size_t unacked_left = 0;
  std::uint32_t host_last_applied = 0;
};

// `first_seq`: the viewer's first input sequence; the host expects it.
RelayRun run_relay(std::uint32_t first_seq, std::size_t events, double loss, bool media_copies, std::uint32_t seed) {
  InputRelay relay;
  relay.next_input_seq = first_seq;
  RecordingSink sink;
  std::atomic<std::uint64_t> injected{0};
  std::atomic<std::uint32_t> last_seq{0};
  // The last argument is the sequence taken as already applied, one before the viewer's first, so
  // that the first event is next in turn.
  HostInput host(sink, injected, last_seq, 0, first_seq == 1 ? 0 : first_seq - 1);
  AppliedInputMap applied;
  // Different seeds make the three paths lose different packets, so a media copy can arrive where
  // the control one was lost.
  LossyPath to_host(seed, loss, 1'000, 15'000);
  LossyPath media_to_host(seed + 1, loss, 1'000, 15'000);
  LossyPath to_viewer(seed + 2, loss, 1'000, 15'000);
  constexpr std::uint64_t kRto = 30'000;
  constexpr std::uint64_t kStepUs = 1'000;
  RelayRun run;
  std::uint64_t now = 0;
  std::size_t queued = 0;
  // Events go out four per millisecond; then the run goes on until every one
  // is acknowledged (bounded, so a fault fails rather than hangs).
  for (std::uint64_t step = 0; step < 200'000; ++step, now += kStepUs) {
    for (int k = 0; k < 4 && queued < events; ++k, ++queued) {
      const auto x = static_cast<std::uint16_t>(queued);
      run.sent.push_back(x);
      const proto::Packet p = queue_input_event(relay, proto::PointerMove{x, 0}, 0, now, now);
      to_host.send(p, now);
      if (media_copies) media_to_host.send(p, now);
    }
    // Media copies go in before the pass, so the status it returns covers them too.
    for (auto& p : media_to_host.arrived(now)) host.receive_media_input(p, now);
    if (auto status = host.input_pass(to_host.arrived(now), now)) to_viewer.send(*status, now);
    std::vector<InputAck> acks;
    for (auto& p : to_viewer.arrived(now))
      if (auto ack = input_ack_of(p)) acks.push_back(*ack);
    // Runs on every step, even without acknowledgements, because it also finds the events that
    // have waited longer than kRto. Resends use the control path alone, where they can be lost
    // again.
    for (auto& p : apply_input_acks(relay, acks, applied, now, kRto)) to_host.send(p, now);
    // An empty list is not enough to stop: all events sent so far may be acknowledged while others
    // are still to be queued.
    if (queued == events && relay.unacked.empty()) break;
  }
  run.injected = sink.xs;
  run.resent = relay.retransmitted;
  run.unacked_left = relay.unacked.size();
  run.host_last_applied = host.last_applied();
  return run;
}

TEST(InputRelayTest, EveryEventArrivesOnceInOrderUnderLoss) {
  struct Case {
    std::string name;
    std::uint32_t first_seq;
    double loss;
    bool media_copies;
    std::uint32_t last_applied;  // the sequence of the last of 3000 events
  };
  constexpr std::uint32_t kMax = 0xFFFF'FFFF;
  // Starting at kMax - 1499, 1500 events take the numbers up to kMax, and the other 1500 get 1 to
  // 1500. Starting at kMax - 10, 11 events come before the wrap, which leaves 3000 - 11 = 2989.
  const std::vector<Case> cases = {
      {"no loss, numbering from 1", 1, 0.0, false, 3000},
      {"5 % loss both ways", 1, 0.05, false, 3000},
      {"5 % loss across the wrap", kMax - 1499, 0.05, false, 1500},
      {"5 % loss across the wrap with copies on the media channel", kMax - 1499, 0.05, true, 1500},
      {"20 % loss across the wrap", kMax - 10, 0.20, true, 2989},
  };
  for (const auto& c : cases) {
    const RelayRun run = run_relay(c.first_seq, 3000, c.loss, c.media_copies, 7);
    EXPECT_EQ(run.injected, run.sent) << c.name;
    EXPECT_EQ(run.unacked_left, 0u) << c.name;
    EXPECT_EQ(run.host_last_applied, c.last_applied) << c.name;
    if (c.loss > 0) {
      EXPECT_GT(run.resent, 0u) << c.name << ": losses must have been repaired by resends";
    }
  }
}

TEST(InputRelayTest, NumberingSkipsZeroAndRecordsTags) {
  struct Case {
    std::string name;
    std::uint32_t next;
    std::uint32_t tag;
    std::uint32_t given;
    std::uint32_t next_after;
    bool tagged;
  };
  const std::vector<Case> cases = {
      {"first event of a session", 1, 0, 1, 2, false},
      {"the largest value is given, then 1", 0xFFFF'FFFF, 42, 0xFFFF'FFFF, 1, true},
      {"tag 0 adds no tag", 7, 0, 7, 8, false},
      {"a tag is kept with its sequence", 9, 42, 9, 10, true},
  };
  for (const auto& c : cases) {
    InputRelay relay;
    relay.next_input_seq = c.next;
    const proto::Packet p = queue_input_event(relay, proto::PointerMove{1, 2}, c.tag, 5, 6);
    EXPECT_EQ(p.sequence, c.given) << c.name;
    EXPECT_EQ(relay.next_input_seq, c.next_after) << c.name;
    ASSERT_EQ(relay.unacked.size(), 1u) << c.name;
    // The relay times resends from the last argument, 6, and not from the 5 before it.
    EXPECT_EQ(relay.unacked.front().last_sent_us, 6u) << c.name;
    EXPECT_EQ(relay.input_tags.size(), c.tagged ? 1u : 0u) << c.name;
    // front() on an empty list is undefined, so it is read only where a tag is expected.
    if (c.tagged) {
      EXPECT_EQ(relay.input_tags.front(), std::make_pair(c.given, c.tag)) << c.name;
    }
  }
}

TEST(InputRelayTest, AcknowledgementsAndDisplayTagsAreSerialAcrossTheWrap) {
  constexpr std::uint32_t kMax = 0xFFFF'FFFF;
  InputRelay relay;
  relay.next_input_seq = kMax - 1;
  for (std::uint32_t tag = 1; tag <= 4; ++tag) (void)queue_input_event(relay, proto::PointerMove{}, tag * 10, 0, 0);
  // Sequences kMax - 1, kMax, 1, 2 with tags 10, 20, 30, 40.
  AppliedInputMap applied;
  (void)apply_input_acks(relay, {InputAck{kMax, kNoAckFrame, 0}}, applied, 0, 1'000'000);
  // An acknowledgement is cumulative: kMax also clears kMax - 1. The clock stays at 0 and the
  // timeout is a second, so no resend is due in this test.
  EXPECT_EQ(relay.unacked.size(), 2u) << "the two before the wrap are acknowledged";
  EXPECT_EQ(take_display_tag(relay, 0), 0u) << "nothing applied yet keeps every tag";
  // Both 10 and 20 belong to applied events, and the newer one is returned. Tags 30 and 40 belong
  // to sequences 1 and 2, which come after kMax despite being smaller, so they are kept.
  EXPECT_EQ(take_display_tag(relay, kMax), 20u);
  (void)apply_input_acks(relay, {InputAck{kMax - 1, kNoAckFrame, 0}}, applied, 0, 1'000'000);
  EXPECT_EQ(relay.unacked.size(), 2u) << "an older acknowledgement changes nothing";
  (void)apply_input_acks(relay, {InputAck{1, kNoAckFrame, 0}}, applied, 0, 1'000'000);
  EXPECT_EQ(relay.unacked.size(), 1u);
  EXPECT_EQ(relay.acked_input_seq, 1u);
  // Sequence 2 covers the tags of both 1 and 2, so 30 is passed over in favour of 40. The lookup
  // goes by the sequence passed in, not by acked_input_seq, which is still 1.
  EXPECT_EQ(take_display_tag(relay, 2), 40u);
}

}  // namespace
}  // namespace tr::media
