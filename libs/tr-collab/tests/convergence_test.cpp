// Three computers, each with one front-end participant, exchange ops over
// links that lose and reorder messages. After the links are re-attached (as a
// relay re-attach does) every document holds the same log and the same view.

#include <gtest/gtest.h>

#include <random>

#include "fake_link.hpp"
#include "tr/collab/sync.hpp"

namespace tr::collab {
namespace {

using testing::Impairment;
using testing::Probe;

struct Computer {
  // The time source is fixed, so the owner ops that each computer writes for itself in run_seed
  // come out equal; otherwise the same ids would stand for different ops and the logs could not
  // match.
  CollabDoc doc{1, 1, [] { return u64{1700000000000}; }};
  SyncState sync;
  Probe front;
  u64 actor = 0;  // the front end's participant
  u64 seq = 0;
  u64 clock = 0;
  u64 presence_ts = 0;
  std::vector<u64> own_shapes;

  void step() {
    collab_sync_step(doc, sync);
    // Nobody reads what the document sends to the front end, so it is dropped to keep the lists
    // from growing.
    front.sent->reliable.clear();
    front.sent->unreliable.clear();
  }
  Op make(OpKind kind) {
    // Above both the document's clock and this front end's own last one, as its earlier ops may
    // still wait unread. With 5 here and 9 in the document the op gets 10.
    clock = std::max(clock, doc.clock()) + 1;
    // Braces evaluate left to right, so the time uses the raised seq.
    return Op{OpId{actor, ++seq}, clock, 1700000000000 + seq, std::move(kind)};
  }
};

Point random_point(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(-0.4f, 1.4f);
  return {u(rng), u(rng)};
}

OpKind random_kind(Computer& c, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 11);
  std::uniform_int_distribution<int> small(1, 5);
  switch (pick(rng)) {
    case 0: return Chat{"message " + std::to_string(c.seq), {}};
    case 1:
    case 2: {
      std::vector<Point> pts;
      for (int i = small(rng); i > 0; --i) pts.push_back(random_point(rng));
      // The kind is built before make raises seq, so the op that begins this shape will be seq +
      // 1: after op 7 the shape is 8.
      c.own_shapes.push_back(c.seq + 1);
      return ShapeBegin{
          small(rng) > 2 ? Layer::Screen : Layer::Board, Tool::Pen, "#A0B0C0", 2.5f, false, pts, std::nullopt};
    }
    case 3:
    case 4:
      // Appends and ends go to the newest shape and undo to the oldest, even if it was ended,
      // undone or cleared before; the documents must agree on such ops as well.
      if (!c.own_shapes.empty()) return ShapeAppend{c.own_shapes.back(), {random_point(rng), random_point(rng)}};
      return RaiseHand{true};
    case 5:
      if (!c.own_shapes.empty()) return ShapeEnd{c.own_shapes.back()};
      return RaiseHand{false};
    case 6:
      if (!c.own_shapes.empty()) return Undo{c.own_shapes.front()};
      return Leave{};
    case 7: return Clear{Layer::Board, {{c.actor, c.seq}, {101, 3}}};
    case 8: return RaiseHand{small(rng) > 2};
    case 9: return Leave{};
    case 10: return Join{"again " + std::to_string(c.actor), "#123"};
    default: return SetController{std::nullopt};
  }
}

struct Mesh {
  Computer computers[3];
  std::map<std::pair<int, int>, std::pair<u32, u32>> links;  // (i, j) -> (link id at i, link id at j)

