// The receive path, stream creation, ack generation, the send pass and the
// tick of one table, driven by hand with a manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rstream_support.hpp"

namespace tr::stream {
namespace {

using testing::ack_dgram;
using testing::data_dgram;
using testing::of_kind;
using testing::reset_dgram;
using testing::Rig;
using testing::Seen;
using tr::base::Bytes;

// The payload of a full data datagram. The stalled-reader test expects a window of 8 * kMp to
// leave in exactly eight datagrams, so this has to match what the sender puts into one.
constexpr std::size_t kMp = 1115;

// Another thread holds a stream's lock (a reader or writer copying, perhaps
// preempted) from construction until release().
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(std::mutex& mu)
      : thread_([this, &mu] {
          std::lock_guard lock(mu);
          held_.set_value();
          release_.get_future().wait();
        }) {
    // The constructor returns only once the thread owns the mutex, so a test can rely on the lock
    // being taken from the next statement on.
    held_.get_future().wait();
  }
  ~LockHeldElsewhere() { release(); }
  void release() {
    // After an explicit release() the thread is already joined, so the destructor's second call
    // stops here; setting the promise twice would throw. The join also means that the mutex is
    // free when release() returns.
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  // Declared before the thread, so both promises exist when it starts to use them.
  std::promise<void> held_, release_;
  std::thread thread_;
};

// Does one read into a 1 MiB buffer and cuts the result to the bytes delivered. A failed read is
// recorded as a test failure and gives an empty result.
Bytes read_now(StreamHandle& h) {
  Bytes out(1 << 20);
  auto r = h.read(out);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  out.resize(r.ok() ? *r : 0);
  return out;
}

// A stream whose lock a reader holds (copying out, perhaps preempted) does
// not hold up the other streams' datagrams of the same batch.
TEST(StreamTableReceive, BatchGoesOnPastAStreamAReaderHolds) {
  Rig rig;
  // The first datagrams create both streams and bring each to offset 100, so there is a lock to
  // hold and the batch has to move next_expected to 200.
  rig.feed(data_dgram(2, 0, 100));
  rig.feed(data_dgram(4, 0, 100));
  LockHeldElsewhere holder(rig.stream(2).mu);
  const std::vector<Bytes> batch = {data_dgram(2, 100, 100), data_dgram(4, 100, 100)};
  // The batch runs on its own thread because it cannot finish while stream 2 is held, and this
  // thread is the one that lets go.
  auto fed = std::async(std::launch::async, [&] { rstream_on_datagrams(*rig.table, batch); });
  bool four_taken = false;
  // Polls for up to about five seconds. The inner scope drops stream 4's lock before the sleep, as
  // the feeder needs that lock to make the progress being looked for.
  for (int i = 0; i < 500 && !four_taken; ++i) {
    {
      std::lock_guard lock(rig.stream(4).mu);
      four_taken = rig.stream(4).next_expected == 200;
    }
    if (!four_taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The release has to come before the wait: the batch still owes stream 2 its datagram, so
  // waiting first would never end.
  holder.release();
  fed.wait();
  EXPECT_TRUE(four_taken) << "stream 4 waited for stream 2's lock";
  std::lock_guard lock(rig.stream(2).mu);
  EXPECT_EQ(rig.stream(2).next_expected, 200u) << "stream 2 still taken once free";
}

TEST(StreamTableReceive, MalformedDatagramsChangeNothing) {
  Bytes valid = data_dgram(2, 0, 10);
  // Byte 0 belongs to the magic, byte 2 is the version and, in the next test, byte 3 is the kind.
  // Each copy differs from a valid datagram in one field only.
  Bytes other_magic = valid;
  other_magic[0] = 'X';
  Bytes version2 = valid;
  version2[2] = 2;
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"16 bytes", Bytes(valid.begin(), valid.begin() + 16)},
      {"foreign magic", other_magic},
      {"version 2", version2},
      {"other connection", data_dgram(2, 0, Bytes(10, 1), false, testing::kConn + 1)},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Moving the clock first separates the outcomes: an ignored datagram leaves last_received at
    // the creation time, 500 ms back, while an accepted header would set it to now.
    rig.advance_ms(500);
    rig.feed(c.datagram);
    EXPECT_EQ(rig.st().last_received, rig.clock.now_us() - 500'000) << c.name;
    EXPECT_TRUE(rig.st().streams.empty()) << c.name;
    EXPECT_TRUE(rig.take().empty()) << c.name;
  }
}

TEST(StreamTableReceive, UnknownKindOrShortBodyOnlyRefreshesLiveness) {
  Bytes kind4 = reset_dgram(2);
  kind4[3] = 4;
  // An empty data datagram is 25 bytes, a 17-byte header and an 8-byte offset, so 24 cuts the
  // offset short. An ack without ranges is 34 bytes, and 32 loses the count and the last byte of
  // the limit.
  Bytes data24 = data_dgram(2, 0, 0);
  data24.resize(24);
  Bytes ack32 = ack_dgram(1, 0, 0);
  ack32.resize(32);
  for (const Bytes& d : {kind4, data24, ack32}) {
    Rig rig;
    rig.advance_ms(500);
    rig.feed(d);
    EXPECT_EQ(rig.st().last_received, rig.clock.now_us());
    EXPECT_TRUE(rig.st().streams.empty());
    EXPECT_TRUE(rig.take().empty());
  }
}

TEST(StreamTableReceive, PeerStreamsAreCreatedOnlyForTheirParityAndUnderTheLimit) {
  struct Case {
    const char* name;
    std::uint32_t stream;
    bool created;
  };
  const Case cases[] = {
      {"peer parity creates and queues", 4, true},
      {"own parity draws a reset", 3, false},
  };
  for (const Case& c : cases) {
    // An initiator owns the odd ids, so 4 is the peer's to open. Id 3 would be the table's own,
    // but it never opened it, so data for it is refused.
    Rig rig(true);
    rig.feed(data_dgram(c.stream, 0, 10));
    auto sent = rig.take();
    EXPECT_EQ(rig.st().streams.contains(c.stream), c.created) << c.name;
    if (c.created) {
      ASSERT_EQ(rig.st().accept_queue.size(), 1u) << c.name;
      EXPECT_EQ(rig.st().accept_queue.front(), c.stream) << c.name;
      EXPECT_TRUE(of_kind(sent, StreamKind::Reset).empty()) << c.name;
    } else {
      auto resets = of_kind(sent, StreamKind::Reset);
      ASSERT_EQ(resets.size(), 1u) << c.name;
      EXPECT_EQ(resets[0].stream, c.stream) << c.name;
    }
  }
}

TEST(StreamTableReceive, RemovedStreamDrawsResetAndIsNotRecreated) {
  Rig rig(true);
  rig.feed(data_dgram(2, 0, 10));
  rig.feed(reset_dgram(2));
  // The test relies on the tick to take the reset stream out of the table.
  rig.tick();
  EXPECT_FALSE(rig.st().streams.contains(2));
  rig.take();
  // Offset 10 is just where the old stream stopped, so the refusal comes from the id being used up
  // and not from the position of the data.
  rig.feed(data_dgram(2, 10, 10));
  auto resets = of_kind(rig.take(), StreamKind::Reset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].stream, 2u);
  EXPECT_FALSE(rig.st().streams.contains(2));
}

TEST(StreamTableReceive, StreamLimitRefusesLocalOpenAndPeerStream) {
  Rig rig(true);
  std::vector<StreamHandle> handles;
  for (std::uint32_t i = 0; i < kMaxStreams; ++i) {
    auto h = rstream_open(rig.table);
    ASSERT_TRUE(h.ok());
    handles.push_back(std::move(*h));
  }
  auto refused = rstream_open(rig.table);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "too many streams");
  EXPECT_EQ(refused.error().kind, IoErrorKind::Other);
  // Local and peer streams count against one limit: the table is full of streams it opened itself,
  // and the peer's first one is still turned away with a reset.
  rig.feed(data_dgram(2, 0, 10));
  EXPECT_EQ(of_kind(rig.take(), StreamKind::Reset).size(), 1u);
  EXPECT_FALSE(rig.st().streams.contains(2));
}

TEST(StreamTableReceive, OwnIdsStepByTwoFromTheSidesParity) {
  for (bool initiator : {true, false}) {
    Rig rig(initiator);
    auto h1 = rstream_open(rig.table);
    auto h2 = rstream_open(rig.table);
    ASSERT_TRUE(h1.ok() && h2.ok());
    // The initiator gets 1 and 3, the other side 2 and 4, so the two sides can open streams at the
    // same time without choosing the same id.
    EXPECT_EQ(h1->id(), initiator ? 1u : 2u);
    EXPECT_EQ(h2->id(), initiator ? 3u : 4u);
    EXPECT_TRUE(rig.take().empty()) << "opening sends nothing";
  }
}

TEST(StreamTableReceive, GapIsAckedWithRangeAndRepairDeliversInOrder) {
  Rig rig(true);
  const Bytes first = data_dgram(2, 0, kMp);
  const Bytes second = data_dgram(2, kMp, kMp);
  // With the second segment first, nothing is in order yet: cumulative stays 0 and the ack names
  // the held bytes as the range from 1115 up to, but not including, 2230.
  rig.feed(second);
  auto acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack->cumulative, 0u);
  ASSERT_EQ(acks[0].ack->range_count, 1u);
  EXPECT_EQ(acks[0].ack->ranges[0].start, kMp);
  EXPECT_EQ(acks[0].ack->ranges[0].end, 2 * kMp);

