// A peer that does not keep to the protocol, played by scripted datagrams:
// whatever it sends, the reader sees each byte of the stream once and in
// order, nothing past the end, and one stream holds no more memory than its
// window plus a small fixed overhead.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rstream_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own books; malloc's are empty then.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tr::stream {
namespace {

using testing::ack_dgram;
using testing::data_dgram;
using testing::reset_dgram;
using testing::Rig;
using tr::base::Bytes;

// The step by which send_honestly cuts a stream: 40,000 bytes take 35 datagrams of 1,115 and one
// of 975.
constexpr std::uint64_t kMp = 1115;
constexpr std::uint32_t kPeerStream = 2;

// The byte the honest stream carries at `offset` (as data_dgram writes it).
std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131); }

// Counts the whole process, not one table, so only the difference between two calls means
// anything.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Feeds a script to a fresh table and reads after every datagram, the way a
// reader keeping up would. Checks every byte read against the stream.
class Reader {
 public:
  explicit Reader(StreamTableConfig config = {}) : rig(true, config) {}

  // Drops the table's answers and reads at once, so nothing readable stays behind. A test that
  // wants bytes left unread feeds `rig` directly.
  void feed(const Bytes& d) {
    rig.feed(d);
    rig.take();
    drain();
  }

  // Looks into the table before each read, because a read with neither bytes nor an end to return
  // would block this single thread until its deadline.
  void drain() {
    if (!handle) {
      handle = stream_table_accept_now();
      if (!handle) return;
    }
    for (;;) {
      auto it = rig.st().streams.find(kPeerStream);
      // The comparison is strict: with a FIN at 5,000, next_expected at 5,000 says only that the
      // bytes before it are in, and 5,001 that the end was reached too.
      const bool at_end = it != rig.st().streams.end() && it->second->peer_fin_offset &&
                          it->second->next_expected > *it->second->peer_fin_offset;
      // The end is read only once here, so `ended` stays at 1 however often drain runs. Bytes that
      // turn up after the end are still read, and then show in `delivered`.
      if (it == rig.st().streams.end() || (it->second->recv_buffer.empty() && (!at_end || ended > 0))) return;
      Bytes buf(3000);
      auto r = handle->read(buf);
      ASSERT_TRUE(r.ok()) << r.error().text;
      if (*r == 0) {
        ended += 1;
        return;
      }
      for (std::size_t i = 0; i < *r; ++i) {
        // Offsets 0, 1 and 2 carry 0, 131 and 6, so a skipped or repeated byte shows at once. A
        // failed ASSERT leaves only drain; the calling script goes on.
        ASSERT_EQ(buf[i], byte_at(delivered)) << "byte " << delivered << " wrong, repeated or out of order";
        delivered += 1;
      }
    }
  }

  // Accepting on an empty queue waits for a while, so the queue is checked first.
  std::optional<StreamHandle> stream_table_accept_now() {
    if (rig.st().accept_queue.empty()) return std::nullopt;
    return stream_table_accept(rig.table);
  }

  Rig rig;
  std::optional<StreamHandle> handle;
  // Both the count of bytes read and the stream offset the next one must have.
  std::uint64_t delivered = 0;
  int ended = 0;
};

// The honest remainder of a script: the whole stream in order, then the FIN.
void send_honestly(Reader& r, std::uint64_t total) {
  // Starts again from offset 0 whatever the script already sent, so each gap it left, and whatever
  // the table refused to hold, is filled.
  for (std::uint64_t o = 0; o < total; o += kMp) r.feed(data_dgram(kPeerStream, o, std::min(kMp, total - o)));
  r.feed(data_dgram(kPeerStream, total, 0, true));
}

