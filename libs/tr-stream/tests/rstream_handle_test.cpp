// The blocking handle: what reads and writes return in each stream state,
// and how blocked callers are released.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rstream_support.hpp"
#include "tr/base/thread.hpp"

namespace tr::stream {
namespace {

using testing::ack_dgram;
using testing::data_dgram;
using testing::of_kind;
using testing::reset_dgram;
using testing::Rig;
using tr::base::Bytes;

struct Outcome {
  bool ok = false;
  std::size_t n = 0;
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
};

Outcome outcome(const tr::base::Result<std::size_t, IoError>& r) {
  if (r.ok()) return {true, *r, IoErrorKind::Other, ""};
  return {false, 0, r.error().kind, r.error().text};
}

Outcome read_some(StreamHandle& h, std::size_t n = 4096) {
  Bytes buf(n);
  return outcome(h.read(buf));
}

// Runs `body` on its own thread and, until it returns, keeps moving the
// table's manual clock forward and waking waiters, as a feeder would.
void run_blocked(Rig& rig, std::function<void()> body, std::function<void()> release = nullptr) {
  std::atomic<bool> done{false};
  auto t = tr::base::spawn_named("blocked-op", [&] {
    body();
    done = true;
  });
  ASSERT_TRUE(t.ok());
  for (int i = 0; i < 20000 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (release) {
      release();
    } else {
      rig.advance_ms(50);
      stream_table_wake(*rig.table);
    }
  }
  t.value().join();
}

std::optional<StreamHandle> accept_now(Rig& rig) {
  std::optional<StreamHandle> h;
  run_blocked(rig, [&] { h = stream_table_accept(rig.table); });
  return h;
}

TEST(StreamHandleIo, EmptyBuffersReturnZeroEvenOnAFailedTable) {
  Rig rig;
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  rstream_fail(*rig.table, "down");
  Outcome r = outcome(h->read(std::span<std::uint8_t>()));
  Outcome w = outcome(h->write(tr::base::ByteView()));
  EXPECT_TRUE(r.ok && r.n == 0);
  EXPECT_TRUE(w.ok && w.n == 0);
}

TEST(StreamHandleIo, ErrorsInEachStreamState) {
  struct Case {
    const char* name;
    std::function<void(Rig&, StreamHandle&)> setup;
    IoErrorKind read_kind;
    std::string read_text;
    IoErrorKind write_kind;
    std::string write_text;
  };
  const Case cases[] = {
      {"table failed", [](Rig& rig, StreamHandle&) { rstream_fail(*rig.table, "link lost"); },
       IoErrorKind::ConnectionReset, "link lost", IoErrorKind::ConnectionReset, "link lost"},
      {"reset by the peer", [](Rig& rig, StreamHandle&) { rig.feed(reset_dgram(1)); }, IoErrorKind::ConnectionReset,
       "stream reset by peer", IoErrorKind::ConnectionReset, "stream reset by peer"},
      {"reset here", [](Rig&, StreamHandle& h) { h.abort(); }, IoErrorKind::ConnectionReset, "stream reset by peer",
       IoErrorKind::ConnectionReset, "stream reset by peer"},
      {"removed",
       [](Rig& rig, StreamHandle& h) {
         h.abort();
         rig.tick();
       },
       IoErrorKind::ConnectionReset, "stream closed", IoErrorKind::ConnectionReset, "stream closed"},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto h = rstream_open(rig.table);
    ASSERT_TRUE(h.ok());
    c.setup(rig, *h);
    Outcome r = read_some(*h);
    Outcome w = outcome(h->write(Bytes(10, 1)));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.kind, c.read_kind) << c.name;
    EXPECT_EQ(r.text, c.read_text) << c.name;
    EXPECT_FALSE(w.ok) << c.name;
    EXPECT_EQ(w.kind, c.write_kind) << c.name;
    EXPECT_EQ(w.text, c.write_text) << c.name;
  }
}

TEST(StreamHandleIo, WriteAfterCloseIsShutDown) {
  Rig rig;
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  rstream_close(*h);
  Outcome w = outcome(h->write(Bytes(10, 1)));
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(w.text, "stream shut down");
}

TEST(StreamHandleIo, ResetHandsOutBufferedBytesFirst) {
  Rig rig(true);
  rig.feed(data_dgram(2, 0, 100));
  auto h = accept_now(rig);
  ASSERT_TRUE(h);
  rig.feed(reset_dgram(2));
  Outcome first = read_some(*h);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.n, 100u);
  Outcome second = read_some(*h);
  EXPECT_EQ(second.text, "stream reset by peer");
  rig.tick();
  EXPECT_EQ(read_some(*h).text, "stream closed");
}

