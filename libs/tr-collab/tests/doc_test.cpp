/*
 * Admits ops into the shared document and checks the state they lead to. Script numbers and stamps
 * the ops of several actors; the rule table replays steps on a fresh document per case and
 * inspects the view. Where id, order or clock is the point, the tests build ops by hand: a
 * repeated id, an op that sorts before ones already applied, a local op sent out over links. The
 * links are in-memory pipes, so sent messages can be decoded and compared. Actor 1 is both local
 * actor and owner, and needs no join for its ops to count.
 */
#include "tr/collab/doc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fake_link.hpp"

namespace tr::collab {
namespace {

// Has the form the document accepts as a blob id. The rule table swaps the last character for an
// upper-case one to show that the chat is then ignored.
const std::string kBlob(64, 'a');

// Admits ops for any actor with the next seq and a growing clock.
struct Script {
  // Both ids are 1, which makes actor 1 the owner in the cases; the clock is fixed so that no
  // result depends on real time.
  CollabDoc doc{1, 1, [] { return u64{1000}; }};
  std::map<u64, u64> seqs;
  u64 lamport = 0;

  // Seqs run per actor from 1, while the lamport is shared, so ops sort in the order they were
  // built. Calls for actors 5, 1, 5 give (5,1) at lamport 1, (1,1) at 2 and (5,2) at 3.
  Op op(u64 actor, OpKind kind) {
    u64 seq = ++seqs[actor];
    return Op{OpId{actor, seq}, ++lamport, 0, std::move(kind)};
  }
  // Requires admission even for an op that the rules then ignore: being logged and having an
  // effect are separate things. A failed assertion returns from this function only, so the calling
  // test goes on.
  void run(u64 actor, OpKind kind) { ASSERT_TRUE(doc.admit(op(actor, std::move(kind))).ok()); }
};

std::vector<Point> points(std::size_t n, Point p = {0.5f, 0.5f}) { return std::vector<Point>(n, p); }
// The defaults make a shape that passes the limits, so a case changes just the value it is about.
ShapeBegin pen(std::vector<Point> pts = points(1), float width = 2) {
  return ShapeBegin{Layer::Screen, Tool::Pen, "#FFF", width, false, std::move(pts), std::nullopt};
}

// A colour is a hash and three or six hex digits. It is lowered in case but not expanded, so
// "#ABC" stays three digits long; other input becomes the fallback colour.
TEST(CollabDoc, ColorFallback) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"#ABC", "#abc"},       {"#a1B2c3", "#a1b2c3"}, {"red", "#ff8f4a"},     {"#abcd", "#ff8f4a"},
                        {"#12345g", "#ff8f4a"}, {"", "#ff8f4a"},        {"abcdefg", "#ff8f4a"}, {"#ab", "#ff8f4a"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_color(c.in), c.out) << c.in;
}