  // Filling the gap is acked without a tick. The cumulative offset jumps over both segments to
  // 2230, and the held range disappears from the ack.
  rig.feed(first);
  acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack->cumulative, 2 * kMp);
  EXPECT_EQ(acks[0].ack->range_count, 0u);

  auto h = stream_table_accept(rig.table);
  ASSERT_TRUE(h);
  // The payload bytes follow from their offsets, so this comparison also fails if the two segments
  // are joined in the wrong order.
  Bytes expected(first.begin() + kDataHeaderLen, first.end());
  expected.insert(expected.end(), second.begin() + kDataHeaderLen, second.end());
  EXPECT_EQ(read_now(*h), expected);
}

TEST(StreamTableReceive, StaleDuplicateNeitherRewindsNorRedelivers) {
  Rig rig(true);
  rig.feed(data_dgram(2, 0, kMp));
  rig.feed(data_dgram(2, kMp, kMp));
  rig.feed(data_dgram(2, 0, kMp));  // late copy of the first
  EXPECT_EQ(rig.stream(2).next_expected, 2 * kMp);
  EXPECT_EQ(rig.stream(2).recv_buffer.size(), 2 * kMp);
  auto acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack->cumulative, 2 * kMp) << "the duplicate is acked at once, without going back";
  // New data must still attach at 2230: the buffer grows by exactly ten bytes, which shows that
  // the duplicate left neither extra bytes nor a wrong position behind.
  rig.feed(data_dgram(2, 2 * kMp, 10));
  EXPECT_EQ(rig.stream(2).recv_buffer.size(), 2 * kMp + 10);
}

