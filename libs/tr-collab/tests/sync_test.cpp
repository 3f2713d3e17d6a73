/*
 * Runs collab_sync_step against a CollabDoc whose links end in probes, and checks how ops and
 * presence are admitted, held, relayed or refused. A test delivers messages through a probe, calls
 * the step, then looks at what the other probes were sent, at the links' dead flags and counters,
 * and at the reported lines. Taking a probe's sent messages also empties them, so tests take once
 * beforehand to drop Hellos and earlier relays. Held ops and presence live in SyncState, admitted
 * ops in the document.
 */
#include "tr/collab/sync.hpp"

#include <gtest/gtest.h>

#include "fake_link.hpp"

namespace tr::collab {
namespace {

using testing::Probe;

// Repeats seq as the second field and fixes the third at 0, so equal arguments give equal ops and
// relayed batches compare whole.
Op op_of(u64 actor, u64 seq, OpKind kind = RaiseHand{true}) { return Op{OpId{actor, seq}, seq, 0, std::move(kind)}; }

// The document's own actor is 1. The first link added gets id 1, so after link_all dead(1) asks
// about probe a.
struct SyncFixture : ::testing::Test {
  CollabDoc doc{1, 1, [] { return u64{5}; }};
  SyncState sync;
  std::vector<std::string> reports;
  Probe a, b, c;

  SyncFixture() {
    sync.report = [this](const std::string& line) { reports.push_back(line); };
  }
  // Registers the three probes (remote, unbound) and forgets their Hellos.
  void link_all() {
    doc.add_link(a.link(), std::nullopt, LinkKind::Remote);
    doc.add_link(b.link(), std::nullopt, LinkKind::Remote);
    doc.add_link(c.link(), std::nullopt, LinkKind::Remote);
    a.take_sent();
    b.take_sent();
    c.take_sent();
  }
  void step() { collab_sync_step(doc, sync); }
  bool dead(u32 id) { return doc.links().at(id).dead; }
};

TEST_F(SyncFixture, EarlyOpIsHeldThenReleasedAndRelayedAsOneBatch) {
  link_all();
  // Seq 2 comes first and waits as pending until seq 1 is admitted. The relay follows the order of
  // admission, not of arrival.
  a.deliver(Ops{{op_of(5, 2), op_of(5, 1)}});
  step();
  EXPECT_EQ(doc.vv().at(5), 2u);
  EXPECT_EQ(b.take_sent(), (std::vector<Wire>{Ops{{op_of(5, 1), op_of(5, 2)}}}));
  EXPECT_EQ(c.take_sent(), (std::vector<Wire>{Ops{{op_of(5, 1), op_of(5, 2)}}}));
  EXPECT_TRUE(a.take_sent().empty());  // never back to the sender
  EXPECT_TRUE(reports.empty());
}

TEST_F(SyncFixture, MessageErrorsEndTheLink) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // delivered to link 1 after op (5,1) was admitted through link 2
    std::string report;                 // empty: link 1 stays live and nothing is reported
    std::size_t to_link2;               // messages then sent to link 2
  };
  auto ops = [](std::vector<Op> v) { return encode_wire(Ops{std::move(v)}); };
  Op changed = op_of(5, 1);
  changed.ts_ms = 99;
  std::string exactly_limit = encode_wire(BlobWant{"x"});
  // Whitespace after the JSON value is allowed, so padding with spaces reaches the limit exactly
  // and the message still decodes.
  exactly_limit += std::string(kMaxMessageBytes - exactly_limit.size(), ' ');
  const Case cases[] = {
      {"equal op dropped", {ops({op_of(5, 1)})}, "", 0},
      {"conflicting op",
       {ops({changed})},
       "collab link 1 error: op OpId { actor: 5, seq: 1 } conflicts with an admitted op of the same id",
       0},
      {"seq 0", {ops({op_of(6, 0)})}, "collab link 1 error: op OpId { actor: 6, seq: 0 } has seq 0", 0},
      {"undecodable",
       {"{\"w\":\"nope\"}"},
       "collab link 1 error: bad message: unknown variant `nope`, expected one of `hello`, `ops`, `presence`, "
       "`blobWant`, `blobChunk`",
       0},
      {"one byte over the limit", {exactly_limit + " "}, "collab link 1 error: message over 1048576 bytes", 0},
      {"exactly the limit is decoded", {exactly_limit}, "", 1},
  };
  for (const auto& c : cases) {
    CollabDoc d(1, 1);
    SyncState s;
    std::vector<std::string> lines;
    s.report = [&](const std::string& l) { lines.push_back(l); };
    Probe p1, p2;
    u32 l1 = d.add_link(p1.link(), std::nullopt, LinkKind::Remote);
    d.add_link(p2.link(), std::nullopt, LinkKind::Remote);
    // Admitted through link 2 first, so that a copy from link 1 meets an admitted op: an equal one
    // is dropped, a changed ts_ms conflicts.
    p2.deliver(Ops{{op_of(5, 1)}});
    collab_sync_step(d, s);
    p1.take_sent();
    p2.take_sent();
    for (const auto& m : c.messages) p1.deliver(m);
    collab_sync_step(d, s);
    EXPECT_EQ(d.links().at(l1).dead, !c.report.empty()) << c.name;
    EXPECT_EQ(lines, c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report}) << c.name;
    EXPECT_EQ(p2.take_sent().size(), c.to_link2) << c.name;  // nothing relayed; the want goes on
  }
}

