// The payload lanes' receive side shared by the link and mesh threads.
#include "lane_inbox.hpp"

#include <gtest/gtest.h>

#include "link_send.hpp"
#include "tr/link/media_link.hpp"

namespace tr::link {
namespace {

// Equal fills give equal keys: an inbox on key(1) opens what a state on key(1) sealed, and key(2)
// plays a sender that does not share its key.
transport::SymmetricKey key(std::uint8_t fill) {
  transport::SymmetricKey k{};
  k.fill(fill);
  return k;
}

base::Bytes seal(transport::SealState& s, const proto::Packet& p) { return transport::seal_datagram(s, p); }

TEST(LaneInbox, OpensEachLanesDatagramsAndSortsWhatItCannotUse) {
  // Two of these differ from the FILE state in one thing each: coll has the same key but another
  // lane's epoch, stranger the same epoch but another key. Both must fail on the FILE lane, so
  // neither key nor epoch is enough alone.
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
  // The rows run in order against one inbox: the replay row is a replay because the row before it
  // took the same datagram. Moving a row changes what later rows should return.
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
  // The array is indexed by lane, FILE first. The rows parked payloads for FILE alone, so the null
  // entries cost nothing, and the discarded and failed datagrams must leave no third payload to
  // pop.
  const auto flushed = inbox.flush({&tx, nullptr, nullptr, nullptr});
  EXPECT_EQ(flushed.dropped, 0u);
  EXPECT_EQ(rx.try_pop(), std::optional<base::Bytes>(base::Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(rx.try_pop(), std::optional<base::Bytes>(base::Bytes{'f', 'i', 'v', 'e'}));
  EXPECT_EQ(rx.try_pop(), std::nullopt);
}

// A batch held and opened at the flush, its cipher shared with a helper,
// comes to what taking its datagrams one by one comes to: the same payloads
// in the same order and the same refusals, copies and forgeries in the batch
// included.
TEST(LaneInbox, AHeldBatchComesToWhatTakingOneByOneDoes) {
  transport::SealState file(key(1), lane_epoch(Lane::File));
  transport::SealState devs(key(1), lane_epoch(Lane::Devs));
  transport::SealState stranger(key(2), lane_epoch(Lane::File));
  std::vector<std::pair<std::size_t, base::Bytes>> batch;
  std::vector<base::Bytes> sent;
  for (std::uint32_t i = 1; i <= 150; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    // Payload i is filled with the byte i and is 1 + i % 50 bytes long: 50 bytes for i = 49, 1
    // byte for i = 50. Numbers up to 150 fit a byte, so no two payloads are equal and a swap shows
    // in the comparison.
    sent.push_back(seal(file, application_datagram(i, base::Bytes(1 + i % 50, b))));
  }
  base::Bytes forged = sent[20];
  forged[30] ^= 1;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Both carry the same number. A refusal that also marked the number as seen would turn the
    // genuine datagram into a replay, and the queue would hold 149 payloads at the end instead of
    // 150.
    if (i == 20) batch.emplace_back(kFileLaneIndex, forged);  // ahead of the genuine one
    batch.emplace_back(kFileLaneIndex, sent[i]);
    // This happens at i = 3, 20, 37 and so on up to 139, so the batch holds nine replays.
    if (i % 17 == 3) batch.emplace_back(kFileLaneIndex, sent[i - 2]);  // a copy in the same batch
    if (i % 29 == 5) batch.emplace_back(kDevsLaneIndex, seal(devs, application_datagram(i, base::Bytes{7})));
    if (i == 60) batch.emplace_back(kFileLaneIndex, seal(stranger, application_datagram(999, base::Bytes{1})));
    // Sealed after the 150 payloads but placed among them with a far higher sequence. The payloads
    // behind it must still be accepted, and it counts as opened although it queues nothing.
    if (i == 61) batch.emplace_back(kFileLaneIndex, seal(file, proto::Packet{5000, proto::KeyframeRequest{}}));
    if (i == 62) batch.emplace_back(4, sent[0]);
  }

  LaneInbox one_by_one(key(1));
  LaneInbox held(key(1), std::make_shared<WorkCrew>(1, "test-open"));
  LaneInbox::Flushed expected;
  std::vector<base::Bytes> taken_buffers, held_buffers;
  // Each inbox gets its own copies, made before either is used, so neither sees what the other did
  // to a buffer. held_buffers keeps its size until the flush, so its elements do not move while
  // held.
  for (const auto& [lane, d] : batch) taken_buffers.push_back(d);
  held_buffers = taken_buffers;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    switch (one_by_one.take(batch[i].first, taken_buffers[i])) {
      // A discarded datagram was opened too, so it counts with the parked ones. The byte total is
      // of sealed sizes and comes from batch, because take may have changed the buffer it was
      // given.
      case LaneInbox::Outcome::Parked:
      case LaneInbox::Outcome::Discarded:
        ++expected.opened;
        expected.opened_bytes += batch[i].second.size();
        break;
      case LaneInbox::Outcome::Replayed: ++expected.replayed; break;
      case LaneInbox::Outcome::Failed: ++expected.failed; break;
    }
    held.hold(batch[i].first, held_buffers[i]);
  }
  // More room than the 150 FILE and 5 DEVS payloads need, so a difference between the queues
  // cannot come from a full channel.
  auto [file_a, file_a_rx] = make_channel<base::Bytes>(1024);
  auto [devs_a, devs_a_rx] = make_channel<base::Bytes>(1024);
  auto [file_b, file_b_rx] = make_channel<base::Bytes>(1024);
  auto [devs_b, devs_b_rx] = make_channel<base::Bytes>(1024);
  (void)one_by_one.flush({&file_a, &devs_a, nullptr, nullptr});
  const auto got = held.flush({&file_b, &devs_b, nullptr, nullptr});
  EXPECT_EQ(got.opened, expected.opened);
  EXPECT_EQ(got.opened_bytes, expected.opened_bytes);
  EXPECT_EQ(got.replayed, expected.replayed);
  EXPECT_EQ(got.failed, expected.failed);
  EXPECT_GT(expected.replayed, 5u);
  EXPECT_EQ(expected.failed, 3u) << "the forged one, the stranger's and the lane past the four";
  EXPECT_EQ(file_b_rx.size(), sent.size());
  for (auto* rx : {&file_a_rx, &devs_a_rx}) {
    auto* other = rx == &file_a_rx ? &file_b_rx : &devs_b_rx;
    while (auto a = rx->try_pop()) EXPECT_EQ(other->try_pop(), a);
    EXPECT_EQ(other->try_pop(), std::nullopt);
  }
}

TEST(LaneInbox, FillsHandedBackBuffersBeforeMakingNewOnes) {
  transport::SealState file(key(1), lane_epoch(Lane::File));
  LaneInbox inbox(key(1));
  auto [spares_tx, spares_rx] = make_channel<base::Bytes>(kLaneSpareBuffers);
  inbox.use_spares(kFileLaneIndex, std::move(spares_rx));
  base::Bytes spare;
  // Reserving gives the empty vector real storage, and moving a vector keeps that storage, so its
  // address can be recognised after the trip through both channels. The seven payload bytes fit,
  // so no growth replaces it.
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
  // Each row flushes payloads 1 to 3 at once. With two places FILE keeps 1 and 2 and drops 3,
  // while PRES takes 3 by evicting 1. With no receiver the three count as dropped, not as evicted.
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