TEST(StreamTableReceive, OverlappingOutOfOrderCopiesAreCappedAtTheWindow) {
  StreamTableConfig config;
  config.recv_window = 8192;
  Rig rig(true, config);
  rig.feed(data_dgram(2, 0, 10));
  // Segments shifted by one byte each: all distinct offsets, almost all overlap.
  for (std::uint64_t o = 100; o < 600; ++o) rig.feed(data_dgram(2, o, 1000));
  EXPECT_LE(rig.stream(2).out_of_order_bytes, config.recv_window);
  // Bytes 10 to 99 join the front to the held segments. The first of those alone reaches offset
  // 1100, hence next_expected above 1000, and nothing may stay counted as out of order.
  rig.feed(data_dgram(2, 10, 90));  // the gap fills
  EXPECT_EQ(rig.stream(2).out_of_order_bytes, 0u);
  EXPECT_LE(rig.stream(2).recv_buffer.size(), config.recv_window);
  EXPECT_GT(rig.stream(2).next_expected, 1000u);
}

TEST(StreamTableReceive, DataPastTheAdvertisedWindowIsNotBuffered) {
  StreamTableConfig config;
  config.recv_window = 4096;
  Rig rig(true, config);
  // A peer ignoring our limit while nobody reads: the buffer stops at the window.
  for (std::uint64_t o = 0; o < 20 * 1000; o += 1000) rig.feed(data_dgram(2, o, 1000));
  EXPECT_LE(rig.stream(2).recv_buffer.size(), config.recv_window);
  // Four segments reach 4000. The fifth would cover 4000 to 4999 and cross the limit of 4096; it
  // is dropped whole, not cut to the 96 bytes that would fit.
  EXPECT_EQ(rig.stream(2).next_expected, 4000u);
}

