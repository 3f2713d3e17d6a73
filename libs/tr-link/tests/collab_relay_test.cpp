/*
 * Exercises a message relay over a stream: the four-byte length in front of each message, the
 * bounded send queue, and the tx and rx pumps between queue and stream. TablePair carries
 * datagrams between two stream tables in memory, and RelaySide runs a link with both pumps on one
 * of them. Tests of a single part leave the pumps out or play the peer on a raw stream. The
 * tables' sinks point back into the TablePair, so it is declared first in each test and outlives
 * whatever uses its tables.
 */
#include "tr/link/collab_relay.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"

namespace tr::link {
namespace {

using base::Bytes;
using stream::StreamTable;

// Generous bound for anything that crosses threads; never a speed assertion.
constexpr auto kPatience = std::chrono::seconds(20);

// Two stream tables joined in memory: whatever one sends is queued for the
// other; a pump thread feeds both and runs their timers, as the session's
// stream pump does.
class TablePair {
 public:
  TablePair() {
    for (int side = 0; side < 2; ++side) {
      // Each sink files into the other side's queue: what table 0 sends lands in queue_[1], which
      // the pump feeds to table 1. Exactly one of the two tables gets true for the fourth
      // argument.
      tables_[side] = stream::stream_table_new(std::make_unique<Sink>(this, 1 - side), 0x5EED, side == 0, {});
    }
    // Started last, because the pump reads tables_ without the lock and so needs both entries in
    // place.
    pump_ = std::thread([this] { pump(); });
  }
  ~TablePair() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pump_.join();
  }
  const std::shared_ptr<StreamTable>& table(int side) const { return tables_[side]; }

 private:
  class Sink final : public stream::DatagramSink {
   public:
    Sink(TablePair* pair, int to) : pair_(pair), to_(to) {}
    base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
      {
        std::lock_guard lock(pair_->mu_);
        // Copied, since the view is only lent for the call and the pump delivers the bytes later
        // on its own thread.
        pair_->queue_[to_].emplace_back(bytes.begin(), bytes.end());
      }
      pair_->cv_.notify_all();
      return base::ok_result;
    }

   private:
    TablePair* pair_;
    int to_;
  };

  void pump() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // No predicate: the streams' timers have to run even when nothing was sent. A notification
      // that comes while the pump is busy below is lost, but costs at most these 5 ms.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
      std::deque<Bytes> due[2];
      std::swap(due[0], queue_[0]);
      std::swap(due[1], queue_[1]);
      // The tables are fed without the lock, because whatever they send in response goes through
      // Sink::send_datagram, which takes mu_ itself; holding it here would block the pump on its
      // own mutex. Datagrams sent meanwhile collect in the emptied queues for the next pass.
      lock.unlock();
      for (int side = 0; side < 2; ++side) {
        for (const auto& d : due[side]) stream::rstream_on_datagram(*tables_[side], d);
        stream::stream_table_wake(*tables_[side]);
        stream::rstream_tick(*tables_[side]);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_[2];
  bool stop_ = false;
  // Declared after the mutex, the condition and the queues, so the pair lets go of its tables
  // before those are destroyed.
  std::shared_ptr<StreamTable> tables_[2];
  std::thread pump_;
};

// Byte i is seed + 13 * i modulo 256: seed 100 gives 100, 113, 126 and reaches 0 at i = 12.
// Messages of equal length but different seeds therefore differ from the first byte on.
Bytes message_of(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

// Waits (bounded) for the next message on a relay link.
std::optional<Bytes> receive(CollabRelayLink& link) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    auto got = collab_rel_recv(link);
    // There are three outcomes: an error when the relay is down, an empty optional when nothing
    // has come yet, or a message. Being down and running out of time both end as nullopt, which
    // equals no expected message.
    if (!got) return std::nullopt;
    if (*got) return std::move(**got);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// Waits (bounded) until collab_rel_recv reports the relay down.
std::string wait_down(CollabRelayLink& link) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    // Messages that arrive while waiting are dropped; only the error ends the loop early.
    auto got = collab_rel_recv(link);
    if (!got) return got.error().text;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return "still up";
}

// Reads exactly n bytes from a raw stream.
Bytes read_n(stream::StreamHandle& h, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = stream::rstream_read(h, std::span<std::uint8_t>(out).subspan(got));
    // A read may return fewer bytes than asked for, hence the loop. An error or the end of the
    // stream stops it, and the result is then shorter than n, which callers use to recognise the
    // end.
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

std::optional<stream::StreamHandle> accept(const std::shared_ptr<StreamTable>& table) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until)
    if (auto h = stream::stream_table_accept(table)) return h;
  return std::nullopt;
}