TEST(CollabDoc, JoinNameCleaning) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The C1 literal is split into pieces because a hex escape takes in as many hex digits as
  // follow: "\x85b" would be read as one escape, not as a byte and the letter b.
  const Case cases[] = {
      {"70 printable keep 64", std::string(70, 'x'), std::string(64, 'x')},
      {"only control characters", "\x01\x02\t\n\x7f", ""},
      {"C1 controls skipped",
       "a\xc2\x85"
       "b\xc2\x9f"
       "c",
       "abc"},
      {"64 counts characters not bytes",
       [] {
         // Two bytes per character: 70 of them are 140 bytes, and the cleaned name keeps 64
         // characters, which is 128 bytes. A limit counted in bytes would stop at 32 characters.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.name;
}

// Since run insists on admission, a rule that refuses an op can show only in the view: the chat,
// shape or setting is simply not there.
TEST(CollabDoc, Rules) {
  using Check = std::function<bool(const DocView&)>;
  struct Step {
    u64 actor;
    OpKind kind;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Check check;
  };
  // A removed shape leaves an empty slot behind, so the size of the vector would also count shapes
  // that are gone.
  auto shapes_live = [](const DocView& v) {
    std::size_t n = 0;
    for (const auto& s : v.shapes) n += s.has_value();
    return n;
  };
  // Captures by value because the returned check is stored in the table and called long after this
  // call, and its n, have ended.
  auto shape_count = [=](std::size_t n) { return [=](const DocView& v) { return shapes_live(v) == n; }; };
  auto chat_count = [](std::size_t n) { return [=](const DocView& v) { return v.chat.size() == n; }; };
  const Join join{"P", "#fff"};
  // Limits are tested on both sides: 4000 characters of chat are kept and 4001 ignored, 512 points
  // begin a shape and 513 do not. Shapes are named by the seq of the op that began them, so step
  // order fixes the numbers. In the undo case the pens are (1,1) and (1,2), and Undo{1} empties
  // the first slot. In a Clear, {1, 1} covers actor 1 up to seq 1, which takes the first pen and
  // leaves the second; the Board clear does not touch Screen shapes.
  const std::vector<Case> cases = {
      {"ops before join are ignored", {{5, Chat{"hi", {}}}}, chat_count(0)},
      {"owner passes the gate without a join", {{1, Chat{"hi", {}}}}, chat_count(1)},
      {"white-space chat ignored", {{5, join}, {5, Chat{" \t\n\xe3\x80\x80", {}}}}, chat_count(0)},
      {"white-space chat with an attachment kept as sent",
       {{5, join}, {5, Chat{"  ", {Attachment{kBlob, "f", "m", 1}}}}},
       [](const DocView& v) { return v.chat.size() == 1 && v.chat[0].text == "  "; }},
      {"upper-case blob id ignores the chat",
       {{5, join}, {5, Chat{"x", {Attachment{std::string(63, 'a') + "A", "f", "m", 1}}}}},
       chat_count(0)},
      {"chat of 4000 characters", {{5, join}, {5, Chat{std::string(4000, 'x'), {}}}}, chat_count(1)},
      {"chat of 4001 characters", {{5, join}, {5, Chat{std::string(4001, 'x'), {}}}}, chat_count(0)},
      {"nine attachments",
       {{5, join}, {5, Chat{"x", std::vector<Attachment>(9, Attachment{kBlob, "f", "m", 1})}}},
       chat_count(0)},
      {"owner draws width 64 at the edges", {{1, pen({{1.5f, -0.5f}}, 64)}}, shape_count(1)},
      {"width 0", {{1, pen(points(1), 0)}}, shape_count(0)},
      {"width NaN", {{1, pen(points(1), std::numeric_limits<float>::quiet_NaN())}}, shape_count(0)},
      {"513 points", {{1, pen(points(513))}}, shape_count(0)},
      {"512 points", {{1, pen(points(512))}}, shape_count(1)},
      {"x = 1.6", {{1, pen({{1.6f, 0}})}}, shape_count(0)},
      {"text of 501 characters",
       {{1, ShapeBegin{Layer::Screen, Tool::Text, "c", 1, false, {}, std::string(501, 't')}}},
       shape_count(0)},
      {"viewer cannot draw", {{5, join}, {5, pen()}}, shape_count(0)},
      {"viewer draws with viewerInk",
       {{5, join}, {1, SetSetting{{SettingName::ViewerInk, true}}}, {5, pen()}},
       shape_count(1)},
      {"viewer draws as controller", {{5, join}, {1, SetController{5}}, {5, pen()}}, shape_count(1)},
      {"viewOnly never draws",
       {{5, join}, {1, SetRole{5, Role::ViewOnly}}, {1, SetSetting{{SettingName::ViewerInk, true}}}, {5, pen()}},
       shape_count(0)},
      {"viewOnly cannot be made controller",
       {{5, join}, {1, SetRole{5, Role::ViewOnly}}, {1, SetController{5}}},
       [](const DocView& v) { return !v.controller; }},
      {"presenter draws", {{5, join}, {1, SetRole{5, Role::Presenter}}, {5, pen()}}, shape_count(1)},
      {"setRole by a non-owner ignored",
       {{5, join}, {6, join}, {5, SetRole{6, Role::Presenter}}},
       [](const DocView& v) { return !v.participants.at(6).role; }},
      {"setRole on the owner ignored",
       {{1, SetRole{1, Role::ViewOnly}}},
       [](const DocView& v) { return !v.participants.count(1); }},
      {"controller set lowers the hand",
       {{5, join}, {5, RaiseHand{true}}, {1, SetController{5}}},
       [](const DocView& v) { return v.controller == 5u && !v.participants.at(5).hand; }},
      {"controller target must be present",
       {{5, join}, {5, Leave{}}, {1, SetController{5}}},
       [](const DocView& v) { return !v.controller; }},
      {"owner may be controller without a record",
       {{1, SetController{1}}},
       [](const DocView& v) { return v.controller == 1u; }},
      {"viewer cannot set the controller",
       {{5, join}, {5, SetController{5}}},
       [](const DocView& v) { return !v.controller; }},
      {"viewOnly setting refuses a target but clears",
       {{5, join}, {1, SetController{5}}, {1, SetSetting{{SettingName::ViewOnly, true}}}, {1, SetController{1}}},
       [](const DocView& v) { return !v.controller && v.settings.view_only; }},
      {"viewOnly setting on clears the controller",
       {{5, join}, {1, SetController{5}}, {1, SetSetting{{SettingName::ViewOnly, true}}}},
       [](const DocView& v) { return !v.controller; }},
      {"leave clears the controller and hand but not joined",
       {{5, join}, {5, RaiseHand{true}}, {1, SetController{5}}, {5, Leave{}}, {5, Chat{"still here", {}}}},
       [](const DocView& v) {
         // The record must outlive the leave. Because joined stays true, the chat sent afterwards
         // still counts, although the actor is no longer present.
         const auto& p = v.participants.at(5);
         return !v.controller && !p.hand && !p.present && p.joined && v.chat.size() == 1;
       }},
      {"who records: each for itself, until it stops or leaves",
       {{5, join},
        {6, join},
        {7, join},
        {5, Recording{true}},
        {6, Recording{true}},
        {6, Recording{false}},
        {7, Recording{true}},
        {7, Leave{}}},
       [](const DocView& v) {
         // Actor 5 never stops, 6 stops itself, and 7 leaves without a stop, which ends its
         // recording as well.
         return v.participants.at(5).recording && !v.participants.at(6).recording && !v.participants.at(7).recording;
       }},
      {"setSetting by a viewer ignored",
       {{5, join}, {5, SetSetting{{SettingName::Whiteboard, true}}}},
       [](const DocView& v) { return !v.settings.whiteboard; }},
      {"append to 20000 points",
       {{1, pen(points(500))}, {1, ShapeAppend{1, points(500)}}},
       [](const DocView& v) { return v.shapes[0]->points.size() == 1000; }},
      {"append after end ignored",
       {{1, pen()}, {1, ShapeEnd{1}}, {1, ShapeAppend{1, points(2)}}},
       [](const DocView& v) { return v.shapes[0]->points.size() == 1 && v.shapes[0]->ended; }},
      {"append to another actor's shape ignored",
       {{5, join}, {1, pen()}, {1, SetSetting{{SettingName::ViewerInk, true}}}, {5, ShapeAppend{1, points(2)}}},
       [](const DocView& v) { return v.shapes[0]->points.size() == 1; }},
      {"undo removes and the slot stays",
       {{1, pen()}, {1, pen()}, {1, Undo{1}}},
       [](const DocView& v) { return v.shapes.size() == 2 && !v.shapes[0] && v.shapes[1]; }},
      {"clear with an empty seen removes nothing", {{1, pen()}, {1, Clear{Layer::Screen, {}}}}, shape_count(1)},
      {"clear removes covered shapes on its layer",
       {{1, pen()}, {1, pen()}, {1, Clear{Layer::Screen, {{1, 1}}}}, {1, Clear{Layer::Board, {{1, 9}}}}},
       shape_count(1)},
      {"a non-privileged clear removes only its own",
       {{5, join},
        {1, SetSetting{{SettingName::ViewerInk, true}}},
        {1, pen()},
        {5, pen()},
        {5, Clear{Layer::Screen, {{1, 99}, {5, 99}}}}},
       [](const DocView& v) {
         // The setting took seq 1 of actor 1, so the owner's pen is (1,2). The viewer's seen
         // covers both pens, yet only its own (5,2) goes, from the index too.
         return v.shape_index.size() == 1 && v.shape_index.count(OpId{1, 2});
       }},
  };
  for (const auto& c : cases) {
    // A new document per case restarts the seqs at 1, which the literal shape numbers in the steps
    // rely on.
    Script s;
    for (const auto& step : c.steps) s.run(step.actor, step.kind);
    EXPECT_TRUE(c.check(s.doc.view())) << c.name;
  }
}

// The total is capped at 20000 points, and an append that would pass it is dropped whole rather
// than cut to fit.
TEST(CollabDoc, ShapePointLimit) {
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    Script s;
    s.run(1, pen(points(512)));
    std::size_t have = 512;
    // Fills up in steps of 512 to 39 * 512 = 19968. The last append then has 32 points and reaches
    // 20000 exactly, or 33 and is ignored, which leaves 19968.
    while (have + 512 <= 20000) {
      s.run(1, ShapeAppend{1, points(512)});
      have += 512;
    }
    s.run(1, ShapeAppend{1, points(20000 - have + extra)});
    const std::size_t got = s.doc.view().shapes[0]->points.size();
    EXPECT_EQ(got, extra ? have : 20000u) << "extra " << extra;
  }
}

TEST(CollabDoc, AdmitIsIdempotentAndRefusesEquivocation) {
  Script s;
  // Built but not admitted, so that the very same op can be handed in twice.
  Op op = s.op(5, Join{"A", "#fff"});
  ASSERT_TRUE(s.doc.admit(op).ok());
  ASSERT_TRUE(s.doc.admit(op).ok());
  EXPECT_EQ(s.doc.log().size(), 1u);
  // Each copy keeps the id and differs in one field: time, lamport or content. Any such difference
  // is a conflict, while an equal copy is accepted without a second log entry.
  std::vector<Op> variants(3, op);
  variants[0].ts_ms += 1;
  variants[1].lamport += 1;
  variants[2].kind = Join{"B", "#fff"};
  for (const auto& v : variants) {
    auto r = s.doc.admit(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "op OpId { actor: 5, seq: 1 } conflicts with an admitted op of the same id");
  }
  EXPECT_EQ(s.doc.log().size(), 1u);
  EXPECT_EQ(s.doc.vv().at(5), 1u);
}

// Seqs arrive in order 1 to 4 but with lamports 5, 6, 2, 3, and the texts name the place each op
// should end up in.
TEST(CollabDoc, LateOpRebuildsInKeyOrder) {
  CollabDoc doc(1, 1);
  auto chat = [](u64 actor, u64 seq, u64 lamport, std::string text) {
    return Op{OpId{actor, seq}, lamport, 0, Chat{std::move(text), {}}};
  };
  ASSERT_TRUE(doc.admit(chat(1, 1, 5, "third")).ok());
  ASSERT_TRUE(doc.admit(chat(1, 2, 6, "fourth")).ok());
  EXPECT_FALSE(doc.rebuild_pending());
  // Lamport 2 sorts before the two ops already applied, so the state can't just be extended and is
  // marked for a rebuild.
  ASSERT_TRUE(doc.admit(chat(1, 3, 2, "first")).ok());
  EXPECT_TRUE(doc.rebuild_pending());
  ASSERT_TRUE(doc.admit(chat(1, 4, 3, "second")).ok());
  std::vector<std::string> order;
  // Reading the view performs the rebuild, once for both late ops; admitting them only left it
  // pending.
  for (const auto& m : doc.view().chat) order.push_back(m.text);
  EXPECT_FALSE(doc.rebuild_pending());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  // The clock keeps the highest lamport seen, so late ops with lower ones do not set it back.
  EXPECT_EQ(doc.clock(), 6u);
}

TEST(CollabDoc, LocalOpAndLinks) {
  CollabDoc doc(1, 1, [] { return u64{1234}; });
  testing::Probe a, b;
  u32 la = doc.add_link(a.link(), 7);
  u32 lb = doc.add_link(b.link(), std::nullopt, LinkKind::Remote);
  EXPECT_EQ(la, 1u);
  EXPECT_EQ(lb, 2u);
  // Adding a link sends a Hello at once. Taking the messages empties the pipe, so the next check
  // on this link sees only newer ones.
  EXPECT_EQ(a.take_sent(), (std::vector<Wire>{Hello{}}));

  Op op = doc.local_op(Join{"Host", "#3ccfb4"});
  EXPECT_EQ(op.id, (OpId{1, 1}));
  EXPECT_EQ(op.lamport, 1u);
  EXPECT_EQ(op.ts_ms, 1234u);
  // This pipe was not emptied before, so it still holds the Hello in front of the op.
  EXPECT_EQ(b.take_sent(), (std::vector<Wire>{Hello{}, Ops{{op}}}));
  EXPECT_EQ(a.take_sent(), (std::vector<Wire>{Ops{{op}}}));
  // Reserved are the local actor and the actor a link was added for, here 7.
  EXPECT_TRUE(doc.reserved_for_local(1));
  EXPECT_TRUE(doc.reserved_for_local(7));
  EXPECT_FALSE(doc.reserved_for_local(8));

  // A link that fails a send is dead and skipped from then on.
  a.sent->fail_send = true;
  doc.local_op(RaiseHand{true});
  EXPECT_TRUE(doc.links().at(la).dead);
  // The pipe works again before the next op, so an empty pipe afterwards proves that the document
  // skips the link, not that the send failed once more.
  a.sent->fail_send = false;
  doc.local_op(RaiseHand{false});
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_EQ(b.take_sent().size(), 2u);

  auto infos = doc.participants();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].actor, 1u);
  EXPECT_TRUE(infos[0].is_owner);
  // No role was ever set for the owner; it is reported as presenter all the same.
  EXPECT_EQ(infos[0].role, Role::Presenter);
  EXPECT_EQ(infos[0].control, ControlStanding::Presenter);
}

TEST(CollabDoc, LinkWhoseHelloIsTooLargeIsRegisteredDead) {
  CollabDoc doc(1, 1);
  // 62,000 actors of 13 digits make a version vector over 1 MiB.
  for (u64 actor = 1000000000000; actor < 1000000062000; ++actor)
    ASSERT_TRUE(doc.admit(Op{OpId{actor, 1}, 1, 0, Leave{}}).ok());
  // Guards the premise: if the encoding got shorter, the Hello would fit and the checks below
  // would test nothing.
  ASSERT_GT(encode_wire(Hello{doc.vv()}).size(), kMaxMessageBytes);
  testing::Probe p;
  u32 id = doc.add_link(p.link(), std::nullopt);
  EXPECT_TRUE(doc.links().at(id).dead);
  // The link keeps its id and entry but gets neither the Hello nor this later message.
  doc.broadcast(std::nullopt, BlobWant{"x"});
  EXPECT_TRUE(p.sent->reliable.empty());
}

}  // namespace
}  // namespace tr::collab