TEST(StreamTableReceive, InOrderDataIsAckedEveryEighthOrByTheTick) {
  Rig rig(true);
  for (std::uint64_t i = 0; i < 7; ++i) rig.feed(data_dgram(2, i * kMp, kMp));
  EXPECT_TRUE(of_kind(rig.take(), StreamKind::Ack).empty());
  rig.feed(data_dgram(2, 7 * kMp, kMp));
  auto acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack->cumulative, 8 * kMp);

  // The ack for the eighth datagram starts the count again, so the ninth is silent until the tick
  // acks it.
  rig.feed(data_dgram(2, 8 * kMp, kMp));
  EXPECT_TRUE(of_kind(rig.take(), StreamKind::Ack).empty());
  rig.tick();
  acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack->cumulative, 9 * kMp);
}

// A feeder's batch is taken stream by stream, each stream's datagrams in
// arrival order, and what it brought is acked at its end: the sender need
// not wait for the tick, however its window is spread over streams.
TEST(StreamTableReceive, BatchIsTakenPerStreamInOrderAndAckedAtItsEnd) {
  Rig rig(true);
  const std::vector<Bytes> batch = {data_dgram(4, 0, 10),  data_dgram(2, 0, kMp),     data_dgram(2, kMp, kMp),
                                    data_dgram(4, 10, 10), data_dgram(2, 2 * kMp, 5), data_dgram(6, 20, 10)};
  // No stream here gets eight datagrams and no tick runs, so the acks for streams 2 and 4 can only
  // come from the end of the batch. Stream 2 ends at 1115 + 1115 + 5 = 2235. Stream 6 starts at
  // offset 20, so its ten bytes are held and its cumulative offset stays 0.
  rstream_on_datagrams(*rig.table, batch);
  auto acks = of_kind(rig.take(), StreamKind::Ack);
  std::map<std::uint32_t, std::vector<std::uint64_t>> cumulative;
  for (const Seen& a : acks) cumulative[a.stream].push_back(a.ack->cumulative);
  EXPECT_EQ(cumulative[2], std::vector<std::uint64_t>{2 * kMp + 5}) << "one ack per stream, at the batch's end";
  EXPECT_EQ(cumulative[4], std::vector<std::uint64_t>{20});
  EXPECT_EQ(cumulative[6], std::vector<std::uint64_t>{0}) << "a gap is acked at once, as for a single datagram";
  EXPECT_EQ(rig.stream(2).recv_buffer.size(), 2 * kMp + 5);
  EXPECT_EQ(rig.stream(4).recv_buffer.size(), 20u);
  EXPECT_EQ(rig.stream(6).out_of_order_bytes, 10u);
  // Although the work is done stream by stream, new streams queue for accept in the order of their
  // first datagram in the batch.
  std::deque<std::uint32_t> accepted_in_arrival_order = {4, 2, 6};
  EXPECT_EQ(rig.st().accept_queue, accepted_in_arrival_order);
}