struct RelaySide {
  explicit RelaySide(const std::shared_ptr<StreamTable>& table,
                     std::chrono::milliseconds keepalive = kCollabKeepaliveInterval) {
    auto [l, ends] = collab_relay_new(table);
    link = std::move(l);
    pumps = collab_start_pumps(link.shared, std::move(ends), keepalive).value();
  }
  // Ends both pumps: dropping the link ends the tx pump, failing the table
  // ends the rx pump's read.
  ~RelaySide() {
    // Held separately because the next line drops the link, while its table is still needed to
    // fail the stream. Both steps must come before the joins, or these would wait for pumps that
    // have no reason to end.
    auto shared = link.shared;
    link = {};
    stream::rstream_fail(*shared->table, "test over");
    pumps.tx.join();
    pumps.rx.join();
  }
  CollabRelayLink link;
  CollabPumps pumps;
};

// The length 0x010203 (66,051) has three different bytes, so a header written in the wrong order
// cannot match by chance, as it could with a repeated byte.
TEST(CollabFrameTest, LengthIsFourBytesBigEndian) {
  struct Case {
    const char* name;
    std::size_t length;
    std::array<std::uint8_t, 4> header;
  } cases[] = {
      {"one byte", 1, {0, 0, 0, 1}},
      {"largest message", kMaxCollabMessage, {0x00, 0x10, 0x00, 0x00}},
      {"byte order", 0x0102'03, {0x00, 0x01, 0x02, 0x03}},
  };
  for (const auto& c : cases) {
    const Bytes frame = collab_frame(Bytes(c.length, 0xAB));
    ASSERT_EQ(frame.size(), 4 + c.length) << c.name;
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), frame.begin())) << c.name;
  }
}

TEST(CollabRelayTest, MessagesCrossBothWaysInOrder) {
  TablePair pair;
  RelaySide a(pair.table(0));
  RelaySide b(pair.table(1));
  // 70'000 needs the third length byte, and the last size is the largest allowed. Together they
  // come to 1,119,784 bytes, well inside the queue limit, so no send may be refused however slowly
  // the pumps run.
  const std::vector<std::size_t> sizes = {1, 7, 1200, 70'000, kMaxCollabMessage};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(collab_rel_send(a.link, message_of(sizes[i], static_cast<std::uint8_t>(i))));
    // The seeds start at 100 in this direction, so a message handed back to its own sender would
    // not pass for the peer's message of the same size.
    ASSERT_TRUE(collab_rel_send(b.link, message_of(sizes[i], static_cast<std::uint8_t>(100 + i))));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(receive(b.link), message_of(sizes[i], static_cast<std::uint8_t>(i))) << "a to b, message " << i;
    EXPECT_EQ(receive(a.link), message_of(sizes[i], static_cast<std::uint8_t>(100 + i))) << "b to a, message " << i;
  }
  // Each accepted message raised this count, so it returns to 0 only if the tx pump took off what
  // it sent.
  EXPECT_EQ(a.link.shared->queued_bytes.load(), 0u);
}

