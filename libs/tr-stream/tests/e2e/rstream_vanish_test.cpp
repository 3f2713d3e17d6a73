// A peer that disappears mid-transfer: every blocked caller on both sides
// ends with "peer stopped answering" (10 s without acknowledgement progress
// on the sending side, 30 s of silence on the receiving side).

#include <gtest/gtest.h>

#include <thread>

#include "rstream_pipe.hpp"
#include "tr/base/thread.hpp"

namespace tr::stream {
namespace {

using testing::DatagramPipe;
using testing::pattern;
using testing::read_all;

TEST(PipeVanish, BlockedCallersOnBothSidesFailWithPeerStoppedAnswering) {
  DatagramPipe pipe(StreamTableConfig{});
  auto h = rstream_open(pipe.a());
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->write(pattern(1000, 1)).ok());
  std::optional<StreamHandle> peer;
  for (int i = 0; i < 300 && !peer; ++i) peer = stream_table_accept(pipe.b());
  ASSERT_TRUE(peer);
  tr::base::Bytes first(1000);
  ASSERT_TRUE(peer->read(first).ok());

  pipe.core().cut();

  std::string write_error, read_error, peer_read_error;
  auto writer = tr::base::spawn_named("writer", [&] {
    const tr::base::Bytes chunk = pattern(64 * 1024, 2);
    for (;;) {
      auto r = h->write(chunk);
      if (!r.ok()) {
        write_error = r.error().text;
        return;
      }
    }
  });
  auto reader = tr::base::spawn_named("reader", [&] { read_error = read_all(*h).error; });
  auto peer_reader = tr::base::spawn_named("peer-reader", [&] { peer_read_error = read_all(*peer).error; });
  ASSERT_TRUE(writer.ok() && reader.ok() && peer_reader.ok());
  writer.value().join();
  reader.value().join();
  peer_reader.value().join();

  EXPECT_EQ(write_error, "peer stopped answering");
  EXPECT_EQ(read_error, "peer stopped answering");
  EXPECT_EQ(peer_read_error, "peer stopped answering");
  EXPECT_EQ(stream_table_closed_reason(*pipe.a()), "peer stopped answering");
  EXPECT_EQ(stream_table_closed_reason(*pipe.b()), "peer stopped answering");
}

}  // namespace
}  // namespace tr::stream
