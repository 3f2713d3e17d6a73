/*
 * Exercises collaboration state without a pump thread or a remote computer. Opening a link returns
 * a numeric handle, messages handed in under that handle wait in its inbox, and a pump pass run by
 * the test carries them on. Results are read from the recording emitter or from the state itself,
 * under its mutex. Sessions here start with their first link and go with their last, and several
 * tests check that handles, inboxes and invites go with them.
 */
#include "tr/collab_host/state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "recording_emitter.hpp"
#include "tr/collab/wire.hpp"

namespace tr::collab_host {
namespace {

using test::RecordingEmitter;

// The test framework builds a new fixture for each test, so every test starts with no sessions and
// its first handle is 1.
struct StateTest : ::testing::Test {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  CollabEnv env = test::quiet_env(emitter);

  // A refused open fails the test without stopping it and returns 0, which is no real handle
  // because they count from 1.
  u32 open(std::string_view session, u64 actor, std::string_view window = {}) {
    auto h = open_collab_session(env, session, actor, window);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h ? *h : 0;
  }
  // Locks the state mutex, so it must not be called while a test holds that lock.
  bool has_session(const std::string& id) {
    std::lock_guard lock(env.state->mutex);
    return env.state->sessions.contains(id);
  }
  // An ops message of one Join by `actor`.
  static std::string join_of(u64 actor, std::string name) {
    collab::Op op;
    op.id = {actor, 1};
    op.lamport = 1;
    op.kind = collab::Join{std::move(name), "#112233"};
    return collab::encode_wire(collab::Ops{{op}});
  }
};

// The counter belongs to the whole state and not to a session: opening "a", "b" and "a" again
// gives 1, 2 and 3.
TEST_F(StateTest, HandlesCountFromOneAcrossSessions) {
  EXPECT_EQ(open("a", 2), 1u);
  EXPECT_EQ(open("b", 3), 2u);
  EXPECT_EQ(open("a", 4), 3u);
}

// Accepted are 0 and the range from 2 to kMaxActorId; 1 is reserved, and anything above the
// maximum is refused. Each case uses its own session id, so a refusal can be seen to leave no
// session behind.
TEST_F(StateTest, ActorRange) {
  struct Case {
    u64 actor;
    bool ok;
  } cases[] = {{0, true}, {2, true}, {kMaxActorId, true}, {1, false}, {kMaxActorId + 1, false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actor);
    auto h = open_collab_session(env, "s-" + std::to_string(c.actor), c.actor);
    EXPECT_EQ(h.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(h.error().message(), "actor id reserved or out of range");
      EXPECT_FALSE(has_session("s-" + std::to_string(c.actor))) << "no session for a refused actor";
    }
  }
  // Refusals took no handle.
  EXPECT_EQ(open("next", 5), 4u);
}

// The hello goes out during the open call itself: no pump pass is run before the events are read.
TEST_F(StateTest, OpeningEmitsTheSessionsHelloForTheNewHandle) {
  const u32 h = open("s", 7);
  auto events = emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "collab://wire");
  EXPECT_EQ(events[0].link, h);
  auto hello = collab::decode_wire(events[0].msg);
  ASSERT_TRUE(hello);
  // Must stop the test on failure, because std::get below throws if the message is of another
  // kind.
  ASSERT_TRUE(std::holds_alternative<collab::Hello>(*hello));
  // The host's own Join is the session's first op.
  const auto& vv = std::get<collab::Hello>(*hello).vv;
  EXPECT_EQ(vv, (collab::PairList{{kHostActor, 1}}));
}

// An oversized message to the unknown handle 99 reports its size and not the handle, which fixes
// the order of the two checks.
TEST_F(StateTest, HandInSizeCheckComesBeforeTheLookup) {
  const u32 h = open("s", 2);
  struct Case {
    const char* name;
    u32 handle;
    std::size_t size;
    std::string error;
  } cases[] = {
      {"largest message", h, kMaxHandedInMessage, ""},
      {"one byte over, known link", h, kMaxHandedInMessage + 1, "message too large"},
      {"one byte over, unknown link", 99, kMaxHandedInMessage + 1, "message too large"},
      {"unknown link", 99, 10, "unknown link"},
  };
  for (bool reliable : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reliable ? " reliable" : " unreliable"));
      auto r = hand_in(*env.state, c.handle, std::string(c.size, 'x'), reliable);
      EXPECT_EQ(r ? "" : r.error().message(), c.error);
    }
  }
  auto inbox = find_collab_link(*env.state, h);
  ASSERT_TRUE(inbox);
  // Of the four cases only the largest allowed message is stored, once per round, so each queue
  // holds one. No pump pass has run to empty them.
  EXPECT_EQ((*inbox)->reliable.size(), 1u);
  EXPECT_EQ((*inbox)->unreliable.size(), 1u);
}

