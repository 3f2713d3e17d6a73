/*
 * Exercises the host's side of viewer feedback: ordering input events before they reach the sink,
 * acknowledging them, and answering requests for lost video fragments. Input from the control and
 * media channels goes through one window, which holds back events that arrive early and drops
 * repeats. Status packets report the last applied sequence and, for a frame, which input it
 * reflects. For lost fragments, the send history decides whether a request is served, and a queue
 * without duplicates holds what is to be resent. Times are passed in as plain numbers, so the
 * tests need no sleeping.
 */
#include "tr/media/host_feedback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr::media {
namespace {

// Keeps every injected event and counts releases.
class RecordingSink final : public session::InputSink {
 public:
  void inject(const session::InputEvent& event) override { events.push_back(event); }
  void release() override { ++releases; }
  std::vector<session::InputEvent> events;
  int releases = 0;
};

proto::Packet input_packet(std::uint32_t seq, proto::InputAction action = proto::PointerMove{}) {
  return proto::Packet{seq, proto::InputEvent{0, action}};
}

// Puts the sequence into the x coordinate, so the x values seen by the sink show which events were
// applied and in what order.
proto::Packet move_to(std::uint32_t seq) {
  return input_packet(seq, proto::PointerMove{static_cast<std::uint16_t>(seq), 0});
}

// A status travels as a Nack packet whose list is not a list of lost packets. Its entries from the
// second on are the last applied input, the frame, and the input that frame reflects; 0xFFFF'FFFF
// stands for no frame. A missing packet or one of another type gives an empty list.
std::vector<std::uint32_t> status_values(const std::optional<proto::Packet>& p) {
  if (!p) return {};
  const auto* list = p->get<proto::Nack>();
  return list ? list->sequences : std::vector<std::uint32_t>{};
}

// HostInput is built on the sink and the two atomics, so they must be declared before it: members
// are constructed in this order and destroyed in reverse.
struct InputFixture {
  RecordingSink sink;
  std::atomic<std::uint64_t> injected{0};
  std::atomic<std::uint32_t> last_seq{0};
  HostInput input{sink, injected, last_seq, 0};