TEST(StreamHandleIo, EndOfStreamRepeats) {
  Rig rig(true);
  rig.feed(data_dgram(2, 0, 10, true));
  auto h = accept_now(rig);
  ASSERT_TRUE(h);
  EXPECT_EQ(read_some(*h).n, 10u);
  for (int i = 0; i < 3; ++i) {
    Outcome r = read_some(*h);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.n, 0u);
  }
}

TEST(StreamHandleIo, WriteTakesAtMostTheSendBuffer) {
  Rig rig;
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  Outcome w = outcome(h->write(Bytes(10 << 20, 1)));
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.n, 4'194'304u);
}

// Streams sending at once share the send buffer, each down to 256 KiB, so
// that together they hold about what one stream alone may; a stream stops
// counting once its bytes are all acknowledged or it is gone.
TEST(StreamHandleIo, StreamsSendingAtOnceShareTheSendBuffer) {
  {
    Rig rig;
    std::vector<StreamHandle> handles;
    for (std::uint64_t k = 1; k <= 20; ++k) {
      auto h = rstream_open(rig.table);
      ASSERT_TRUE(h.ok());
      Outcome w = outcome(h->write(Bytes(10 << 20, 1)));
      EXPECT_EQ(w.n, std::max<std::uint64_t>(4'194'304 / k, 262'144)) << "stream " << k << " of " << k;
      handles.push_back(std::move(*h));
    }
  }
  Rig rig;
  auto one = rstream_open(rig.table);
  auto three = rstream_open(rig.table);
  ASSERT_TRUE(one.ok() && three.ok());
  ASSERT_EQ(outcome(one->write(Bytes(1000, 1))).n, 1000u);
  EXPECT_EQ(outcome(three->write(Bytes(10 << 20, 1))).n, 2'097'152u);
  rig.feed(ack_dgram(1, 1000, 4'194'304));
  auto five = rstream_open(rig.table);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(outcome(five->write(Bytes(10 << 20, 1))).n, 2'097'152u) << "stream 1's bytes are all acknowledged";
  three->abort();
  rig.tick();  // removes stream 3
  auto seven = rstream_open(rig.table);
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(outcome(seven->write(Bytes(10 << 20, 1))).n, 2'097'152u) << "stream 3 is gone";
}

TEST(StreamHandleIo, SecondResetSendsNothing) {
  Rig rig;
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  AbortHandle abort = h->abort_handle();
  abort();
  h->abort();
  std::move(abort)();
  EXPECT_EQ(of_kind(rig.take(), StreamKind::Reset).size(), 1u);
}

TEST(StreamHandleIo, DroppingTheHandleClosesTheStream) {
  Rig rig;
  {
    auto h = rstream_open(rig.table);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->write(Bytes(10, 1)).ok());
    rig.take();
  }
  EXPECT_TRUE(rig.stream(1).write_shut);
  auto sent = of_kind(rig.take(), StreamKind::Data);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].fin);
  EXPECT_EQ(sent[0].offset, 10u);
}

TEST(StreamHandleBlocking, DeadlinesEndBlockedReadsAndWrites) {
  StreamTableConfig config;
  config.io_timeout = std::chrono::seconds(2);
  config.send_buffer = 1000;
  Rig rig(true, config);
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  Outcome read, write;
  run_blocked(rig, [&] { read = read_some(*h); });
  EXPECT_EQ(read.kind, IoErrorKind::TimedOut);
  EXPECT_EQ(read.text, "read timed out");

  ASSERT_TRUE(h->write(Bytes(1000, 1)).ok());
  run_blocked(rig, [&] { write = outcome(h->write(Bytes(10, 1))); });
  EXPECT_EQ(write.kind, IoErrorKind::TimedOut);
  EXPECT_EQ(write.text, "write timed out (peer not reading)");
}