TEST(StreamTableReceive, AckPutsTheNewestRangeFirstAndKeepsSixteen) {
  Rig rig(true);
  // Offset 0 never arrives, so each of these pieces stays a separate range. With the one at 950
  // there are 21, more than an ack carries.
  for (std::uint64_t i = 1; i <= 20; ++i) rig.feed(data_dgram(2, i * 100, 10));
  rig.feed(data_dgram(2, 1000 - 50, 10));  // not the highest, but the newest
  auto acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_FALSE(acks.empty());
  const AckFrame& a = *acks.back().ack;
  EXPECT_EQ(a.range_count, 16u);
  // The newest range leads, then the one just below it at 900, and after those the list starts
  // again from the lowest, 100 and 200.
  EXPECT_EQ(a.ranges[0].start, 950u);
  EXPECT_EQ(a.ranges[1].start, 900u) << "then the range below it";
  EXPECT_EQ(a.ranges[2].start, 100u);
  EXPECT_EQ(a.ranges[3].start, 200u);
}

TEST(StreamTableReceive, ZeroByteFinAtOffsetEndsAStream) {
  Rig rig(true);
  rig.feed(data_dgram(2, 0, 5));
  rig.feed(data_dgram(2, 5, 0, true));
  auto acks = of_kind(rig.take(), StreamKind::Ack);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack->cumulative, 6u) << "the FIN counts one offset";
  auto h = stream_table_accept(rig.table);
  ASSERT_TRUE(h);
  EXPECT_EQ(read_now(*h).size(), 5u);
  Bytes more(8);
  // Once the five bytes are read, the FIN shows as a successful read of zero bytes, not as an
  // error.
  auto end = h->read(more);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(StreamTableSend, OpenAndCloseSendsOneFinAndTheStreamGoesAway) {
  Rig rig(true);
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  rstream_close(*h);
  auto sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, StreamKind::Data);
  EXPECT_TRUE(sent[0].fin);
  EXPECT_EQ(sent[0].offset, 0u);
  EXPECT_EQ(sent[0].len, 0u);

  // The FIN sits at offset 0 and counts as one, so a cumulative offset of 1 is what acknowledges
  // it.
  rig.feed(ack_dgram(1, 1, 4'194'304));
  EXPECT_TRUE(rig.stream(1).fin_acked);
  rig.feed(data_dgram(1, 0, 0, true));  // the peer ends its side too
  // By now both directions have ended: our FIN is acked and the peer's has arrived. The tick can
  // then remove the stream and record its id as closed.
  rig.tick();
  EXPECT_FALSE(rig.st().streams.contains(1));
  EXPECT_TRUE(rig.st().closed_ids.contains(1));
}