TEST(CollabRelayTest, RefusedMessagesQueueNothing) {
  TablePair pair;
  auto [link, ends] = collab_relay_new(pair.table(0));  // no pumps: nothing is taken
  struct Case {
    const char* name;
    std::uint64_t queued_before;
    std::size_t length;
    std::string error;  // "" accepted
  } cases[] = {
      {"empty", 0, 0, "collab message empty or too large"},
      {"one byte too large", 0, kMaxCollabMessage + 1, "collab message empty or too large"},
      {"largest message", 0, kMaxCollabMessage, ""},
      {"fills the queue exactly", 16'777'000, 216, ""},
      {"one byte over the queue limit", 16'777'000, 217, "collab send queue full"},
  };
  for (const auto& c : cases) {
    // The count is set by hand, which tests the limit without queueing 16 MiB: 16'777'000 + 216 =
    // 16,777,216 just fits, and 217 is one byte too many.
    link.shared->queued_bytes = c.queued_before;
    // Accepted messages from earlier cases stay queued, as no pump takes them, so each case
    // compares the growth and not the total.
    const std::size_t items = ends.outgoing.size();
    auto sent = collab_rel_send(link, Bytes(c.length, 1));
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << c.name;
      EXPECT_EQ(link.shared->queued_bytes.load(), c.queued_before + c.length) << c.name;
      EXPECT_EQ(ends.outgoing.size(), items + 1) << c.name;
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().text, c.error) << c.name;
      EXPECT_EQ(link.shared->queued_bytes.load(), c.queued_before) << c.name;
      EXPECT_EQ(ends.outgoing.size(), items) << c.name;
    }
  }
}