// The two queues treat overflow differently. Of 100 unreliable messages the oldest 36, u0 to u35,
// are dropped and u36 to u99 stay, while the reliable queue keeps all 100.
TEST_F(StateTest, UnreliableInboxKeepsTheNewest64) {
  const u32 h = open("s", 2);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(hand_in(*env.state, h, "u" + std::to_string(i), false));
    ASSERT_TRUE(hand_in(*env.state, h, "r" + std::to_string(i), true));
  }
  auto inbox = *find_collab_link(*env.state, h);
  ASSERT_EQ(inbox->unreliable.size(), kMaxUnreliableQueued);
  EXPECT_EQ(inbox->unreliable.front(), "u36");
  EXPECT_EQ(inbox->unreliable.back(), "u99");
  EXPECT_EQ(inbox->reliable.size(), 100u);
}

TEST_F(StateTest, LocalLinkRefusesTextThatIsNotUtf8) {
  auto inbox = std::make_shared<LocalInbox>();
  LocalLink link(emitter, inbox, 9);
  EXPECT_FALSE(link.send(std::string("\xff\xfe", 2)));
  // The second byte opens a two-byte UTF-8 sequence that never ends, so a valid start does not
  // save the text. Neither refusal reaches the emitter.
  EXPECT_FALSE(link.send_unreliable(std::string("a\xc3", 2)));
  EXPECT_TRUE(emitter->events().empty());
  ASSERT_TRUE(link.send_unreliable("{\"w\":\"p\"}"));
  ASSERT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->events()[0].name, "collab://wire-unreliable");
  // An emitter failure comes back through the link with its text unchanged.
  emitter->fail_with = "webview gone";
  auto failed = link.send("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "webview gone");
}

// The message travels as a JSON string inside the payload, not as a nested object, so its quotes
// and its final newline are escaped.
TEST_F(StateTest, EventPayloadHasLinkThenMsg) {
  EXPECT_EQ(wire_event_payload(3, "{\"w\":\"hello\"}\n"), "{\"link\":3,\"msg\":\"{\\\"w\\\":\\\"hello\\\"}\\n\"}");
}

// A variable that is set but empty gives an empty name; only an unset or non-UTF-8 value falls
// back to the default.
TEST_F(StateTest, HostParticipantName) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"unset", nullptr, "This computer"},
      {"empty", "", ""},
      {"set", "Ada's desk", "Ada's desk"},
      {"not UTF-8", "bad\xff", "This computer"},
  };
  const char* saved = std::getenv("TR_DEVICE_NAME");
  // Copied at once, because the pointer from getenv may become invalid when the variable is
  // changed below. The copy is used to restore it at the end.
  const std::string kept = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      ::setenv("TR_DEVICE_NAME", c.value, 1);
    } else {
      ::unsetenv("TR_DEVICE_NAME");
    }
    // Each case opens a new session, since the host's Join, which carries the name, is made when a
    // session starts.
    const std::string id = std::string("name-") + c.name;
    open(id, 2);
    // Released at the end of each round, before the next open() works on the state.
    std::lock_guard lock(env.state->mutex);
    auto participants = env.state->sessions.at(id)->doc.participants();
    ASSERT_EQ(participants.size(), 1u);
    EXPECT_EQ(participants[0].name, c.expected);
    EXPECT_EQ(participants[0].color, kHostColor);
  }
  if (saved) {
    ::setenv("TR_DEVICE_NAME", kept.c_str(), 1);
  } else {
    ::unsetenv("TR_DEVICE_NAME");
  }
}

