// Two tables over the in-memory pipe, with real threads on both ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "rstream_pipe.hpp"
#include "rstream_support.hpp"
#include "rstream_table.hpp"
#include "tr/base/thread.hpp"

namespace tr::stream {
namespace {

using testing::DatagramPipe;
using testing::Impairment;
using testing::pattern;
using testing::read_all;
using testing::write_all;
using tr::base::Bytes;

std::thread start(const char* name, std::function<void()> body) {
  auto t = tr::base::spawn_named(name, std::move(body));
  EXPECT_TRUE(t.ok());
  return t.ok() ? std::move(t.value()) : std::thread();
}

struct TransferCase {
  const char* name;
  Impairment impairment;
  std::size_t bytes;  // per stream
  int streams = 1;    // per direction, all at once in the same two tables
};

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

// Each side opens its streams, writes each one's own payload and closes; the
// other side accepts them and reads each to the end. Both directions run at
// once, every stream on its own threads. The writers and the pumps (which
// send what acks release) both send each stream's bytes; whichever does, a
// stream's new bytes enter the pipe in offset order.
TEST_P(TransferTest, BothDirectionsArriveIntact) {
  const TransferCase& c = GetParam();
  DatagramPipe pipe(StreamTableConfig{}, c.impairment, c.impairment, 7);
  const std::size_t n = static_cast<std::size_t>(c.streams);
  // Payload i of side s; distinct from its first bytes on.
  std::vector<Bytes> from[2];
  for (std::uint32_t side = 0; side < 2; ++side) {
    for (std::uint32_t i = 0; i < n; ++i) from[side].push_back(pattern(c.bytes, 1 + side * 100 + i));
  }

  auto sender = [](std::shared_ptr<StreamTable> table, const Bytes* data, std::string* error) {
    auto h = rstream_open(table);
    if (!h.ok()) {
      *error = h.error().text;
      return;
    }
    *error = write_all(*h, *data);
    rstream_close(*h);
  };
  auto receiver = [](std::shared_ptr<StreamTable> table, testing::ReadAll* got) {
    std::optional<StreamHandle> h;
    for (int i = 0; i < 300 && !h; ++i) h = stream_table_accept(table);
    if (!h) {
      got->error = "nothing accepted";
      return;
    }
    *got = read_all(*h);
  };

  std::vector<std::string> send_err[2] = {std::vector<std::string>(n), std::vector<std::string>(n)};
  std::vector<testing::ReadAll> got[2] = {std::vector<testing::ReadAll>(n), std::vector<testing::ReadAll>(n)};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.push_back(start("send-a", [&, i] { sender(pipe.a(), &from[0][i], &send_err[0][i]); }));
    threads.push_back(start("send-b", [&, i] { sender(pipe.b(), &from[1][i], &send_err[1][i]); }));
    threads.push_back(start("recv-b", [&, i] { receiver(pipe.b(), &got[1][i]); }));
    threads.push_back(start("recv-a", [&, i] { receiver(pipe.a(), &got[0][i]); }));
  }
  for (auto& t : threads) t.join();

  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(pipe.core().overtaken(side), 0u) << c.name << ": new bytes overtook earlier ones towards side " << side;
  }
  // What side s sent arrives at the other side, each payload whole on one
  // stream, in whatever order the streams were accepted.
  for (int side = 0; side < 2; ++side) {
    const auto& arrived = got[1 - side];
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(send_err[side][i], "") << c.name << " side " << side << " stream " << i;
      EXPECT_EQ(arrived[i].error, "") << c.name << " side " << side << " stream " << i;
      const auto match = std::count_if(arrived.begin(), arrived.end(),
                                       [&](const testing::ReadAll& r) { return r.bytes == from[side][i]; });
      EXPECT_EQ(match, 1) << c.name << ": payload " << i << " of side " << side << " arrived whole once";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, TransferTest,
    ::testing::Values(TransferCase{"clean", {}, 20u << 20},
                      TransferCase{"lossy_reordering", {0.05, 0.01, 1000, 2000}, 20u << 20},
                      TransferCase{"eight_streams_clean", {}, 1u << 20, 8},
                      TransferCase{"eight_streams_lossy_reordering", {0.05, 0.01, 1000, 2000}, 512u << 10, 8}),
    [](const auto& info) { return std::string(info.param.name); });

std::optional<StreamHandle> accept_one(const std::shared_ptr<StreamTable>& table) {
  std::optional<StreamHandle> h;
  for (int i = 0; i < 300 && !h; ++i) h = stream_table_accept(table);
  return h;
}

// Writes until the stream refuses; returns the refusal.
std::string write_until_error(StreamHandle& h) {
  const Bytes chunk = pattern(64 * 1024, 9);
  for (;;) {
    auto r = h.write(chunk);
    if (!r.ok()) return r.error().text;
  }
}

std::size_t stream_count(StreamTable& t) {
  std::shared_lock lock(t.map_mu);
  return t.st.streams.size();
}

struct ResetCase {
  const char* name;
  bool initiator_resets;
  bool blocked_in_write;  // else both ends are blocked in read
};

class ResetTest : public ::testing::TestWithParam<ResetCase> {};

// One caller blocked on each end of a stream; a reset from either side
// releases both with the reset text.
TEST_P(ResetTest, ReleasesTheBlockedCallerOnEachSide) {
  const ResetCase& c = GetParam();
  StreamTableConfig config;
  config.send_buffer = 128 * 1024;
  config.recv_window = 128 * 1024;
  DatagramPipe pipe(config);
  auto a = rstream_open(pipe.a());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->write(Bytes(10, 1)).ok());
  auto b = accept_one(pipe.b());
  ASSERT_TRUE(b);
  Bytes first(10);
  ASSERT_TRUE(b->read(first).ok());