  std::vector<std::uint16_t> injected_xs() const {
    std::vector<std::uint16_t> xs;
    for (const auto& e : sink.events) xs.push_back(e.x);
    return xs;
  }
};

TEST(HostInputTest, AppliesInSequenceOrderAndAcknowledgesEveryPass) {
  struct Pass {
    std::string name;
    std::vector<std::uint32_t> arriving;
    std::vector<std::uint16_t> injected_so_far;
    std::uint32_t last_applied;
  };
  // The rows build on each other. With 3 applied, 4099 is exactly 4096 ahead and is kept, while
  // 4100 is dropped. The last row applies 4 and 5, but 4099 still lacks 6 to 4098. A row that
  // applies nothing still gets a status, so the viewer learns that its repeat was unneeded.
  const std::vector<Pass> passes = {
      {"first event applies", {1}, {1}, 1},
      {"an event ahead of its turn waits", {3}, {1}, 1},
      {"the missing one releases the waiting one", {2}, {1, 2, 3}, 3},
      {"a repeat of an applied event is dropped", {2}, {1, 2, 3}, 3},
      {"4096 ahead is stored", {3 + 4096}, {1, 2, 3}, 3},
      {"4097 ahead is dropped", {3 + 4097}, {1, 2, 3}, 3},
      {"several in one pass apply in order", {5, 4}, {1, 2, 3, 4, 5}, 5},
  };
  InputFixture f;
  std::uint64_t now = 1'000;
  std::uint32_t status_seq = 0;
  for (const auto& pass : passes) {
    std::vector<proto::Packet> packets;
    for (auto s : pass.arriving) packets.push_back(move_to(s));
    auto status = f.input.input_pass(std::move(packets), now);
    ASSERT_TRUE(status.has_value()) << pass.name;
    EXPECT_EQ(status->sequence, ++status_seq) << pass.name;
    EXPECT_EQ(status_values(status), (std::vector<std::uint32_t>{1, pass.last_applied, 0xFFFF'FFFF, 0})) << pass.name;
    EXPECT_EQ(f.injected_xs(), pass.injected_so_far) << pass.name;
    EXPECT_EQ(f.last_seq.load(), pass.last_applied) << pass.name;
    now += 1'000;
  }
  EXPECT_EQ(f.injected.load(), 5u);
  EXPECT_EQ(f.input.reordered(), 1u);  // 4099 still waits
}

TEST(HostInputTest, RepeatsTheStatusForASecondAfterInput) {
  InputFixture f;
  struct Step {
    std::string name;
    std::uint64_t at_us;
    bool input;
    bool status_sent;
  };
  // Repeats are spaced from the last status sent, not from the input: after 100,000 the next is
  // due at 125,000 and then at 150,000, so 160,000 is too early. Calls that send nothing do not
  // push the next repeat back.
  const std::vector<Step> steps = {
      {"nothing before any input", 10'000, false, false},
      {"input answers at once", 100'000, true, true},
      {"too soon to repeat", 124'999, false, false},
      {"25 ms later it repeats", 125'000, false, true},
      {"and again 25 ms after that", 150'000, false, true},
      {"not within 25 ms", 160'000, false, false},
      {"still within the second", 1'099'999, false, true},
      {"a second after the input it stops", 1'100'000, false, false},
  };
  for (const auto& s : steps) {
    std::vector<proto::Packet> packets;
    if (s.input) packets.push_back(move_to(1));
    EXPECT_EQ(f.input.input_pass(std::move(packets), s.at_us).has_value(), s.status_sent) << s.name;
  }
}

TEST(HostInputTest, OtherControlPacketsAreNotInput) {
  InputFixture f;
  std::vector<proto::Packet> packets;
  packets.push_back(proto::Packet{1, proto::KeyframeRequest{}});
  EXPECT_FALSE(f.input.input_pass(std::move(packets), 5'000).has_value());
  EXPECT_TRUE(f.sink.events.empty());
}

TEST(HostInputTest, FrameStatusCarriesTheFrameAndItsInput) {
  InputFixture f;
  (void)f.input.input_pass({move_to(1), move_to(2)}, 1'000);
  auto status = f.input.frame_status(77, 1);
  // Frame statuses share one numbering with those from input_pass, which took 1. The list can name
  // two inputs: 2 is the last applied, while frame 77 reflects only input 1.
  EXPECT_EQ(status.sequence, 2u);
  EXPECT_EQ(status_values(status), (std::vector<std::uint32_t>{1, 2, 77, 1}));
}

TEST(HostInputTest, ReleasesHeldButtonsThenKeysInReverseOrder) {
  struct Case {
    std::string name;
    std::vector<proto::InputAction> actions;
    std::vector<session::InputEvent> released;
  };
  // Fields left alone keep their defaults, and the comparison covers them too, so a release must
  // carry no other data. The 0x02 given with a key press, for example, is not repeated in its
  // release.
  auto button_up = [](std::uint8_t b) {
    session::InputEvent e;
    e.kind = session::InputEvent::Kind::Button;
    e.button = b;
    return e;
  };
  auto key_up = [](std::uint16_t hid) {
    session::InputEvent e;
    e.kind = session::InputEvent::Kind::Key;
    e.hid = hid;
    return e;
  };
  const std::vector<Case> cases = {
      {"button then key", {proto::PointerButton{1, true}, proto::Key{0x02, true, 4}}, {button_up(1), key_up(4)}},
      {"last pressed is released first",
       {proto::PointerButton{0, true}, proto::PointerButton{2, true}, proto::Key{0, true, 4}, proto::Key{0, true, 5}},
       {button_up(2), button_up(0), key_up(5), key_up(4)}},
      {"a key pressed twice and released once is not held",
       {proto::Key{0, true, 4}, proto::Key{0, true, 4}, proto::Key{0, false, 4}},
       {}},
      {"a released button is not held", {proto::PointerButton{1, true}, proto::PointerButton{1, false}}, {}},
  };
  for (const auto& c : cases) {
    InputFixture f;
    std::vector<proto::Packet> packets;
    std::uint32_t seq = 0;
    for (const auto& a : c.actions) packets.push_back(input_packet(++seq, a));
    (void)f.input.input_pass(std::move(packets), 1'000);
    // The sink has already recorded the presses; only what comes after this point was caused by
    // release_all.
    const std::size_t before = f.sink.events.size();
    f.input.release_all();
    std::vector<session::InputEvent> released(f.sink.events.begin() + static_cast<std::ptrdiff_t>(before),
                                              f.sink.events.end());
    EXPECT_EQ(released, c.released) << c.name;
    // The sink is told to release once even when nothing was held.
    EXPECT_EQ(f.sink.releases, 1) << c.name;
  }
}

TEST(HostInputTest, MediaChannelInputGoesThroughTheSameWindow) {
  // A resent event can arrive once on each channel; it must fire once, in order.
  InputFixture f;
  f.input.receive_media_input(input_packet(2, proto::PointerButton{1, true}), 1'000);
  EXPECT_TRUE(f.sink.events.empty()) << "2 waits for 1";
  (void)f.input.input_pass({input_packet(1, proto::PointerMove{9, 9})}, 2'000);
  ASSERT_EQ(f.sink.events.size(), 2u);
  EXPECT_EQ(f.sink.events[1].kind, session::InputEvent::Kind::Button);
  f.input.receive_media_input(input_packet(2, proto::PointerButton{1, true}), 3'000);
  (void)f.input.input_pass({input_packet(2, proto::PointerButton{1, true})}, 3'000);
  EXPECT_EQ(f.sink.events.size(), 2u) << "copies of an applied event are dropped";
  EXPECT_EQ(f.input.last_applied(), 2u);
  EXPECT_EQ(f.input.held_buttons(), (std::vector<std::uint8_t>{1}));
}

TEST(HostInputTest, MediaChannelInputIsAcknowledgedOnTheNextPass) {
  InputFixture f;
  // This call returns nothing, so the acknowledgement has to wait for the next input_pass, which
  // sends it even though that pass brings no packets.
  f.input.receive_media_input(move_to(1), 1'000);
  EXPECT_EQ(status_values(f.input.input_pass({}, 1'500)), (std::vector<std::uint32_t>{1, 1, 0xFFFF'FFFF, 0}));
}

TEST(HostInputTest, OrderingHoldsAcrossTheSequenceWrap) {
  // Numbering goes 2^32 - 2, 2^32 - 1, then 1 (0 is never used).
  struct Case {
    std::string name;
    std::uint32_t start;  // last applied before the case
    std::vector<std::uint32_t> arriving;
    std::vector<std::uint32_t> applied;  // in injection order
  };
  constexpr std::uint32_t kMax = 0xFFFF'FFFF;
  // Each start value is the last applied sequence. From kMax - 1, events 1 and 2 wait until kMax
  // arrives, then all three apply. After 3, kMax and kMax - 5 count as old although they are
  // larger numbers, and only 4 applies. From kMax - 10, event 4000 is 4,010 steps ahead and fits
  // the window, but stays waiting because kMax - 8 is missing.
  const std::vector<Case> cases = {
      {"in order across the wrap", kMax - 2, {kMax - 1, kMax, 1, 2}, {kMax - 1, kMax, 1, 2}},
      {"1 before the top waits for it", kMax - 1, {1, 2, kMax}, {kMax, 1, 2}},
      {"old events from before the wrap are duplicates", 3, {kMax, kMax - 5, 4}, {4}},
      {"0 is never a sequence", kMax, {0, 1}, {1}},
      {"the window reaches across the wrap", kMax - 10, {4000, kMax - 9}, {kMax - 9}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    std::atomic<std::uint64_t> injected{0};
    std::atomic<std::uint32_t> last_seq{0};
    HostInput input(sink, injected, last_seq, 0, c.start);
    std::vector<proto::Packet> packets;
    for (auto s : c.arriving)
      packets.push_back(input_packet(s, proto::PointerMove{static_cast<std::uint16_t>(s & 0xFFFF), 0}));
    (void)input.input_pass(std::move(packets), 1'000);
    std::vector<std::uint32_t> xs;
    for (const auto& e : sink.events) xs.push_back(e.x);
    std::vector<std::uint32_t> want;
    // The x coordinate has 16 bits, so the expected sequences are cut the same way: kMax becomes
    // 0xFFFF.
    for (auto s : c.applied) want.push_back(s & 0xFFFF);
    EXPECT_EQ(xs, want) << c.name;
    if (!c.applied.empty()) {
      EXPECT_EQ(input.last_applied(), c.applied.back()) << c.name;
    }
  }
}

proto::Packet fragment(std::uint32_t seq) {
  proto::VideoFragment v;
  v.payload = {1, 2, 3};
  return proto::Packet{seq, v};
}

TEST(NackTest, ServesFromTheHistoryWithinItsLimits) {
  struct Step {
    std::string name;
    std::uint32_t sequence;
    std::uint64_t at_us;
    NackVerdict verdict;
  };
  SendHistory history;
  for (std::uint32_t s = 100; s < 110; ++s) history.insert(fragment(s));
  RetransmitQueue queue;
  // A request that comes too soon does not use up one of the four allowed. Those at 1,000,000,
  // 1,010,000, 1,020,000 and 1,030,000 count, so the one at 1,040,000 is refused. The limit is
  // kept per fragment, which is why 105 can still be queued at that moment.
  const std::vector<Step> steps = {
      {"first NACK queues", 100, 1'000'000, NackVerdict::Queued},
      {"again within 10 ms is skipped", 100, 1'009'999, NackVerdict::TooSoon},
      {"after 10 ms it counts but is queued once", 100, 1'010'000, NackVerdict::AlreadyQueued},
      {"third", 100, 1'020'000, NackVerdict::AlreadyQueued},
      {"fourth", 100, 1'030'000, NackVerdict::AlreadyQueued},
      {"a fifth is refused", 100, 1'040'000, NackVerdict::Refused},
      {"a sequence never sent is refused", 99, 1'040'000, NackVerdict::Refused},
      {"another fragment queues behind", 105, 1'040'000, NackVerdict::Queued},
  };
  for (const auto& s : steps) EXPECT_EQ(serve_nack(history, queue, s.sequence, s.at_us), s.verdict) << s.name;
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.front(), 100u);
  queue.pop();
  EXPECT_EQ(queue.front(), 105u);
  EXPECT_TRUE(queue.push(100));  // popped numbers may be queued again
}

TEST(NackTest, RepeatsWaitForTheGivenRoundTrip) {
  // On a queued path the sender's round trip is far above 10 ms; a repeated
  // NACK before it has passed is answered by the retransmission on its way.
  SendHistory history;
  history.insert(fragment(7));
  RetransmitQueue queue;
  constexpr std::uint64_t kRoundTripUs = 250'000;
  EXPECT_EQ(serve_nack(history, queue, 7, 1'000'000, kRoundTripUs), NackVerdict::Queued);
  // Takes the number out as if it had been resent; otherwise the last request would report
  // AlreadyQueued instead of Queued.
  queue.pop();
  EXPECT_EQ(serve_nack(history, queue, 7, 1'050'000, kRoundTripUs), NackVerdict::TooSoon);
  EXPECT_EQ(serve_nack(history, queue, 7, 1'249'999, kRoundTripUs), NackVerdict::TooSoon);
  // Exactly 250,000 after the first request. The two early requests in between did not restart the
  // wait.
  EXPECT_EQ(serve_nack(history, queue, 7, 1'250'000, kRoundTripUs), NackVerdict::Queued);
}

TEST(NackTest, FragmentsLeaveTheHistoryAfter4096Newer) {
  SendHistory history;
  RetransmitQueue queue;
  history.insert(fragment(1));
  // Adds 2 up to kSendHistoryCapacity, which together with 1 fills the history exactly. The next
  // insert pushes out the oldest entry; that its number jumps to 10,000 makes no difference, since
  // entries are counted, not number distance.
  for (std::uint32_t s = 2; s < 2 + kSendHistoryCapacity - 1; ++s) history.insert(fragment(s));
  EXPECT_TRUE(history.contains(1));
  history.insert(fragment(10'000));
  EXPECT_FALSE(history.contains(1));
  EXPECT_EQ(history.size(), kSendHistoryCapacity);
  EXPECT_EQ(serve_nack(history, queue, 1, 0), NackVerdict::Refused);
}

TEST(RequestMarksTest, KeepsAtMost64ReferenceAcks) {
  RequestMarks marks;
  for (std::uint32_t i = 0; i < 70; ++i) marks.mark_ltr_ack(i);
  // Once 64 are held, further marks are ignored rather than replacing older ones: 0 to 63 stay and
  // 64 to 69 are lost.
  EXPECT_EQ(marks.ltr_acks.size(), kMaxLtrAcksPerPacket);
  EXPECT_EQ(marks.ltr_acks.back(), 63u);
}

}  // namespace
}  // namespace tr::media