TEST(CollabRelayTest, FailedPutGivesTheReservationBack) {
  TablePair pair;
  auto [link, ends] = collab_relay_new(pair.table(0));
  // With the receiving end gone the put fails after the bytes were counted. They must be taken off
  // again, or each failed send would leave less room for good.
  ends.outgoing.reset();  // the tx pump has gone
  auto sent = collab_rel_send(link, Bytes(10, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "collab writer stopped");
  EXPECT_EQ(sent.error().kind, stream::IoErrorKind::BrokenPipe);
  EXPECT_EQ(link.shared->queued_bytes.load(), 0u);

  // Now the link's own sending end is gone, which is reported as closed and not as a stopped
  // writer.
  link.outgoing.reset();
  sent = collab_rel_send(link, Bytes(10, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "closed");
}

// Checking the limit and adding to the count must be one step. With 166 messages queued
// (16,600,000 bytes), two senders that both checked first would both find room and reach
// 16,800,000, past 16,777,216.
TEST(CollabRelayTest, ConcurrentSendersNeverPassTheQueueLimit) {
  TablePair pair;
  auto [link, ends] = collab_relay_new(pair.table(0));
  constexpr std::size_t kMessage = 100'000;
  constexpr int kThreads = 4;
  constexpr int kEach = 100;  // 40 MB offered, 16 MiB allowed
  std::atomic<std::uint64_t> accepted_bytes{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread sends through its own copy of the link; the copies still share one count and one
    // queue.
    senders.emplace_back([&, l = link]() mutable {
      for (int i = 0; i < kEach; ++i) {
        if (collab_rel_send(l, Bytes(kMessage, 2))) accepted_bytes += kMessage;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_LE(link.shared->queued_bytes.load(), kMaxCollabQueuedBytes);
  EXPECT_EQ(link.shared->queued_bytes.load(), accepted_bytes.load());
  // Nothing leaves the queue, so the outcome is exact in any interleaving: 16,777,216 / 100,000
  // gives 167 whole messages, 16,700,000 bytes, and the 77,216 left over are too few for another.
  EXPECT_EQ(accepted_bytes.load(), kMaxCollabQueuedBytes / kMessage * kMessage);
  EXPECT_EQ(ends.outgoing.size(), kMaxCollabQueuedBytes / kMessage);
}

TEST(CollabRelayTest, IdleSenderWritesEmptyFrames) {
  TablePair pair;
  auto [link, ends] = collab_relay_new(pair.table(0));
  // Keeps the shared state readable after the link is dropped below, when the down flag is
  // checked.
  auto shared = link.shared;
  std::thread tx([&, out = std::move(ends.outgoing)]() mutable {
    collab_tx_pump(shared, std::move(out), std::chrono::milliseconds(20));
  });
  auto stream = accept(pair.table(1));
  ASSERT_TRUE(stream);
  // The opening frame and at least two idle ones, then a message.
  EXPECT_EQ(read_n(*stream, 12), Bytes(12, 0));
  ASSERT_TRUE(collab_rel_send(link, Bytes{0x41, 0x42}));
  Bytes seen;
  for (;;) {
    Bytes header = read_n(*stream, 4);
    ASSERT_EQ(header.size(), 4u);
    // Any number of idle frames may come before the message, depending on how the 20 ms period
    // falls.
    if (header == Bytes{0, 0, 0, 0}) continue;
    EXPECT_EQ(header, (Bytes{0, 0, 0, 2}));
    seen = read_n(*stream, 2);
    break;
  }
  EXPECT_EQ(seen, (Bytes{0x41, 0x42}));
  link = {};  // the last sender: the tx pump closes its stream and ends
  tx.join();
  EXPECT_FALSE(shared->down.load()) << "a relay dropped by its owner is not a failure";
  // Idle frames may have followed the message before the pump saw the drop
  // (a loaded machine), then the stream ends.
  for (;;) {
    Bytes header = read_n(*stream, 4);
    // Nothing read at all is the end of the stream. A header cut short would have one to three
    // bytes and fail the comparison below.
    if (header.empty()) break;
    ASSERT_EQ(header, (Bytes{0, 0, 0, 0})) << "only idle frames follow the message, then the end of stream";
  }
}

TEST(CollabRelayTest, ReceiverSkipsEmptyFrames) {
  TablePair pair;
  RelaySide b(pair.table(1));
  auto raw = stream::rstream_open(pair.table(0)).value();
  // Two empty frames, written in one piece with the message behind them. The first thing received
  // must be the message, not an empty one.
  Bytes bytes = {0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes frame = collab_frame(Bytes{9, 8, 7});
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  ASSERT_TRUE(stream_write_all(raw, bytes));
  EXPECT_EQ(receive(b.link), (Bytes{9, 8, 7}));
}

// Each case breaks the stream in a different way, but the link reports the same text for all of
// them; the particular cause is kept as the table's closed reason. In the last case the header
// announces 9 bytes and only 2 follow.
TEST(CollabRelayTest, ReceiverFailures) {
  struct Case {
    const char* name;
    Bytes sent;        // raw bytes on the peer's stream
    bool close_after;  // the peer ends its stream
    std::size_t messages_before;
    std::string table_reason;
  } cases[] = {
      {"length above the limit", Bytes{0x00, 0x10, 0x00, 0x01}, false, 0, "collab frame too large"},
      {"stream ends between frames", collab_frame(Bytes{1, 2}), true, 1, "collab stream closed"},
      {"stream ends inside a frame", Bytes{0, 0, 0, 9, 1, 2}, true, 0, "collab stream closed"},
  };
  for (const auto& c : cases) {
    TablePair pair;
    auto [link, ends] = collab_relay_new(pair.table(1));
    std::thread rx(
        [shared = link.shared, in = std::move(ends.incoming)]() mutable { collab_rx_pump(shared, std::move(in)); });
    auto raw = stream::rstream_open(pair.table(0)).value();
    ASSERT_TRUE(stream_write_all(raw, c.sent)) << c.name;
    if (c.close_after) stream::rstream_close(raw);
    // The pump has to end by itself on each of these failures. Joining it first also means that
    // the flag, the reason and any queued messages are final when they are checked.
    rx.join();
    EXPECT_TRUE(link.shared->down.load()) << c.name;
    EXPECT_EQ(stream::stream_table_closed_reason(*pair.table(1)), c.table_reason) << c.name;
    // Messages received before the failure are still handed out first.
    for (std::size_t i = 0; i < c.messages_before; ++i) {
      auto got = collab_rel_recv(link);
      ASSERT_TRUE(got && *got) << c.name;
    }
    auto after = collab_rel_recv(link);
    ASSERT_FALSE(after) << c.name;
    EXPECT_EQ(after.error().text, "collab control stream is down") << c.name;
    auto sent = collab_rel_send(link, Bytes{1});
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().text, "collab control stream is down") << c.name;
  }
}

TEST(CollabRelayTest, PeerFailureReachesBothDirections) {
  TablePair pair;
  RelaySide a(pair.table(0));
  RelaySide b(pair.table(1));
  // One message goes across first, so the failure hits a relay known to be working and not one
  // still starting up.
  ASSERT_TRUE(collab_rel_send(a.link, Bytes{1}));
  ASSERT_EQ(receive(b.link), Bytes{1});
  stream::rstream_fail(*pair.table(0), "gone");
  EXPECT_EQ(wait_down(a.link), "collab control stream is down");
}

}  // namespace
}  // namespace tr::link

namespace tr::link {
namespace {

// After a refused length the decoder still counts as inside a frame, so both too-large cases
// expect mid_frame as well. A good message in front of the bad length must come out first, even
// when one feed brings both.
TEST(CollabFrameDecoderTest, CutsTheStreamBackIntoMessages) {
  auto cat = [](std::vector<base::Bytes> parts) {
    base::Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const base::Bytes keepalive(4, 0);
  struct Case {
    const char* name;
    base::Bytes stream;
    std::vector<base::Bytes> messages;
    bool too_large;
    bool mid_frame;
  } cases[] = {
      {"keepalives only", cat({keepalive, keepalive}), {}, false, false},
      {"messages between keepalives",
       cat({keepalive, collab_frame(base::Bytes{1}), keepalive, collab_frame(base::Bytes{2, 3})}),
       {base::Bytes{1}, base::Bytes{2, 3}},
       false,
       false},
      {"half a header waits", base::Bytes{0, 0}, {}, false, true},
      {"half a message waits", base::Bytes{0, 0, 0, 3, 9}, {}, false, true},
      {"largest length accepted",
       cat({collab_frame(base::Bytes(kMaxCollabMessage, 5))}),
       {base::Bytes(kMaxCollabMessage, 5)},
       false,
       false},
      {"one above the largest refused", base::Bytes{0x00, 0x10, 0x00, 0x01}, {}, true, true},
      {"message before a bad length still comes",
       cat({collab_frame(base::Bytes{7}), base::Bytes{0xFF, 0, 0, 0}}),
       {base::Bytes{7}},
       true,
       true},
  };
  for (const auto& c : cases) {
    // Single bytes split every header and body, pieces of 3 fall across the four-byte headers, and
    // size + 1 feeds the whole stream at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.stream.size() + 1}) {
      CollabFrameDecoder d;
      std::vector<base::Bytes> got;
      bool too_large = false;
      for (std::size_t at = 0; at < c.stream.size() && !too_large; at += piece) {
        d.feed(base::ByteView(c.stream).subspan(at, std::min(piece, c.stream.size() - at)));
        // One feed can complete several messages, so next() is asked until it has none; otherwise
        // those completed by the last feed would be missed.
        for (;;) {
          auto m = d.next();
          if (!m) {
            EXPECT_EQ(m.error().text, "collab frame too large") << c.name;
            // The break leaves only the inner loop; this flag is what stops further feeding.
            too_large = true;
            break;
          }
          if (!*m) break;
          got.push_back(std::move(**m));
        }
      }
      EXPECT_EQ(got, c.messages) << c.name << ", pieces of " << piece;
      EXPECT_EQ(too_large, c.too_large) << c.name << ", pieces of " << piece;
      EXPECT_EQ(d.mid_frame(), c.mid_frame) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace tr::link