TEST(StreamHandleBlocking, FailureReleasesAReaderWithALongDeadline) {
  Rig rig;
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  Outcome read;
  run_blocked(
      rig, [&] { read = read_some(*h); }, [&] { rstream_fail(*rig.table, "session ended"); });
  EXPECT_EQ(read.kind, IoErrorKind::ConnectionReset);
  EXPECT_EQ(read.text, "session ended");
}

TEST(StreamHandleBlocking, CallersWaitingWhenTheResetCameLearnOfItAfterRemoval) {
  struct Case {
    const char* name;
    bool writer;
  };
  for (const Case& c : {Case{"blocked reader", false}, Case{"blocked writer", true}}) {
    StreamTableConfig config;
    config.send_buffer = 1000;
    Rig rig(true, config);
    auto h = rstream_open(rig.table);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->write(Bytes(1000, 1)).ok());
    Outcome blocked;
    bool released = false;
    run_blocked(
        rig, [&] { blocked = c.writer ? outcome(h->write(Bytes(10, 1))) : read_some(*h); },
        [&] {
          if (released || !testing::wait_for_waiter(*rig.table)) return;
          released = true;
          rig.feed(reset_dgram(1));
          rig.tick();  // removes the reset stream, then wakes
        });
    EXPECT_FALSE(rig.st().streams.contains(1)) << c.name;
    EXPECT_EQ(blocked.text, "stream reset by peer") << c.name;
    EXPECT_EQ(read_some(*h).text, "stream closed") << c.name << ": a later call";
  }
}

TEST(StreamHandleBlocking, AckFreesABlockedWriter) {
  StreamTableConfig config;
  config.send_buffer = 1000;
  Rig rig(true, config);
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->write(Bytes(1000, 1)).ok());
  Outcome write;
  run_blocked(
      rig, [&] { write = outcome(h->write(Bytes(600, 2))); }, [&] { rig.feed(ack_dgram(1, 500, 4'194'304)); });
  EXPECT_TRUE(write.ok);
  EXPECT_EQ(write.n, 500u);
}

// Bytes written far ahead of what the sender has sent make the next write
// wait, though the send buffer has room; once the sender catches up on the
// peer's acks, writes go on.
TEST(StreamHandleBlocking, WriterFarAheadOfTheSenderWaitsUntilItCatchesUp) {
  StreamTableConfig config;
  config.io_timeout = std::chrono::milliseconds(100);
  Rig rig(true, config);
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  const std::size_t ahead = 600 * 1024;
  Outcome first = outcome(h->write(Bytes(ahead, 1)));
  EXPECT_EQ(first.n, ahead) << "with nothing unsent the write takes all the buffer allows";
  Outcome blocked;
  run_blocked(rig, [&] { blocked = outcome(h->write(Bytes(10, 1))); });
  EXPECT_EQ(blocked.text, "write timed out (peer not reading)");

  std::uint64_t acked = 0;
  for (int i = 0; i < 200; ++i) {
    for (const auto& d : of_kind(rig.take(), StreamKind::Data))
      acked = std::max<std::uint64_t>(acked, d.offset + d.len);
    rig.advance_ms(1);
    rig.feed(ack_dgram(1, acked, 4'194'304));
  }
  EXPECT_EQ(acked, ahead) << "the sender caught up";
  Outcome after = outcome(h->write(Bytes(10, 1)));
  EXPECT_TRUE(after.ok && after.n == 10) << after.text;
}

bool marked(const StreamEntry& s, std::uint8_t what) { return (s.wake_marked.load() & what) != 0; }

// Stream 2 accepted with its first 100 bytes read, so that a reader blocking
// next waits for what comes after them; none if either step failed.
std::optional<StreamHandle> accepted_after_first_read(Rig& rig) {
  rig.feed(data_dgram(2, 0, 100));
  auto h = stream_table_accept(rig.table);
  if (!h || read_some(*h).n != 100u) return std::nullopt;
  return h;
}