// The binding is checked before the seq: here the op of actor 6 is dropped and counted, whereas on
// an unbound remote link the same op ends the link.
TEST_F(SyncFixture, ZeroSeqFromAnotherActorOfABoundLinkIsOnlyForeign) {
  u32 id = doc.add_link(a.link(), 7, LinkKind::Local);
  a.deliver(Ops{{op_of(6, 0)}});
  step();
  EXPECT_FALSE(dead(id));
  EXPECT_EQ(doc.links().at(id).foreign, 1u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SyncFixture, PendingLimitPerActor) {
  link_all();
  std::vector<Op> early;
  // Seq 1 is left out, so nothing can be admitted; seqs 2 to 4097 are 4096 ops and fill the limit
  // exactly.
  for (u64 seq = 2; seq < 2 + kMaxPendingPerActor; ++seq) early.push_back(op_of(9, seq));
  a.deliver(Ops{early});
  step();
  EXPECT_FALSE(dead(1));
  EXPECT_EQ(sync.pending.at(9).size(), 4096u);
  // Seq 4098 would be held op number 4097 and ends the link; the 4096 already held stay in
  // pending.
  a.deliver(Ops{{op_of(9, 2 + kMaxPendingPerActor)}});
  step();
  EXPECT_TRUE(dead(1));
  EXPECT_EQ(reports, std::vector<std::string>{"collab link 1 error: too many pending ops from actor 9"});
  // The held ops are released when the missing one arrives through another link.
  b.deliver(Ops{{op_of(9, 1)}});
  step();
  EXPECT_EQ(doc.vv().at(9), 4097u);
  // Seq 1 and the 4096 released ops go out in one message; the cut at 256 of a Hello reply does
  // not apply here.
  EXPECT_EQ(c.take_sent().front(), Wire(Ops{[&] {
              std::vector<Op> all{op_of(9, 1)};
              all.insert(all.end(), early.begin(), early.end());
              return all;
            }()}));
}

TEST_F(SyncFixture, ErrorPartWayKeepsEarlierOpsAdmittedButUnrelayed) {
  link_all();
  // The seq 0 op stops the batch: the two ops before it stay admitted, (5,3) after it is not
  // taken, and the message is not relayed.
  a.deliver(Ops{{op_of(5, 1), op_of(5, 2), op_of(6, 0), op_of(5, 3)}});
  step();
  EXPECT_TRUE(dead(1));
  EXPECT_EQ(doc.vv().at(5), 2u);
  EXPECT_TRUE(b.take_sent().empty());
  // They reach the others at their next Hello.
  b.deliver(Hello{{{5, 1}}});
  step();
  EXPECT_EQ(b.take_sent(), (std::vector<Wire>{Ops{{op_of(5, 2)}}}));
}

TEST_F(SyncFixture, HelloReplyInChunksThenPresence) {
  for (u64 seq = 1; seq <= 300; ++seq) ASSERT_TRUE(doc.admit(op_of(5, seq, Leave{})).ok());
  sync.presence[5] = Presence{5, Point{0.5f, 0.5f}, Layer::Screen, false, 10};
  sync.presence[6] = Presence{6, std::nullopt, Layer::Board, true, 11};
  link_all();
  a.deliver(Hello{});
  step();
  auto sent = a.take_sent();
  // The empty Hello says that the asker has nothing, so it gets 300 ops as 256 + 44, then one
  // message for each of the two presences.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<Ops>(sent[0]).ops.size(), 256u);
  EXPECT_EQ(std::get<Ops>(sent[1]).ops.size(), 44u);
  EXPECT_EQ(std::get<Ops>(sent[1]).ops.back().id, (OpId{5, 300}));
  EXPECT_TRUE(std::holds_alternative<PresenceMsg>(sent[2]));
  EXPECT_TRUE(std::holds_alternative<PresenceMsg>(sent[3]));
  // Only what the asker lacks.
  a.deliver(Hello{{{5, 298}}});
  step();
  sent = a.take_sent();
  EXPECT_EQ(std::get<Ops>(sent[0]).ops.size(), 2u);
}

TEST_F(SyncFixture, Presence) {
  link_all();
  auto pres = [](u64 actor, u64 ts) {
    return PresenceMsg{Presence{actor, Point{0.1f, 0.2f}, Layer::Screen, false, ts}};
  };
  a.deliver_unreliable(encode_wire(pres(5, 10)));
  step();
  EXPECT_EQ(b.take_sent_unreliable(), (std::vector<Wire>{pres(5, 10)}));
  EXPECT_EQ(c.take_sent_unreliable(), (std::vector<Wire>{pres(5, 10)}));
  EXPECT_TRUE(a.take_sent_unreliable().empty());

  a.deliver_unreliable(encode_wire(pres(5, 10)));         // same time: stale
  a.deliver(pres(5, 9));                                  // reliable, older: stale
  a.deliver_unreliable(encode_wire(pres(1, 50)));         // the document's own actor: ignored, not counted
  a.deliver_unreliable(encode_wire(Ops{{op_of(5, 1)}}));  // ops on the unreliable direction: ignored
  a.deliver_unreliable("garbage");
  step();
  // Equal time and older time both count as stale: a presence must be strictly newer than the
  // stored one to replace it.
  EXPECT_EQ(doc.links().at(1).stale, 2u);
  EXPECT_EQ(doc.links().at(1).foreign, 0u);
  EXPECT_FALSE(doc.vv().count(5));
  EXPECT_TRUE(b.take_sent_unreliable().empty());
  EXPECT_FALSE(dead(1));

  // 1e39 is above the largest 32-bit float, about 3.4e38. Time 20 is newer than the stored 10, so
  // the presence is not refused as stale.
  std::string bad = R"({"w":"presence","p":{"actor":5,"pos":[1e39,0],"layer":"screen","laser":false,"tsMs":20}})";
  a.deliver_unreliable(bad);  // a coordinate that reads as infinity
  step();
  EXPECT_EQ(sync.presence.at(5).ts_ms, 10u);
}

TEST_F(SyncFixture, ReceiveErrorEndsTheLinkSilently) {
  link_all();
  // A failed receive ends the link as a bad message does, but no line is reported.
  a.inbox->fail_recv = true;
  step();
  EXPECT_TRUE(dead(1));
  EXPECT_TRUE(reports.empty());
}

// A remote computer may speak only for actors that entered through its link:
// never for the owner, this computer's own participant or its front ends.
TEST_F(SyncFixture, RemoteLinkCannotForgeLocalActors) {
  u32 front = doc.add_link(a.link(), 7, LinkKind::Local);
  u32 remote = doc.add_link(b.link(), std::nullopt, LinkKind::Remote);
  b.take_sent();
  doc.local_op(Join{"Host", "#3ccfb4"});
  b.take_sent();
  a.take_sent();

  // The forged ops carry the next seq of their actors, 2 for the owner after its Join and 1 for
  // the front end, so seq order alone would admit them.
  const Op forged_owner{OpId{1, 2}, 9, 0, SetSetting{{SettingName::ViewerInk, true}}};
  const Op forged_front{OpId{7, 1}, 9, 0, Join{"Mallory", "#000"}};
  b.deliver(Ops{{forged_owner, forged_front, op_of(8, 1, Join{"Remote", "#abc"})}});
  b.deliver(PresenceMsg{Presence{7, Point{0, 0}, Layer::Screen, true, 1}});
  step();
  EXPECT_FALSE(doc.links().at(remote).dead);
  // Two forged ops and one forged presence. They are dropped singly, so the op of actor 8 in the
  // same batch still gets through.
  EXPECT_EQ(doc.links().at(remote).foreign, 3u);
  EXPECT_EQ(doc.op_by_id(OpId{1, 2}), nullptr);
  EXPECT_EQ(doc.op_by_id(OpId{7, 1}), nullptr);
  EXPECT_FALSE(doc.view().settings.viewer_ink);
  EXPECT_FALSE(sync.presence.count(7));
  EXPECT_NE(doc.op_by_id(OpId{8, 1}), nullptr);
  EXPECT_EQ(a.take_sent(), (std::vector<Wire>{Ops{{op_of(8, 1, Join{"Remote", "#abc"})}}}));
  EXPECT_EQ(doc.links().at(remote).actors, (std::set<u64>{8}));
  EXPECT_FALSE(doc.links().at(front).dead);
}

TEST_F(SyncFixture, RemoteLinkActorsAreCapped) {
  u32 remote = doc.add_link(a.link(), std::nullopt, LinkKind::Remote);
  std::vector<Op> early;
  // Each actor sends just seq 2, which must wait for seq 1, so pending gains one entry per
  // accepted actor and its size shows the cap.
  for (u64 actor = 100; actor < 100 + kMaxActorsPerRemoteLink + 10; ++actor) early.push_back(op_of(actor, 2));
  a.deliver(Ops{early});
  step();
  EXPECT_EQ(sync.pending.size(), kMaxActorsPerRemoteLink);
  EXPECT_EQ(doc.links().at(remote).foreign, 10u);
  EXPECT_FALSE(doc.links().at(remote).dead);
  // Actors already in are carried as before.
  a.deliver(Ops{{op_of(100, 1)}});
  step();
  EXPECT_EQ(doc.vv().at(100), 2u);
}

}  // namespace
}  // namespace tr::collab
