/*
 * Tests how blobs are served, requested through other links, assembled, checked and stored when
 * collab_sync_step runs. A test delivers messages into a Probe, runs a step and looks at what the
 * document sent and at its blob state. Taking the sent messages also empties the list, so a check
 * sees only what came since the last one.
 */
#include "tr/collab/blobs.hpp"

#include <gtest/gtest.h>

#include "fake_link.hpp"
#include "tr/collab/sync.hpp"

namespace tr::collab {
namespace {

using testing::Probe;
using tr::base::Bytes;

// Seed 1 gives 1, 32, 63 and so on, wrapping at 256, so neighbouring bytes differ.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// Cuts data the way the document serves it, so the results can be delivered to it or compared with
// its output. 300000 bytes give pieces of 196608 and 103392; empty data gives none.
std::vector<BlobChunk> pieces_of(const std::string& id, const Bytes& data) {
  std::vector<BlobChunk> out;
  for (std::size_t off = 0; off < data.size(); off += kBlobPieceBytes) {
    std::size_t n = std::min(kBlobPieceBytes, data.size() - off);
    out.push_back(BlobChunk{
        id, off, data.size(),
        Bytes(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + n))});
  }
  return out;
}

struct BlobFixture : ::testing::Test {
  CollabDoc doc{1, 1};
  SyncState sync;
  Probe p[4];  // p[1..3] are links 1..3
  std::vector<std::string> reports;

  BlobFixture() {
    sync.report = [this](const std::string& l) { reports.push_back(l); };
    for (int i = 1; i <= 3; ++i) {
      doc.add_link(p[i].link(), std::nullopt, LinkKind::Remote);
      // Drops what adding the link sent, so tests start with empty lists.
      p[i].take_sent();
    }
  }
  void step() { collab_sync_step(doc, sync); }
  BlobState& blobs() { return sync.blobs; }
};

TEST_F(BlobFixture, StoredBlobIsServedInPieces) {
  Bytes data = pattern(400000);
  const std::string id = sha256_hex(data);
  blobs().store[id] = Blob{data, "a.bin", "application/x"};
  p[2].deliver(BlobWant{id});
  step();
  auto sent = p[2].take_sent();
  ASSERT_EQ(sent.size(), 3u);
  // Two full pieces cover 393216 bytes, which leaves 400000 - 393216 = 6784 for the last.
  const std::pair<u64, std::size_t> expected[] = {{0, 196608}, {196608, 196608}, {393216, 6784}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = std::get<BlobChunk>(sent[i]);
    EXPECT_EQ(c.off, expected[i].first);
    EXPECT_EQ(c.data.size(), expected[i].second);
    EXPECT_EQ(c.total, 400000u);
    EXPECT_EQ(c.id, id);
  }
  EXPECT_TRUE(p[1].take_sent().empty());
}

TEST_F(BlobFixture, WantIsPassedToTheLowestOtherLiveLinkOnce) {
  const std::string id(64, 'c');
  p[2].deliver(BlobWant{id});
  step();
  EXPECT_EQ(p[1].take_sent(), (std::vector<Wire>{BlobWant{id}}));
  p[3].deliver(BlobWant{id});
  step();
  EXPECT_TRUE(p[1].take_sent().empty());
  EXPECT_TRUE(p[2].take_sent().empty());
  // The second want only adds link 3 to the waiters; the request to link 1 stays the one in
  // flight.
  EXPECT_EQ(blobs().in_flight.at(id), 1u);
  EXPECT_EQ(blobs().waiters.at(id), (std::vector<u32>{2, 3}));
}

TEST_F(BlobFixture, VerifiedBlobReachesWaitersOnlyWhenComplete) {
  Bytes data = pattern(300000);
  const std::string id = sha256_hex(data);
  // Admitted first but with the later clock, 1 against 0. The stored name must come from the op
  // with clock 0, not from the one admitted first.
  ASSERT_TRUE(doc.admit(Op{OpId{9, 1}, 1, 0, Chat{"late", {Attachment{id, "late.txt", "text/late", 1}}}}).ok());
  ASSERT_TRUE(doc.admit(Op{OpId{8, 1}, 0, 0, Chat{"first", {Attachment{id, "first.txt", "text/plain", 1}}}}).ok());
  p[2].deliver(BlobWant{id});
  p[2].deliver(BlobWant{id});  // asked twice, served once
  step();
  auto pieces = pieces_of(id, data);
  p[3].deliver(pieces[0]);  // from a link that was not asked: dropped
  p[1].deliver(pieces[0]);
  step();
  EXPECT_TRUE(p[2].take_sent().empty());  // nothing unverified is handed out
  p[1].deliver(pieces[1]);
  step();
  auto got = p[2].take_sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<BlobChunk>(got[0]), pieces[0]);
  EXPECT_EQ(std::get<BlobChunk>(got[1]), pieces[1]);
  const Blob& stored = blobs().store.at(id);
  EXPECT_EQ(stored.data, data);
  EXPECT_EQ(stored.name, "first.txt");
  EXPECT_EQ(stored.mime, "text/plain");
  EXPECT_FALSE(blobs().in_flight.count(id));
  EXPECT_FALSE(blobs().waiters.count(id));
  // The piece from link 3 was ignored, which is not counted as a rejected transfer.
  EXPECT_EQ(blobs().rejected, 0u);
}