// A reader blocked on an empty stream is woken for what a read would return
// (bytes, the end, a reset) and sleeps on through datagrams that bring none.
TEST(StreamHandleWake, ReaderIsWokenOnlyForWhatItCanRead) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;  // after the first 100 bytes were read
    bool wakes;
  };
  const Case cases[] = {
      {"bytes beyond a gap", {data_dgram(2, 200, 50)}, false},
      {"a copy of bytes already read", {data_dgram(2, 0, 100)}, false},
      {"a window probe", {data_dgram(2, 100, 0)}, false},
      {"the next bytes", {data_dgram(2, 100, 10)}, true},
      {"the gap filled", {data_dgram(2, 200, 50), data_dgram(2, 100, 100)}, true},
      {"the end", {data_dgram(2, 100, 0, true)}, true},
      {"a reset", {reset_dgram(2)}, true},
  };
  for (const Case& c : cases) {
    Rig rig(true);
    auto h = accepted_after_first_read(rig);
    ASSERT_TRUE(h) << c.name;
    stream_table_wake(*rig.table);  // what the first datagram marked
    Outcome read;
    auto reader = tr::base::spawn_named("blocked-read", [&] { read = read_some(*h); });
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(testing::wait_for_waiter(*rig.table)) << c.name;
    for (const Bytes& d : c.datagrams) rig.feed(d);
    EXPECT_EQ(marked(rig.stream(2), kWakeReader), c.wakes) << c.name;
    if (!c.wakes) rstream_fail(*rig.table, "done");
    stream_table_wake(*rig.table);
    reader.value().join();
    EXPECT_EQ(read.ok, c.wakes && std::string(c.name) != "a reset") << c.name << ": " << read.text;
  }
}

// What data_dgram carries at stream offsets [from, to).
Bytes expected_bytes(std::uint64_t from, std::uint64_t to) {
  Bytes out;
  for (std::uint64_t o = from; o < to; ++o) out.push_back(static_cast<std::uint8_t>(o * 131));
  return out;
}

