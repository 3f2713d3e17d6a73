// The payload lanes' receive side shared by the link and mesh threads.
#include "lane_inbox.hpp"

#include <gtest/gtest.h>

#include "link_send.hpp"
#include "tr/link/media_link.hpp"

namespace tr::link {
namespace {

transport::SymmetricKey key(std::uint8_t fill) {
  transport::SymmetricKey k{};
  k.fill(fill);
  return k;
}

base::Bytes seal(transport::SealState& s, const proto::Packet& p) { return transport::seal_datagram(s, p); }

TEST(LaneInbox, OpensEachLanesDatagramsAndSortsWhatItCannotUse) {
  transport::SealState file(key(1), lane_epoch(Lane::File));
  transport::SealState coll(key(1), lane_epoch(Lane::Coll));
  transport::SealState stranger(key(2), lane_epoch(Lane::File));
  const base::Bytes first = seal(file, application_datagram(1, base::as_bytes("one")));
  base::Bytes forged = seal(file, application_datagram(2, base::as_bytes("two")));
  forged[20] ^= 1;
  struct Case {
    const char* name;
    std::size_t lane;
    base::Bytes datagram;
    LaneInbox::Outcome outcome;
  };
  const Case cases[] = {
      {"a payload is parked", kFileLaneIndex, first, LaneInbox::Outcome::Parked},
      {"the same datagram again is a replay", kFileLaneIndex, first, LaneInbox::Outcome::Replayed},
      {"a changed byte fails", kFileLaneIndex, forged, LaneInbox::Outcome::Failed},
      {"another key fails", kFileLaneIndex, seal(stranger, application_datagram(3, base::as_bytes("x"))),
       LaneInbox::Outcome::Failed},
      {"another lane's datagram fails", kFileLaneIndex, seal(coll, application_datagram(1, base::as_bytes("c"))),
       LaneInbox::Outcome::Failed},
      {"a packet of another kind is opened and discarded", kFileLaneIndex,
       seal(file, proto::Packet{4, proto::KeyframeRequest{}}), LaneInbox::Outcome::Discarded},
      {"a later payload is parked after it", kFileLaneIndex,
       seal(file, application_datagram(5, base::as_bytes("five"))), LaneInbox::Outcome::Parked},
      {"a lane index beyond the four fails", 4, first, LaneInbox::Outcome::Failed},
  };
  LaneInbox inbox(key(1));
  for (const auto& c : cases) {
    base::Bytes buffer = c.datagram;
    EXPECT_EQ(inbox.take(c.lane, buffer), c.outcome) << c.name;
  }
  auto [tx, rx] = make_channel<base::Bytes>(8);
  const auto flushed = inbox.flush({&tx, nullptr, nullptr, nullptr});
  EXPECT_EQ(flushed.dropped, 0u);
  EXPECT_EQ(rx.try_pop(), std::optional<base::Bytes>(base::Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(rx.try_pop(), std::optional<base::Bytes>(base::Bytes{'f', 'i', 'v', 'e'}));
  EXPECT_EQ(rx.try_pop(), std::nullopt);
}

TEST(LaneInbox, FillsHandedBackBuffersBeforeMakingNewOnes) {
  transport::SealState file(key(1), lane_epoch(Lane::File));
  LaneInbox inbox(key(1));
  auto [spares_tx, spares_rx] = make_channel<base::Bytes>(kLaneSpareBuffers);
  inbox.use_spares(kFileLaneIndex, std::move(spares_rx));
  base::Bytes spare;
  spare.reserve(2000);
  const std::uint8_t* spare_memory = spare.data();
  ASSERT_EQ(spares_tx.try_push(std::move(spare)), PushResult::Accepted);

  auto [tx, rx] = make_channel<base::Bytes>(8);
  for (std::uint32_t i = 1; i <= 2; ++i) {
    base::Bytes d = seal(file, application_datagram(i, base::as_bytes("payload")));
    ASSERT_EQ(inbox.take(kFileLaneIndex, d), LaneInbox::Outcome::Parked);
  }
  (void)inbox.flush({&tx, nullptr, nullptr, nullptr});
  auto reused = rx.try_pop();
  auto fresh = rx.try_pop();
  ASSERT_TRUE(reused && fresh);
  EXPECT_EQ(reused->data(), spare_memory) << "the handed-back buffer carries the first payload";
  EXPECT_EQ(*reused, base::Bytes({'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
  EXPECT_EQ(*fresh, base::Bytes({'p', 'a', 'y', 'l', 'o', 'a', 'd'})) << "with no spare left a new buffer is made";
}

TEST(LaneInbox, FullAndClosedChannelsCountWhatTheyRefuse) {
  struct Case {
    const char* name;
    std::size_t lane;
    std::size_t capacity;
    bool closed;
    std::size_t dropped, evicted;
  };
  const Case cases[] = {
      {"a full FILE queue refuses the newest", kFileLaneIndex, 2, false, 1, 0},
      {"a full PRES queue gives up its oldest", kPresLaneIndex, 2, false, 0, 1},
      {"a queue nobody receives from drops all", kFileLaneIndex, 8, true, 3, 0},
  };
  for (const auto& c : cases) {
    transport::SealState s(key(1), lane_epoch(kPayloadLanes[c.lane]));
    LaneInbox inbox(key(1));
    for (std::uint32_t i = 1; i <= 3; ++i) {
      base::Bytes d = seal(s, application_datagram(i, base::as_bytes("p")));
      ASSERT_EQ(inbox.take(c.lane, d), LaneInbox::Outcome::Parked) << c.name;
    }
    auto [tx, rx] = make_channel<base::Bytes>(c.capacity);
    if (c.closed) rx.reset();
    std::array<ChannelSender<base::Bytes>*, 4> lanes{};
    lanes[c.lane] = &tx;
    const auto flushed = inbox.flush(lanes);
    EXPECT_EQ(flushed.dropped, c.dropped) << c.name;
    EXPECT_EQ(flushed.evicted, c.evicted) << c.name;
  }
}

}  // namespace
}  // namespace tr::link