// An ack's send pass does not wait for a stream whose lock another thread
// holds (a writer in the middle of a write, perhaps preempted there): the
// other streams' bytes go out meanwhile.
TEST(StreamTableSend, SendPassGoesOnPastAStreamAnotherThreadHolds) {
  Rig rig;
  auto one = rstream_open(rig.table);
  auto three = rstream_open(rig.table);
  ASSERT_TRUE(one.ok() && three.ok());
  // Each sends a burst at once; the rest waits for room in the window.
  ASSERT_EQ(*one->write(Bytes(100'000)), 100'000u);
  ASSERT_EQ(*three->write(Bytes(100'000)), 100'000u);
  std::uint64_t three_acked = 0;
  for (const Seen& d : of_kind(rig.take(), StreamKind::Data)) {
    // Finds the end of what stream 3 has sent so far, so that the ack below covers exactly that
    // and makes room for more of its waiting bytes.
    if (d.stream == 3) three_acked = std::max<std::uint64_t>(three_acked, d.offset + d.len);
  }
  ASSERT_GT(three_acked, 0u);

  LockHeldElsewhere holder(rig.stream(1).mu);
  auto fed = std::async(std::launch::async, [&] { rig.feed(ack_dgram(3, three_acked, 4'194'304)); });
  // Running the ack on another thread turns a pass stuck on stream 1's lock into a five-second
  // time-out here instead of a hung test.
  const bool returned = fed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  holder.release();
  fed.wait();
  EXPECT_TRUE(returned) << "the pass waited for stream 1's lock";
  std::size_t from_one = 0, from_three = 0;
  for (const Seen& d : of_kind(rig.take(), StreamKind::Data)) (d.stream == 1 ? from_one : from_three) += 1;
  EXPECT_GT(from_three, 0u);
  // Counted after the pass has ended, so this also shows that the pass skipped stream 1 and did
  // not come back to it later.
  EXPECT_EQ(from_one, 0u);
}

// Send passes take turns round the streams: a pass whose allowance runs out
// mid-round leaves the next pass to start after the last stream it served,
// not again at the lowest id (streams moving together would otherwise
// finish far apart).
TEST(StreamTableSend, SendPassesTakeTurnsRoundTheStreams) {
  StreamTableConfig config;
  config.burst = 2;
  Rig rig(true, config);
  std::vector<StreamHandle> handles;
  for (int i = 0; i < 4; ++i) {
    auto h = rstream_open(rig.table);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(*h->write(Bytes(20'000)), 20'000u);  // sends its own two at once
    handles.push_back(std::move(*h));
  }
  // Drops what the writes sent themselves, so that only the passes below are counted.
  rig.take();
  std::map<std::uint32_t, int> served;
  for (int pass = 0; pass < 6; ++pass) {
    rig.tick();
    for (const Seen& d : of_kind(rig.take(), StreamKind::Data)) served[d.stream] += 1;
  }
  // Six passes of two datagrams make twelve, three for each of four streams. Starting at the
  // lowest id each time would favour stream 1 instead. Each stream has 20,000 bytes, enough that
  // none runs dry.
  EXPECT_EQ(served, (std::map<std::uint32_t, int>{{1, 3}, {3, 3}, {5, 3}, {7, 3}}));
}

// Bytes held beyond a gap lie inside the window the reader's position
// opens; they do not shrink it a second time, or every loss would halve
// what the sender may have on the way while the gap is repaired.
TEST(StreamTableReceive, HeldBytesDoNotShrinkTheAdvertisedWindow) {
  StreamTableConfig config;
  config.recv_window = 8 * kMp;
  Rig receiver(false, config);
  receiver.feed(data_dgram(1, 2 * kMp, kMp));
  receiver.feed(data_dgram(1, 4 * kMp, kMp));
  auto acks = of_kind(receiver.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 2u);
  // Two segments are held, but nothing has been read, so the limit stays at 0 + 8 * kMp.
  // Subtracting the held bytes would give 6 * kMp.
  EXPECT_EQ(acks[1].ack->window_limit, 8 * kMp);
  receiver.feed(data_dgram(1, 0, kMp));
  acks = of_kind(receiver.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack->cumulative, kMp);
  EXPECT_EQ(acks[0].ack->window_limit, 8 * kMp) << "unread bytes hold the reader's position";
  // The last offset inside the limit. The next datagram starts at the limit itself, the first
  // offset that must be refused.
  receiver.feed(data_dgram(1, 8 * kMp - 1, 1));
  EXPECT_EQ(receiver.stream(1).out_of_order_bytes, 2 * kMp + 1) << "up to the limit is taken";
  receiver.feed(data_dgram(1, 8 * kMp, 1));
  EXPECT_EQ(receiver.stream(1).out_of_order_bytes, 2 * kMp + 1) << "past it is not";
}

TEST(StreamTableSend, StalledReaderGetsProbesThenAWindowUpdate) {
  StreamTableConfig config;
  config.recv_window = 8 * kMp;
  Rig sender(true, config);
  auto h = rstream_open(sender.table);
  ASSERT_TRUE(h.ok());
  Bytes payload(20 * kMp, 7);
  ASSERT_TRUE(h->write(payload).ok());
  auto data = of_kind(sender.take(), StreamKind::Data);
  EXPECT_EQ(data.size(), 8u) << "the sender stops at the peer's window";
  sender.advance_ms(10);
  // Everything sent is acked while the limit has not moved, so nothing is in flight and there is
  // no room to send, although 12 * kMp bytes still wait.
  sender.feed(ack_dgram(1, 8 * kMp, 8 * kMp));  // all received, nothing read
  EXPECT_TRUE(of_kind(sender.take(), StreamKind::Data).empty());
  // Read after the ack, so that the waits below use the time-out in force from then on. It is kept
  // in microseconds, hence the division.
  const std::uint64_t rto_ms = sender.st().rto / 1000;

  sender.tick();
  auto probes = of_kind(sender.take(), StreamKind::Data);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].len, 0u);
  // The probe is empty and sits at the next unsent offset, so it takes nothing from the closed
  // window.
  EXPECT_EQ(probes[0].offset, 8 * kMp);
  sender.advance_ms(rto_ms - 1);
  sender.tick();
  EXPECT_TRUE(of_kind(sender.take(), StreamKind::Data).empty()) << "one probe per time-out";
  sender.advance_ms(1);
  sender.tick();
  EXPECT_EQ(of_kind(sender.take(), StreamKind::Data).size(), 1u);

  // The receiving side: a quarter of the window freed brings an update.
  Rig receiver(false, config);
  for (std::uint64_t i = 0; i < 8; ++i) receiver.feed(data_dgram(1, i * kMp, kMp));
  receiver.tick();
  receiver.take();
  auto rh = stream_table_accept(receiver.table);
  ASSERT_TRUE(rh);
  Bytes some(kMp);
  ASSERT_TRUE(rh->read(some).ok());
  receiver.tick();
  EXPECT_TRUE(of_kind(receiver.take(), StreamKind::Ack).empty()) << "one eighth freed is not enough";
  ASSERT_TRUE(rh->read(some).ok());
  receiver.tick();
  auto updates = of_kind(receiver.take(), StreamKind::Ack);
  ASSERT_EQ(updates.size(), 1u);
  // The reader has taken 2 * kMp, a quarter of the window, and the limit is that position plus the
  // full window of 8 * kMp.
  EXPECT_EQ(updates[0].ack->window_limit, 10 * kMp);
}

TEST(StreamTableLiveness, SilenceAndStalledProgressFailTheTable) {
  struct Case {
    const char* name;
    bool open_stream;
    bool bytes_in_flight;
    std::uint64_t wait_ms;
    bool fails;
  };
  const Case cases[] = {
      {"open stream, 30 s silent", true, false, 30'000, false},
      {"open stream, over 30 s silent", true, false, 30'001, true},
      {"no stream, long silence", false, false, 120'000, false},
      {"in flight, 10 s without progress", true, true, 10'000, false},
      {"in flight, over 10 s without progress", true, true, 10'001, true},
  };
  for (const Case& c : cases) {
    StreamTableConfig config;
    config.loss_recovery = false;  // keep retransmissions out of the picture
    Rig rig(true, config);
    // Declared outside the branch so that the handle lives through the wait and the tick.
    std::optional<StreamHandle> h;
    if (c.open_stream) {
      auto opened = rstream_open(rig.table);
      ASSERT_TRUE(opened.ok());
      h.emplace(std::move(*opened));
      if (c.bytes_in_flight) {
        ASSERT_TRUE(h->write(Bytes(100, 1)).ok());
      }
    }
    // One jump and one tick, with no peer answering in between. The limits themselves still pass,
    // and the failure comes one millisecond beyond them.
    rig.advance_ms(c.wait_ms);
    rig.tick();
    auto reason = stream_table_closed_reason(*rig.table);
    EXPECT_EQ(reason.has_value(), c.fails) << c.name;
    // For a table that has not failed, value_or supplies the expected text, so this checks the
    // wording only where there is a reason.
    EXPECT_EQ(reason.value_or("peer stopped answering"), "peer stopped answering") << c.name;
  }
}

// Two tables joined by hand, each holding one idle stream open for minutes
// (a file connection waiting for its next request): neither side may take the
// other for gone, and the keep-alives stay rare.
TEST(StreamTableLiveness, IdleOpenStreamsKeepBothSidesAlive) {
  StreamTableConfig config;
  config.loss_recovery = false;
  Rig a(true, config);
  Rig b(false, config);
  auto shuttle = [](Rig& from, Rig& to) {
    std::size_t n = from.sent->datagrams.size();
    // Feeding adds replies to the other rig's list, not to the one being walked. What b answers
    // goes back in the same round, and what a answers to that waits for the next.
    for (const Bytes& d : from.sent->datagrams) to.feed(d);
    from.sent->datagrams.clear();
    return n;
  };
  auto opened = rstream_open(a.table);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->write(Bytes(10, 7)).ok());
  auto accepted = std::optional<StreamHandle>{};
  std::size_t idle_datagrams = 0;
  // Three minutes in one-second steps, six times the 30 seconds of silence that would fail a table
  // with an open stream.
  for (int second = 0; second < 180; ++second) {
    a.advance_ms(1000);
    b.advance_ms(1000);
    a.tick();
    b.tick();
    const std::size_t n = shuttle(a, b) + shuttle(b, a);
    // The first five seconds carry the data and its ack, so they are left out of the idle count.
    // The bound below is then 2 * (18 + 1) = 38 datagrams.
    if (second >= 5) idle_datagrams += n;
    if (!accepted) accepted = stream_table_accept(b.table);
  }
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(stream_table_closed_reason(*a.table).has_value());
  EXPECT_FALSE(stream_table_closed_reason(*b.table).has_value());
  EXPECT_LE(idle_datagrams, 2u * (180 / 10 + 1)) << "one keep-alive per side per interval";
  Bytes got(16);
  auto r = accepted->read(got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 10u);
}

TEST(StreamTableLiveness, FirstFailureReasonStays) {
  Rig rig;
  rstream_fail(*rig.table, "link closed");
  rstream_fail(*rig.table, "something else");
  EXPECT_EQ(stream_table_closed_reason(*rig.table), "link closed");
  auto h = rstream_open(rig.table);
  // Opening on a failed table reports the stored reason as ConnectionReset, unlike the Other that
  // a full table gives.
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text, "link closed");
  EXPECT_EQ(h.error().kind, IoErrorKind::ConnectionReset);
}

TEST(StreamTableLiveness, FailedTableStillTakesDataButSendsNoData) {
  Rig rig(true);
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  rstream_fail(*rig.table, "gone");
  // Offset 5 with nothing before it leaves a gap, which is the case acked at once; in-order data
  // would have waited for the tick, and that sends nothing here.
  rig.feed(data_dgram(2, 5, 10));
  EXPECT_EQ(of_kind(rig.take(), StreamKind::Ack).size(), 1u) << "immediate acks still go out";
  rig.tick();
  EXPECT_TRUE(rig.take().empty());
}

// The storage a gone stream leaves is kept for the next ones while streams
// come and go, and let go once the table has had none for a second.
TEST(StreamTableStorage, KeptForTheNextStreamsButNotWhileIdle) {
  Rig rig(true);
  {
    auto h = rstream_open(rig.table);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->write(Bytes(100'000, 1)).ok());
    h->abort();
  }
  rig.tick();  // removes the reset stream
  ASSERT_FALSE(rig.st().streams.contains(1));
  const std::size_t kept = rig.st().rings->bytes();
  // 131,072 is the smallest power of two that holds the 100,000 bytes written.
  EXPECT_GE(kept, 131'072u) << "its send ring";
  rig.tick();  // the first to find no stream
  // The idle second runs from the tick above: at 900 ms the storage must still be there, at 1100
  // ms it must be gone.
  rig.advance_ms(900);
  rig.tick();
  EXPECT_EQ(rig.st().rings->bytes(), kept);
  rig.advance_ms(200);
  rig.tick();
  EXPECT_EQ(rig.st().rings->bytes(), 0u);
}

}  // namespace
}  // namespace tr::stream
