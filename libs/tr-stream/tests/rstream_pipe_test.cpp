// Two tables over the in-memory pipe, with real threads on both ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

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
  std::size_t bytes;
};

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

// Each side opens a stream, writes its whole payload and closes; the other
// side accepts it and reads to the end. Both directions run at once.
TEST_P(TransferTest, BothDirectionsArriveIntact) {
  const TransferCase& c = GetParam();
  DatagramPipe pipe(StreamTableConfig{}, c.impairment, c.impairment, 7);
  const Bytes from_a = pattern(c.bytes, 1);
  const Bytes from_b = pattern(c.bytes, 2);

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

  std::string send_a_err, send_b_err;
  testing::ReadAll got_at_b, got_at_a;
  std::thread t1 = start("send-a", [&] { sender(pipe.a(), &from_a, &send_a_err); });
  std::thread t2 = start("send-b", [&] { sender(pipe.b(), &from_b, &send_b_err); });
  std::thread t3 = start("recv-b", [&] { receiver(pipe.b(), &got_at_b); });
  std::thread t4 = start("recv-a", [&] { receiver(pipe.a(), &got_at_a); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();

  EXPECT_EQ(send_a_err, "");
  EXPECT_EQ(send_b_err, "");
  EXPECT_EQ(got_at_b.error, "");
  EXPECT_EQ(got_at_a.error, "");
  EXPECT_TRUE(got_at_b.bytes == from_a) << "size " << got_at_b.bytes.size();
  EXPECT_TRUE(got_at_a.bytes == from_b) << "size " << got_at_a.bytes.size();
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, TransferTest,
    ::testing::Values(TransferCase{"clean", {}, 20u << 20},
                      TransferCase{"lossy_reordering", {0.05, 0.01, 1000, 2000}, 20u << 20}),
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

  auto blocked_call = [&c](StreamHandle& h) {
    return c.blocked_in_write ? write_until_error(h) : read_all(h).error;
  };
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