TEST(StreamHostilePeer, EveryByteOnceAndInOrderWhateverTheArrangement) {
  constexpr std::uint64_t kTotal = 40'000;
  StreamTableConfig config;
  // Less than half of kTotal, so scripts can reach offsets the window does not allow yet.
  config.recv_window = 16'384;
  struct Case {
    const char* name;
    std::function<void(Reader&, std::mt19937&)> script;
  };
  const Case cases[] = {
      {"stale duplicates of delivered data",
       [](Reader& r, std::mt19937&) {
         for (std::uint64_t o = 0; o < 10 * kMp; o += kMp) {
           r.feed(data_dgram(kPeerStream, o, kMp));
           r.feed(data_dgram(kPeerStream, 0, kMp));
           // Wholly old data that starts off the datagram boundaries: at o = 1,115 it covers 557
           // to 1,257, while 2,230 bytes are already delivered.
           r.feed(data_dgram(kPeerStream, o / 2, 700));
         }
       }},
      {"overlapping segments of random lengths",
       [](Reader& r, std::mt19937& rng) {
         for (int i = 0; i < 3000; ++i) {
           const std::uint64_t o = rng() % kTotal;
           const std::uint64_t len = 1 + rng() % kMp;
           // Cut at kTotal, since a byte received beyond it would make the honest FIN at kTotal
           // one that is not believed.
           r.feed(data_dgram(kPeerStream, o, std::min(len, kTotal - o)));
         }
       }},
      {"one-byte segments backwards ahead of a gap",
       [](Reader& r, std::mt19937&) {
         // Stops at offset 2, so bytes 0 and 1 are missing and nothing can be read until
         // send_honestly. Each byte touches the one sent before it.
         for (std::uint64_t o = 12'000; o > 1; o -= 1) r.feed(data_dgram(kPeerStream, o, 1));
       }},
      {"one-byte segments scattered across the window",
       [](Reader& r, std::mt19937&) {
         // The odd offsets from 3 to 15,999: 7,999 ranges, no two of which touch, all within the
         // window.
         for (std::uint64_t o = 3; o < 16'000; o += 2) r.feed(data_dgram(kPeerStream, o, 1));
       }},
      {"data past the window",
       [](Reader& r, std::mt19937&) {
         // Nothing in order arrives, so the window stays at 16,384: the first datagram (16,000 to
         // 17,115) straddles its edge and the later ones lie wholly beyond it.
         for (std::uint64_t o = 16'000; o < kTotal; o += 997) r.feed(data_dgram(kPeerStream, o, kMp));
         // Ends exactly at UINT64_MAX, the highest end offset that does not wrap around.
         r.feed(data_dgram(kPeerStream, UINT64_MAX - 10, 10));
       }},
      {"acks for data never sent",
       [](Reader& r, std::mt19937&) {
         // This table has written nothing on stream 2 and never opened stream 1, so neither ack
         // can match anything sent.
         r.feed(ack_dgram(kPeerStream, 1'000'000, UINT64_MAX, {{5, 900'000}, {0, UINT64_MAX}}));
         r.feed(ack_dgram(1, 77, 1, {{1, 2}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(config);
    // A fixed seed, fresh for each case, gives the same segments on every run and in any order of
    // cases.
    std::mt19937 rng(23);
    c.script(r, rng);
    send_honestly(r, kTotal);
    r.drain();
    EXPECT_EQ(r.delivered, kTotal);
    EXPECT_EQ(r.ended, 1);
    const StreamEntry& s = r.rig.stream(kPeerStream);
    EXPECT_LE(s.recv_buffer.size() + s.out_of_order_bytes, config.recv_window);
  }
}

TEST(StreamHostilePeer, NothingAtOrPastTheFinIsEverDelivered) {
  constexpr std::uint64_t kTotal = 5'000;
  struct Case {
    const char* name;
    std::vector<Bytes> after_end;
  };
  const Case cases[] = {
      {"data straddling the end", {data_dgram(kPeerStream, kTotal - 5, 100)}},
      {"data right after the end", {data_dgram(kPeerStream, kTotal, 10), data_dgram(kPeerStream, kTotal + 1, 10)}},
      {"a second FIN further on", {data_dgram(kPeerStream, kTotal, 50, true), data_dgram(kPeerStream, kTotal + 50, 5)}},
      {"a second FIN further back", {data_dgram(kPeerStream, 100, 10, true), data_dgram(kPeerStream, kTotal, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    send_honestly(r, kTotal);
    EXPECT_EQ(r.delivered, kTotal);
    EXPECT_EQ(r.ended, 1);
    for (const Bytes& d : c.after_end) r.feed(d);
    EXPECT_TRUE(r.rig.stream(kPeerStream).recv_buffer.empty());
    Bytes buf(64);
    for (int i = 0; i < 3; ++i) {
      // Goes past drain, which stops reading once `ended` is 1, to show that the end repeats
      // instead of blocking.
      auto again = r.handle->read(buf);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, 0u) << "every read after the end returns 0";
    }
    EXPECT_EQ(r.delivered, kTotal);
  }
}

TEST(StreamHostilePeer, AFinBelowReceivedBytesIsNotBelieved) {
  Reader r;
  r.feed(data_dgram(kPeerStream, 0, 2000));
  // Bytes 0 to 2,000 have been read and 3,000 to 3,500 are held, so the FIN at 2,500 is above the
  // first part but below the second.
  r.feed(data_dgram(kPeerStream, 3000, 500));
  r.feed(data_dgram(kPeerStream, 100, 0, true));   // below what was read
  r.feed(data_dgram(kPeerStream, 2500, 0, true));  // below a held range
  EXPECT_FALSE(r.rig.stream(kPeerStream).peer_fin_offset);
  send_honestly(r, 6000);
  EXPECT_EQ(r.delivered, 6000u);
  EXPECT_EQ(r.ended, 1);
}

TEST(StreamHostilePeer, ScatteredTinySegmentsHoldNoMoreThanTheWindow) {
  StreamTableConfig config;
  config.recv_window = 65'536;
  Rig rig(true, config);
  // Opens the stream before the first measurement, so that its fixed cost is not counted as
  // growth.
  rig.feed(data_dgram(kPeerStream, 0, 1));
  rig.take();
  const std::size_t before = heap_in_use();
  // Every other byte of the window, one byte per datagram, none in order.
  for (std::uint64_t o = 2; o < config.recv_window; o += 2) {
    rig.feed(data_dgram(kPeerStream, o, 1));
    if (o % 4096 == 0) rig.take();
  }
  // Takes what the rig still holds of the table's answers, which would otherwise count as the
  // stream's memory.
  rig.take();
  // The min keeps the unsigned difference at 0, not a huge number, if the heap shrank.
  const std::size_t grown = heap_in_use() - std::min(before, heap_in_use());
  constexpr std::size_t kFixedOverhead = 256 * 1024;
  // The limit is 327,680 bytes for 32,767 one-byte segments, about ten bytes each: a separate heap
  // block per segment would exceed it.
  EXPECT_LE(grown, config.recv_window + kFixedOverhead);
  const StreamEntry& s = rig.stream(kPeerStream);
  EXPECT_LE(s.recv_buffer.size() + s.out_of_order_bytes, config.recv_window);
  EXPECT_LE(s.out_of_order.size(), 1024u) << "held ranges are bounded, not only their bytes";

  // Sent again byte by byte in order, the window fills up and reads back whole.
  for (std::uint64_t o = 1; o < config.recv_window; ++o) {
    // Every offset is sent, not just the missing odd ones, because the bound on held ranges means
    // many of the scattered bytes were not kept.
    rig.feed(data_dgram(kPeerStream, o, 1));
    if (o % 4096 == 0) rig.take();
  }
  rig.take();
  // Nothing has been read yet, so the window is full to its last byte.
  EXPECT_EQ(rig.stream(kPeerStream).next_expected, config.recv_window);
  auto h = stream_table_accept(rig.table);
  ASSERT_TRUE(h);
  Bytes all(config.recv_window);
  auto n = h->read(all);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, config.recv_window);
  for (std::uint64_t o = 0; o < config.recv_window; ++o) ASSERT_EQ(all[o], byte_at(o)) << o;
}

TEST(StreamHostilePeer, AnAckCarriesTheNewestRangeAndNoMoreThanSixteen) {
  Rig rig(true);
  // Offset 0 never comes, so all 499 single bytes stay held as separate ranges, far more than an
  // ack can carry.
  for (std::uint64_t o = 10; o < 5000; o += 10) rig.feed(data_dgram(kPeerStream, o, 1));
  rig.take();
  rig.feed(data_dgram(kPeerStream, 4001, 1));  // joins the range at 4000
  EXPECT_TRUE(testing::of_kind(rig.take(), StreamKind::Ack).empty()) << "only extends a range: waits for the count";
  rig.feed(data_dgram(kPeerStream, 4005, 1));  // a new gap below it
  auto acks = testing::of_kind(rig.take(), StreamKind::Ack);
  ASSERT_EQ(acks.size(), 1u);
  const AckFrame& a = *acks[0].ack;
  ASSERT_EQ(a.range_count, kMaxAckRanges);
  EXPECT_EQ(a.ranges[0].start, 4005u);
  EXPECT_EQ(a.ranges[0].end, 4006u);
  EXPECT_EQ(a.ranges[1].start, 4000u) << "the range below the newest, grown unacknowledged";
  EXPECT_EQ(a.ranges[1].end, 4002u);
  // After the newest range and its neighbour, the next place goes to the lowest range held.
  EXPECT_EQ(a.ranges[2].start, 10u);
  EXPECT_EQ(a.ranges[2].end, 11u);
}

TEST(StreamHostilePeer, ResetMidReadHandsOutNoFurtherBytes) {
  Reader r;
  r.feed(data_dgram(kPeerStream, 0, 3000));
  // Fed past the Reader, so these 500 bytes are still unread when the reset arrives.
  r.rig.feed(data_dgram(kPeerStream, 3000, 500));
  r.rig.feed(reset_dgram(kPeerStream));
  r.rig.tick();
  r.rig.take();
  // Removed by the tick: later data draws a reset and is never read.
  r.rig.feed(data_dgram(kPeerStream, 3500, 500));
  auto answers = testing::of_kind(r.rig.take(), StreamKind::Reset);
  EXPECT_EQ(answers.size(), 1u);
  Bytes buf(5000);
  // Once the tick has removed the stream, even bytes that arrived before the reset are gone; a
  // read between reset and tick would still return them.
  auto after = r.handle->read(buf);
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(r.delivered, 3000u);
}

TEST(StreamHostilePeer, OpenedAndResetStreamsNeitherQueueNorPileUp) {
  Rig rig(true);
  std::uint32_t id = 2;
  for (int round = 0; round < 5000; ++round, id += 2) {
    rig.feed(data_dgram(id, 0, 10));
    rig.feed(reset_dgram(id));
    // Up to sixteen reset streams gather between ticks; the tick after the loop removes the last
    // seven.
    if (round % 16 == 0) rig.tick();
  }
  rig.tick();
  rig.take();
  EXPECT_TRUE(rig.st().accept_queue.empty()) << "accept hands out no stream that is already gone";
  EXPECT_TRUE(rig.st().streams.empty());
  // 5,000 ids were closed, yet the first of them must still be refused below, so refusal cannot
  // depend on a record for each id.
  EXPECT_LE(rig.st().closed_ids.recorded(), 256u);

  struct Case {
    const char* name;
    std::uint32_t id;
    bool accepted;
  };
  const Case cases[] = {
      {"the first id of the churn", 2, false},
      {"a recent id of the churn", id - 2, false},
      {"the next fresh id", id, true},
  };
  for (const Case& c : cases) {
    rig.feed(data_dgram(c.id, 0, 10));
    // A refused id creates no stream and is answered with one reset; a fresh one creates its
    // stream and draws none.
    EXPECT_EQ(rig.st().streams.contains(c.id), c.accepted) << c.name;
    EXPECT_EQ(testing::of_kind(rig.take(), StreamKind::Reset).size(), c.accepted ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace tr::stream