TEST_F(BlobFixture, RefusedTransfers) {
  struct Case {
    const char* name;
    std::vector<BlobChunk> pieces;  // sent by link 1, which was asked
    u64 rejected;
    bool stored;
    std::string stored_name;
  };
  Bytes data = pattern(10);
  const std::string id = sha256_hex(data);
  const Bytes one(1, 0);
  // Each row but the last breaks one rule and costs one rejection. The last shows that a blob no
  // op has named is still stored, under a default name and type.
  const Case cases[] = {
      {"first piece at off 4", {BlobChunk{id, 4, 10, Bytes(6, 1)}}, 1, false, ""},
      {"total changes", {BlobChunk{id, 0, 10, Bytes(4, 1)}, BlobChunk{id, 4, 11, Bytes(6, 1)}}, 1, false, ""},
      {"piece past the total", {BlobChunk{id, 0, 10, Bytes(11, 1)}}, 1, false, ""},
      {"total 0", {BlobChunk{id, 0, 0, {}}}, 1, false, ""},
      {"total over 25 MiB", {BlobChunk{id, 0, kMaxBlobBytes + 1, one}}, 1, false, ""},
      {"digest differs", {BlobChunk{id, 0, 10, Bytes(10, 7)}}, 1, false, ""},
      {"digest matches, no attachment names it", {BlobChunk{id, 0, 10, data}}, 0, true, "file"},
  };
  for (const auto& c : cases) {
    CollabDoc d(1, 1);
    SyncState s;
    Probe q1, q2;
    d.add_link(q1.link(), std::nullopt, LinkKind::Remote);
    d.add_link(q2.link(), std::nullopt, LinkKind::Remote);
    q1.take_sent();
    q2.take_sent();
    q2.deliver(BlobWant{id});
    collab_sync_step(d, s);
    for (const auto& piece : c.pieces) q1.deliver(piece);
    collab_sync_step(d, s);
    EXPECT_EQ(s.blobs.rejected, c.rejected) << c.name;
    EXPECT_EQ(s.blobs.store.count(id), c.stored ? 1u : 0u) << c.name;
    if (c.stored) {
      EXPECT_EQ(s.blobs.store.at(id).name, c.stored_name) << c.name;
      EXPECT_EQ(s.blobs.store.at(id).mime, "application/octet-stream") << c.name;
    }
    // Neither a refusal nor a success may leave the id in flight or half assembled; a leftover
    // in_flight entry would keep the later want from being passed on.
    EXPECT_FALSE(s.blobs.in_flight.count(id)) << c.name;
    EXPECT_FALSE(s.blobs.assemblies.count(id)) << c.name;
    auto handed = q2.take_sent();
    EXPECT_EQ(handed.size(), c.stored ? 1u : 0u) << c.name;
    // A later want passes the request on again.
    q1.take_sent();
    q2.deliver(BlobWant{id});
    collab_sync_step(d, s);
    // A stored blob is served from the store, so link 1 is not asked; after a refusal it is.
    EXPECT_EQ(q1.take_sent().size(), c.stored ? 0u : 1u) << c.name;
  }
}

TEST_F(BlobFixture, TotalLimitIsInclusive) {
  const std::string id(64, 'd');
  p[2].deliver(BlobWant{id});
  step();
  p[1].deliver(BlobChunk{id, 0, kMaxBlobBytes, Bytes(4, 0)});
  step();
  EXPECT_EQ(blobs().rejected, 0u);
  ASSERT_TRUE(blobs().assemblies.count(id));
  EXPECT_EQ(blobs().assemblies.at(id).total, 26214400u);
  // The size follows the bytes that came, not the announced total.
  EXPECT_EQ(blobs().assemblies.at(id).bytes.size(), 4u);
}

TEST_F(BlobFixture, WantToADeadLinkIsPassedToTheNextLiveOne) {
  Bytes data = pattern(1000);
  const std::string id = sha256_hex(data);
  p[2].deliver(BlobWant{id});
  step();
  EXPECT_EQ(p[1].take_sent().size(), 1u);
  // Sends 100 of 1000 bytes, to leave a partial assembly that the change of link must throw away.
  p[1].deliver(BlobChunk{id, 0, 1000, Bytes(data.begin(), data.begin() + 100)});
  step();
  ASSERT_TRUE(blobs().assemblies.count(id));

  p[1].inbox->fail_recv = true;  // link 1 dies with the want in flight
  step();
  EXPECT_TRUE(doc.links().at(1).dead);
  EXPECT_EQ(blobs().in_flight.at(id), 3u);  // link 2 is waiting for it, so link 3
  EXPECT_FALSE(blobs().assemblies.count(id));
  EXPECT_EQ(p[3].take_sent(), (std::vector<Wire>{BlobWant{id}}));

  // Link 3 sends from offset 0, as nothing of link 1's 100 bytes is kept.
  for (const auto& piece : pieces_of(id, data)) p[3].deliver(piece);
  step();
  EXPECT_EQ(blobs().store.count(id), 1u);
  EXPECT_EQ(p[2].take_sent().size(), 1u);
}

TEST_F(BlobFixture, WantWithNoOtherLinkWaitsForOne) {
  CollabDoc d(1, 1);
  SyncState s;
  Probe only, later;
  d.add_link(only.link(), std::nullopt);
  only.take_sent();
  only.deliver(BlobWant{std::string(64, 'e')});
  collab_sync_step(d, s);
  // The asker is the only link, and a want is not sent back to it.
  EXPECT_TRUE(only.take_sent().empty());
  EXPECT_FALSE(s.blobs.in_flight.count(std::string(64, 'e')));
  d.add_link(later.link(), std::nullopt, LinkKind::Remote);
  later.take_sent();
  // No new want is delivered; the step itself finds the waiting one and sends it to the new link.
  collab_sync_step(d, s);
  EXPECT_EQ(later.take_sent(), (std::vector<Wire>{BlobWant{std::string(64, 'e')}}));
}

}  // namespace
}  // namespace tr::collab