// A reader blocked with its buffer gets what arrives copied straight into
// it, up to its size; what does not fit, and what arrives while bytes are
// held beyond a gap, goes through the receive buffer. Either way every byte
// comes once, in order, and the end or a reset still comes after them.
TEST(StreamHandleWake, BytesForABlockedReaderComeInOrderOnce) {
  struct Case {
    const char* name;
    std::size_t buffer;              // the blocked reader's buffer
    std::vector<Bytes> before;       // fed before the reader blocks
    std::vector<Bytes> batch;        // then fed as one batch
    std::vector<std::size_t> reads;  // what the reads return, in order
    std::uint64_t end;               // bytes [100, end) delivered in all
    const char* last_error;          // the read after them ("" = returns 0)
  };
  const Case cases[] = {
      {"fits the buffer", 4096, {}, {data_dgram(2, 100, 1115), data_dgram(2, 1215, 1115, true)}, {2230, 0}, 2330, ""},
      {"more than the buffer",
       2000,
       {},
       {data_dgram(2, 100, 1115), data_dgram(2, 1215, 1115), data_dgram(2, 2330, 1115, true)},
       {2000, 1345, 0},
       3445,
       ""},
      {"a gap filled",
       4096,
       {data_dgram(2, 1215, 1115)},
       {data_dgram(2, 100, 1115), data_dgram(2, 2330, 10, true)},
       {2240, 0},
       2340,
       ""},
      {"then a reset", 4096, {}, {data_dgram(2, 100, 1115), reset_dgram(2)}, {1115}, 1215, "stream reset by peer"},
  };
  for (const Case& c : cases) {
    Rig rig(true);
    auto h = accepted_after_first_read(rig);
    ASSERT_TRUE(h) << c.name;
    for (const Bytes& d : c.before) rig.feed(d);
    stream_table_wake(*rig.table);
    Bytes got;
    std::vector<std::size_t> reads;
    std::string error;
    std::atomic<bool> done{false};
    auto reader = tr::base::spawn_named("blocked-read", [&] {
      Bytes buf(c.buffer);
      for (;;) {
        auto r = h->read(buf);
        if (!r.ok()) {
          error = r.error().text;
          break;
        }
        reads.push_back(*r);
        if (*r == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
      done = true;
    });
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(testing::wait_for_waiter(*rig.table)) << c.name;
    rstream_on_datagrams(*rig.table, c.batch);
    // Nothing more comes: whatever was left asleep is woken.
    for (int i = 0; i < 2000 && !done; ++i) {
      stream_table_wake(*rig.table);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      rig.advance_ms(1);
    }
    reader.value().join();
    EXPECT_EQ(got, expected_bytes(100, c.end)) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(error, c.last_error) << c.name;
  }
}

// A blocked reader with only a little to read from full datagrams is left
// asleep while its stream may bring more, and woken as soon as the stream
// goes quiet: the last bytes never wait for the tick.
TEST(StreamHandleWake, ReaderWithALittleWakesWhenItsStreamGoesQuiet) {
  Rig rig(true);
  auto h = accepted_after_first_read(rig);
  ASSERT_TRUE(h);
  stream_table_wake(*rig.table);
  Outcome read;
  auto reader = tr::base::spawn_named("blocked-read", [&] { read = read_some(*h, 65536); });
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(testing::wait_for_waiter(*rig.table));
  const std::uint64_t wakes_before = stream_table_stats(*rig.table).reader_wakes;
  rig.feed(data_dgram(2, 100, 1115));
  stream_table_wake(*rig.table);
  EXPECT_EQ(stream_table_stats(*rig.table).reader_wakes, wakes_before) << "more may follow a full datagram";
  rig.advance_ms(1);
  stream_table_wake(*rig.table);
  EXPECT_EQ(stream_table_stats(*rig.table).reader_wakes, wakes_before + 1) << "nothing followed";
  reader.value().join();
  EXPECT_TRUE(read.ok && read.n == 1115) << read.text;
}

// The tick's own send pass can make room for a writer waiting on bytes it
// wrote far ahead (no datagram arrives meanwhile): the tick wakes that
// writer itself and leaves no wake-up pending for a feeder batch that may
// never come.
TEST(StreamHandleWake, TickWakesTheWriterItsSendPassMadeRoomFor) {
  StreamTableConfig config;
  config.initial_window = 4'194'304;  // the window never holds the sender back
  config.burst = 300;                 // a pass sends 334,500 bytes
  Rig rig(true, config);
  auto h = rstream_open(rig.table);
  ASSERT_TRUE(h.ok());
  // 714,076 bytes stay unsent: the next write waits.
  ASSERT_EQ(outcome(h->write(Bytes(1 << 20, 1))).n, 1u << 20);
  Outcome write;
  auto writer = tr::base::spawn_named("blocked-write", [&] { write = outcome(h->write(Bytes(10, 2))); });
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(testing::wait_for_waiter(*rig.table));
  // The first tick leaves 379,576 unsent (the writer may go on but is not
  // worth waking yet), the second 45,076 (it is).
  for (int i = 0; i < 2; ++i) {
    rig.advance_ms(5);
    rig.tick();
    std::lock_guard lock(rig.table->wake_mu);
    EXPECT_TRUE(rig.table->to_wake.empty()) << "tick " << i << " left a wake-up pending";
  }
  writer.value().join();
  EXPECT_TRUE(write.ok && write.n == 10) << write.text;
}

TEST(StreamHandleAccept, WaitsBrieflyAndKeepsQueuedStreamsAfterFailure) {
  Rig rig(true);
  EXPECT_FALSE(accept_now(rig).has_value()) << "nothing queued";
  rig.feed(data_dgram(2, 0, 10));
  rstream_fail(*rig.table, "gone");
  auto h = accept_now(rig);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id(), 2u);
  EXPECT_FALSE(stream_table_accept(rig.table).has_value()) << "failed and empty: at once";
}

}  // namespace
}  // namespace tr::stream
