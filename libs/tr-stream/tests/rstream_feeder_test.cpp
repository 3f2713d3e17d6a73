// The feeder's order of work: a tick never judges time-outs while the
// acknowledgements that answer them wait unread in the feeder's source.

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "rstream_support.hpp"
#include "tr/base/thread.hpp"
#include "tr/stream/rstream_feeder.hpp"

namespace tr::stream {
namespace {

using testing::ack_dgram;
using testing::of_kind;
using testing::Rig;
using tr::base::Bytes;

// Hands out one queued datagram per take, as a busy link thread that
// queues them one at a time would; when `endless`, a stranger's datagram
// (another connection id) is always there once the queue is empty.
class OneAtATime final : public FeedSource {
 public:
  OneAtATime(std::deque<Bytes> queued, bool endless) : queued_(std::move(queued)), endless_(endless) {}
  std::size_t take(std::vector<Bytes>& out, std::size_t, std::chrono::microseconds) override {
    if (!queued_.empty()) {
      out.push_back(std::move(queued_.front()));
      queued_.pop_front();
    } else if (endless_) {
      out.push_back(testing::data_dgram(2, 0, Bytes(10), false, testing::kConn + 1));
    }
    takes_ += out.size();
    return out.size();
  }
  void give_back(std::vector<Bytes>& used) override { used.clear(); }
  std::size_t takes() const { return takes_; }

 private:
  std::deque<Bytes> queued_;
  bool endless_;
  std::size_t takes_ = 0;
};

struct DrainCase {
  const char* name;
  bool ack_stream_1;
  bool ack_stream_3;
  bool endless;
  std::uint64_t timed_out;  // segments the tick resends
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class FeederDrain : public ::testing::TestWithParam<DrainCase> {};

// Streams 1 and 3 each send one segment; 2.5 s later (past any time-out,
// even the one an ack that late raises to its 2 s cap) the feeder runs one
// round while the acks wait in its source.
TEST_P(FeederDrain, TheTickSeesTheAcksAlreadyWaiting) {
  const DrainCase& c = GetParam();
  Rig rig;
  StreamFeeder feeder(rig.table);
  auto one = rstream_open(rig.table);
  auto three = rstream_open(rig.table);
  ASSERT_TRUE(one.ok() && three.ok());
  ASSERT_EQ(*one->write(Bytes(1000)), 1000u);
  ASSERT_EQ(*three->write(Bytes(1000)), 1000u);
  ASSERT_EQ(of_kind(rig.take(), StreamKind::Data).size(), 2u);

  rig.advance_ms(2500);
  std::deque<Bytes> acks;
  if (c.ack_stream_1) acks.push_back(ack_dgram(1, 1000, 4'194'304));
  if (c.ack_stream_3) acks.push_back(ack_dgram(3, 1000, 4'194'304));
  OneAtATime source(std::move(acks), c.endless);
  feeder.step(source);

  const StreamTableStats stats = stream_table_stats(*rig.table);
  EXPECT_EQ(stats.timeout_resends, c.timed_out);
  EXPECT_EQ(of_kind(rig.take(), StreamKind::Data).size(), c.timed_out);
  EXPECT_EQ(stats.window_cuts, c.timed_out > 0 ? 1u : 0u);
  if (c.endless) {
    EXPECT_EQ(source.takes(), 1 + StreamFeeder::kMaxDrainBatches);
  }
}

INSTANTIATE_TEST_SUITE_P(Feeder, FeederDrain,
                         ::testing::Values(DrainCase{"BothAcksWaiting", true, true, false, 0},
                                           DrainCase{"OneAckWaitingTheOtherSegmentTimesOut", true, false, false, 1},
                                           // Draining is bounded: a source that never runs dry
                                           // still lets the tick run.
                                           DrainCase{"EndlessSourceStillTicks", false, false, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer's datagrams go out with its write, whether its stream sends
// alone or beside others: nothing waits for the feeder to pass by.
TEST(FeederHandOff, AWritersBatchGoesOutWithItsWrite) {
  for (const bool second_stream_sending : {false, true}) {
    Rig rig;
    auto one = rstream_open(rig.table);
    auto three = rstream_open(rig.table);
    ASSERT_TRUE(one.ok() && three.ok());
    ASSERT_EQ(*one->write(Bytes(1000)), 1000u);
    if (second_stream_sending) {
      ASSERT_EQ(*three->write(Bytes(1000)), 1000u);
    }
    rig.take();

    ASSERT_EQ(*one->write(Bytes(500)), 500u);
    EXPECT_EQ(of_kind(rig.take(), StreamKind::Data).size(), 1u) << second_stream_sending;
  }
}

// A reader left asleep with a little to read (a full datagram, after which
// more may come) is woken by the feeder as soon as its source runs dry, with
// no tick and no time passing on the table's clock.
TEST(FeederWake, AReaderLeftAsleepIsWokenWhenTheSourceRunsDry) {
  Rig rig(true);
  rig.feed(testing::data_dgram(2, 0, 100));
  auto h = stream_table_accept(rig.table);
  ASSERT_TRUE(h);
  Bytes first(100);
  ASSERT_EQ(h->read(first).value_or(0), 100u);
  std::size_t got = 0;
  auto reader = tr::base::spawn_named("blocked-read", [&] {
    Bytes buf(65536);
    got = h->read(buf).value_or(0);
  });
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(testing::wait_for_waiter(*rig.table));
  StreamFeeder feeder(rig.table);
  OneAtATime source({testing::data_dgram(2, 100, 1115)}, false);
  const std::uint64_t wakes = stream_table_stats(*rig.table).reader_wakes;
  feeder.step(source);
  EXPECT_EQ(stream_table_stats(*rig.table).reader_wakes, wakes) << "more may follow a full datagram";
  feeder.step(source);
  EXPECT_EQ(stream_table_stats(*rig.table).reader_wakes, wakes + 1) << "the source ran dry";
  reader.value().join();
  EXPECT_EQ(got, 1115u);
}

}  // namespace
}  // namespace tr::stream