// Two links share session "s" and a third sits in "t", so one pass can show both that an op
// reaches its neighbour and that it stays inside its session.
TEST_F(StateTest, PumpCarriesOpsBetweenLocalLinks) {
  const u32 a = open("s", 5);
  const u32 b = open("s", 6);
  const u32 other = open("t", 7);
  ASSERT_TRUE(hand_in(*env.state, a, join_of(5, "Eve"), true));
  collab_pump_pass(env);
  bool reached_b = false;
  for (const auto& m : emitter->messages_for(b))
    if (m.find("\"Eve\"") != std::string::npos) reached_b = true;
  EXPECT_TRUE(reached_b);
  for (const auto& m : emitter->messages_for(other)) EXPECT_EQ(m.find("Eve"), std::string::npos);
  std::lock_guard lock(env.state->mutex);
  auto participants = env.state->sessions.at("s")->doc.participants();
  // The host and Eve only: the link of actor 6 is open but has handed in no Join, and a link alone
  // is not a participant.
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[1].name, "Eve");
}

// Closing an unknown handle or the same one twice does nothing, and the other link of the session
// keeps working.
TEST_F(StateTest, CloseIsQuietForUnknownAndRepeatedHandles) {
  const u32 a = open("s", 2);
  const u32 b = open("s", 3);
  close_local_link(env, 77);
  close_local_link(env, a);
  close_local_link(env, a);
  auto sent = hand_in(*env.state, a, "x", true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "unknown link");
  EXPECT_TRUE(hand_in(*env.state, b, "x", true));
  EXPECT_TRUE(has_session("s"));
}

// Sessions used to live for the whole process: every session ever opened kept
// its document, links and inboxes.
TEST_F(StateTest, SessionGoesWithItsLastLink) {
  const u32 a = open("s", 2);
  const u32 b = open("s", 3);
  std::string token;
  {
    std::lock_guard lock(env.state->mutex);
    // Valid for 60,000 ms, so the refusal at the end of the test comes from the new session's
    // invite book and not from the token's age.
    token = create_invite(env.state->sessions.at("s")->invites, InviteMode::View, 60'000, invite_clock_ms());
  }
  close_local_link(env, a);
  EXPECT_TRUE(has_session("s"));
  close_local_link(env, b);
  EXPECT_FALSE(has_session("s"));
  // The handle table is emptied too, so closed handles leave no entries behind.
  EXPECT_TRUE(env.state->registry.empty());
  // A later user gets a new session: the old invites no longer verify.
  open("s", 2);
  std::lock_guard lock(env.state->mutex);
  auto verified = verify_invite(env.state->sessions.at("s")->invites, token, invite_clock_ms());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "invite signature does not verify");
}

// Links are found by the window label given at opening. Closing the overlay's window takes only
// its link, and the session lives on until the bubble's window goes as well.
TEST_F(StateTest, ClosedWindowTakesItsLinks) {
  const u32 ov = open("s", 2, "collab-ov-s");
  const u32 bubble = open("s", 3, "collab-bubble-s");
  const u32 elsewhere = open("t", 4, "collab-ov-t");
  close_window_links(env, "collab-ov-s");
  EXPECT_FALSE(find_collab_link(*env.state, ov));
  EXPECT_TRUE(has_session("s"));
  close_window_links(env, "collab-bubble-s");
  EXPECT_FALSE(find_collab_link(*env.state, bubble));
  EXPECT_FALSE(has_session("s"));
  EXPECT_TRUE(find_collab_link(*env.state, elsewhere));
  close_window_links(env, "");  // links of no window are closed only by their handle
  EXPECT_TRUE(find_collab_link(*env.state, elsewhere));
}

TEST_F(StateTest, EndedRemoteSessionFreesEverything) {
  const u32 a = open("s", 2);
  const u32 b = open("s", 3);
  const u32 c = open("t", 4);
  ASSERT_TRUE(hand_in(*env.state, a, "queued", true));
  // A second owner of the inbox, kept so that its use count can be read once the session is gone.
  auto inbox = *find_collab_link(*env.state, a);
  end_collab_session(env, "s");
  EXPECT_FALSE(has_session("s"));
  for (u32 h : {a, b}) {
    auto r = hand_in(*env.state, h, "x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown link");
  }
  // A count of 1 shows that neither the document's link nor the handle table still holds the
  // inbox, even though a message was waiting in it.
  EXPECT_EQ(inbox.use_count(), 1) << "the inbox is held by nothing but this test";
  EXPECT_TRUE(hand_in(*env.state, c, "x", true));
  end_collab_session(env, "never");  // nothing to end: no error
}

}  // namespace
}  // namespace tr::collab_host