  void connect(int i, int j, Impairment imp) {
    auto [at_i, at_j] = testing::link_pair(imp, imp);
    auto& slot = links[{i, j}];
    // A zero id marks a pair not yet connected; later calls remove the old link at both ends
    // before adding the new one.
    if (slot.first) {
      computers[i].doc.remove_link(slot.first);
      computers[j].doc.remove_link(slot.second);
    }
    slot.first = computers[i].doc.add_link(std::move(at_i), std::nullopt, LinkKind::Remote);
    slot.second = computers[j].doc.add_link(std::move(at_j), std::nullopt, LinkKind::Remote);
  }
};

void run_seed(std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // One generator feeds the ops, the stepping and the lossy links, so a seed repeats its run; one
  // more draw anywhere changes what follows.
  std::mt19937_64 rng(seed);
  Mesh mesh;
  for (int i = 0; i < 3; ++i) {
    Computer& c = mesh.computers[i];
    // Gives 101, 202 and 303.
    c.actor = 101 + 101 * static_cast<u64>(i);
    c.doc.local_op(Join{"This computer", "#3ccfb4"});
    c.doc.local_op(SetSetting{{SettingName::ViewerInk, true}});  // lets the viewers draw
    c.doc.add_link(c.front.link(), c.actor, LinkKind::Local);
  }
  const Impairment lossy{0.08, 0.25, &rng};
  mesh.connect(0, 1, lossy);
  mesh.connect(1, 2, lossy);
  mesh.connect(0, 2, lossy);

  std::uniform_int_distribution<int> who(0, 2);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 3; ++i) {
    Computer& c = mesh.computers[i];
    c.front.deliver(Ops{{c.make(Join{"Front " + std::to_string(i), "#0f0"})}});
  }
  for (int round = 0; round < 300; ++round) {
    Computer& c = mesh.computers[who(rng)];
    std::vector<Op> batch;
    for (int k = 1 + who(rng); k > 0; --k) batch.push_back(c.make(random_kind(c, rng)));
    c.front.deliver(Ops{batch});
    if (u(rng) < 0.3)
      c.front.deliver_unreliable(
          encode_wire(PresenceMsg{Presence{c.actor, random_point(rng), Layer::Screen, u(rng) < 0.5, ++c.presence_ts}}));
    // Each computer steps with a chance of 0.7, so queues fill unevenly.
    for (auto& other : mesh.computers)
      if (u(rng) < 0.7) other.step();
  }
  for (int settle = 0; settle < 5; ++settle)
    for (auto& c : mesh.computers) c.step();

  // The impairment did its work: the documents differ or hold early ops.
  bool diverged = false;
  // Without this check the test could pass on links that lost nothing.
  for (auto& c : mesh.computers) {
    diverged |= c.doc.log() != mesh.computers[0].doc.log();
    for (const auto& [actor, held] : c.sync.pending) diverged |= !held.empty();
  }
  EXPECT_TRUE(diverged);

  // Re-attach every link without impairment: the Hello exchange fills the gaps.
  mesh.connect(0, 1, {});
  mesh.connect(1, 2, {});
  mesh.connect(0, 2, {});
  for (int settle = 0; settle < 10; ++settle)
    for (auto& c : mesh.computers) c.step();

  const Computer& first = mesh.computers[0];
  // At least 305 are due: one or more from each of the 300 rounds, three joins and the two owner
  // ops that the computers share.
  EXPECT_GT(first.doc.log().size(), 300u);
  // Keeps the check for dead links below from passing over an empty list.
  EXPECT_FALSE(mesh.computers[0].doc.links().empty());
  for (int i = 0; i < 3; ++i) {
    Computer& c = mesh.computers[i];
    EXPECT_EQ(c.doc.log(), first.doc.log()) << "computer " << i;
    EXPECT_EQ(c.doc.vv(), first.doc.vv()) << "computer " << i;
    EXPECT_EQ(c.doc.view(), mesh.computers[0].doc.view()) << "computer " << i;
    EXPECT_EQ(c.sync.presence, first.sync.presence) << "computer " << i;
    for (const auto& [actor, held] : c.sync.pending)
      EXPECT_TRUE(held.empty()) << "computer " << i << " actor " << actor;
    for (const auto& [id, entry] : c.doc.links()) EXPECT_FALSE(entry.dead) << "computer " << i << " link " << id;
  }
  const DocView& view = mesh.computers[0].doc.view();
  // Three front ends and one owner, as the computers share owner id 1.
  EXPECT_EQ(view.participants.size(), 4u);
  EXPECT_FALSE(view.chat.empty());
  EXPECT_FALSE(view.shape_index.empty());

  // A remote link cannot author as the owner or as another computer's front end.
  Computer& target = mesh.computers[0];
  Probe forger;
  u32 forged_link = target.doc.add_link(forger.link(), std::nullopt, LinkKind::Remote);
  const std::size_t before = target.doc.log().size();
  // Both ids are the next in order, as the owner has written two ops and the front end seq of
  // them. Only the actor check can refuse them; a gap would merely have parked them.
  forger.deliver(Ops{{Op{OpId{1, 3}, 99999, 0, SetSetting{{SettingName::ViewOnly, true}}},
                      Op{OpId{target.actor, target.seq + 1}, 99999, 0, Chat{"forged", {}}}}});
  target.step();
  EXPECT_EQ(target.doc.log().size(), before);
  EXPECT_FALSE(target.doc.view().settings.view_only);
  EXPECT_EQ(target.doc.links().at(forged_link).foreign, 2u);
  EXPECT_EQ(target.doc.view(), mesh.computers[1].doc.view());
}

TEST(Convergence, ThreeDocumentsOverLossyReorderingLinks) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) run_seed(seed);
}

}  // namespace
}  // namespace tr::collab