  auto blocked_call = [&c](StreamHandle& h) { return c.blocked_in_write ? write_until_error(h) : read_all(h).error; };
  std::string a_error, b_error;
  std::thread ta = start("side-a", [&] { a_error = blocked_call(*a); });
  std::thread tb = start("side-b", [&] { b_error = blocked_call(*b); });
  ASSERT_TRUE(testing::wait_for_waiter(*pipe.a()));
  ASSERT_TRUE(testing::wait_for_waiter(*pipe.b()));
  AbortHandle abort = c.initiator_resets ? a->abort_handle() : b->abort_handle();
  abort();
  ta.join();
  tb.join();
  EXPECT_EQ(a_error, "stream reset by peer");
  EXPECT_EQ(b_error, "stream reset by peer");
}

INSTANTIATE_TEST_SUITE_P(Pipe, ResetTest,
                         ::testing::Values(ResetCase{"opener_resets_blocked_readers", true, false},
                                           ResetCase{"acceptor_resets_blocked_readers", false, false},
                                           ResetCase{"opener_resets_blocked_writers", true, true},
                                           ResetCase{"acceptor_resets_blocked_writers", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipeShutdown, ReaderSeesEndAfterTheDataAndBothSidesForgetTheStream) {
  DatagramPipe pipe(StreamTableConfig{}, {0.05, 0, 500, 1000}, {0.05, 0, 500, 1000}, 3);
  const Bytes payload = pattern(300'000, 4);
  auto writer = rstream_open(pipe.a());
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(write_all(*writer, payload), "");
  rstream_close(*writer);
  auto after = writer->write(Bytes(1, 1));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "stream shut down");
  EXPECT_EQ(after.error().kind, IoErrorKind::BrokenPipe);

  auto reader = accept_one(pipe.b());
  ASSERT_TRUE(reader);
  auto got = read_all(*reader);
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.bytes == payload);
  rstream_close(*reader);

  // Both FINs acknowledged: the tick removes the stream on both sides.
  for (int i = 0; i < 2000 && (stream_count(*pipe.a()) + stream_count(*pipe.b())) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stream_count(*pipe.a()), 0u);
  EXPECT_EQ(stream_count(*pipe.b()), 0u);
}

TEST(PipeStalledReader, WriterTimesOutWhenThePeerStopsReading) {
  StreamTableConfig config;
  config.io_timeout = std::chrono::seconds(1);
  config.send_buffer = 64 * 1024;
  config.recv_window = 64 * 1024;
  DatagramPipe pipe(config);
  auto writer = rstream_open(pipe.a());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(Bytes(10, 1)).ok());
  auto reader = accept_one(pipe.b());  // accepted, never read
  ASSERT_TRUE(reader);
  std::string error;
  std::thread w = start("writer", [&] { error = write_until_error(*writer); });
  w.join();
  EXPECT_EQ(error, "write timed out (peer not reading)");
  EXPECT_EQ(stream_table_closed_reason(*pipe.a()), std::nullopt) << "a slow reader is not a dead peer";
}

TEST(PipeFailure, OwnerFailureReleasesEveryWaiter) {
  DatagramPipe pipe(StreamTableConfig{});
  auto h = rstream_open(pipe.a());
  ASSERT_TRUE(h.ok());
  std::string read_error;
  bool accepted = true;
  std::thread r = start("reader", [&] { read_error = read_all(*h).error; });
  std::thread a = start("acceptor", [&] {
    // Returns nothing once failed, whatever is left of its 200 ms.
    for (int i = 0; i < 300 && accepted; ++i) accepted = stream_table_accept(pipe.a()).has_value();
  });
  rstream_fail(*pipe.a(), "session ended");
  r.join();
  a.join();
  EXPECT_EQ(read_error, "session ended");
  EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace tr::stream
