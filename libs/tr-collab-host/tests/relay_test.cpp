// Two computers of one session, in one process: two collaboration states,
// each with its own front-end link, joined by a real sealed link pair over
// loopback UDP.

#include "tr/collab_host/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "recording_emitter.hpp"
#include "tr/base/blake3.hpp"
#include "tr/collab/wire.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::collab_host {
namespace {

using namespace std::chrono_literals;
using test::RecordingEmitter;

// Plays the engine's table of live sessions. An id missing from the map is how a test gets a
// session that is not live.
class FakeRemoteSessions final : public RemoteSessions {
 public:
  std::optional<link::LinkHandle> live_link(std::string_view id) override {
    std::lock_guard lock(mutex);
    auto it = links.find(std::string(id));
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mutex;
  std::map<std::string, link::LinkHandle> links;
};

// One computer of the pair, with its own emitter, live-session table and collaboration state.
struct Side {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeRemoteSessions> remote = std::make_shared<FakeRemoteSessions>();
  // Members are initialised in declaration order, and this initialiser reads `emitter` and
  // `remote`, so both must stay declared above it.
  CollabEnv env = [this] {
    CollabEnv e = test::quiet_env(emitter);
    e.remote = remote;
    return e;
  }();
  // Takes the state mutex itself, so a caller must not already hold it. The returned pointer
  // shares ownership: a test that keeps it also keeps the relay alive.
  std::shared_ptr<CollabRelay> relay(const std::string& id) {
    std::lock_guard lock(env.state->mutex);
    auto it = env.state->sessions.find(id);
    return it == env.state->sessions.end() ? nullptr : it->second->relay;
  }
  // Unlike relay(), this throws when the session does not exist, so call it only after a
  // successful open or attach.
  std::optional<u32> relay_peer(const std::string& id) {
    std::lock_guard lock(env.state->mutex);
    return env.state->sessions.at(id)->relay_peer;
  }
};

// The op has the fixed id {actor, 1}, so the helper gives one distinct op per actor; a second call
// for the same actor repeats the id.
std::string join_of(u64 actor, std::string name) {
  collab::Op op;
  op.id = {actor, 1};
  op.lamport = 1;
  op.kind = collab::Join{std::move(name), "#445566"};
  return collab::encode_wire(collab::Ops{{op}});
}

std::string presence_of(u64 actor, float x, u64 ts_ms) {
  collab::Presence p;
  p.actor = actor;
  p.ts_ms = ts_ms;  // older or equal samples are dropped as stale
  p.pos = collab::Point{x, 0.5f};
  return collab::encode_wire(collab::PresenceMsg{p});
}

// Runs both pumps until `done` or 10 s.
bool pump_until(Side& a, Side& b, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // Each round runs a pass on both sides before asking `done`, and a message may need several
    // rounds to cross. The sleep gives the loopback link time to deliver between them.
    collab_pump_pass(a.env);
    collab_pump_pass(b.env);
    if (done()) return true;
    std::this_thread::sleep_for(8ms);
  }
  return false;
}

bool any_contains(const std::vector<std::string>& messages, std::string_view needle) {
  for (const auto& m : messages)
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

struct RelayTest : ::testing::Test {
  void SetUp() override {
    auto pair = link::make_loopback_link_pair();
    ASSERT_TRUE(pair) << pair.error();
    links = std::move(*pair);
    // Both sides know the session by the same id but hold opposite ends of the link pair.
    host.remote->links["sess"] = links.host;
    viewer.remote->links["sess"] = links.controller;
  }
  // Declared before the two sides, so it is destroyed after them.
  link::LinkPair links;
  Side host, viewer;
};

// Follows one op from viewer to host on the reliable path, then one cursor from host to viewer on
// the unreliable path. Each side opens its page's link first and then attaches the relay to the
// same session.
TEST_F(RelayTest, ShapesChatAndCursorsCrossToTheOtherComputer) {
  auto page_h = open_collab_session(host.env, "sess", 2, "collab-ov-sess");
  auto page_v = open_collab_session(viewer.env, "sess", 3);
  ASSERT_TRUE(page_h && page_v);
  ASSERT_TRUE(attach_relay_link(host.env, "sess", std::nullopt));
  ASSERT_TRUE(attach_relay_link(viewer.env, "sess", 2));

  ASSERT_TRUE(hand_in(*viewer.env.state, *page_v, join_of(3, "Viewer page"), true));
  EXPECT_TRUE(pump_until(host, viewer, [&] {
    return any_contains(host.emitter->messages_for(*page_h), "Viewer page");
  })) << "the viewer's op reaches the host's page over the reliable stream";

  // The unreliable direction: a cursor stream as single datagrams.
  bool seen = false;
  // A datagram may be lost, so the cursor is sent again, up to 50 times. Each try can use the full
  // 10 s of pump_until, which makes a complete failure take about 500 s.
  for (int i = 0; i < 50 && !seen; ++i) {
    // The timestamp grows with each try (100, 101, 102), since a repeat with the same one would be
    // dropped as stale.
    ASSERT_TRUE(hand_in(*host.env.state, *page_h, presence_of(2, 0.25f, 100 + i), false));
    seen = pump_until(host, viewer, [&] {
      return any_contains(viewer.emitter->messages_for(*page_v, kWireUnreliableEvent), "0.25");
    });
  }
  EXPECT_TRUE(seen) << "the host page's cursor reaches the viewer's page";

  // The document is read directly, so the state mutex is held from here to the end of the test;
  // nothing below may call Side::relay, which locks it too.
  std::lock_guard lock(host.env.state->mutex);
  auto names = host.env.state->sessions.at("sess")->doc.participants();
  // This computer and the viewer's page; the other computer's own actor 1 may
  // not speak here.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].name, "Viewer page");
}

// Covers two ways of having no live session: an id the engine does not know, and an environment
// without an engine.
TEST_F(RelayTest, AttachWithoutALiveSessionAnswersFalse) {
  EXPECT_FALSE(attach_relay_link(host.env, "nobody", std::nullopt));
  EXPECT_TRUE(host.env.state->sessions.empty()) << "no session is made";
  // The copy still points at the host's state but loses its session table, so even "sess", which
  // is live on this side, gets false.
  CollabEnv no_engine = host.env;
  no_engine.remote.reset();
  EXPECT_FALSE(attach_relay_link(no_engine, "sess", std::nullopt));
  EXPECT_TRUE(host.env.state->sessions.empty());
  // A later local link still makes the session.
  EXPECT_TRUE(open_collab_session(host.env, "nobody", 2));
}

// The relay object and the link that joins it to the document have separate lives: a second attach
// keeps the first while it is up but puts a new link in place of the old.
TEST_F(RelayTest, SecondAttachKeepsAnUpRelayAndReplacesTheLink) {
  ASSERT_TRUE(attach_relay_link(host.env, "sess", std::nullopt));
  auto first = host.relay("sess");
  const auto first_peer = host.relay_peer("sess");
  ASSERT_TRUE(first);
  ASSERT_TRUE(attach_relay_link(host.env, "sess", 4));
  EXPECT_EQ(host.relay("sess"), first);
  EXPECT_NE(host.relay_peer("sess"), first_peer);
  {
    // One link and not two: the replaced one has left the document, so messages are not carried
    // twice. The inner block frees the mutex before relay() needs it again below.
    std::lock_guard lock(host.env.state->mutex);
    EXPECT_EQ(host.env.state->sessions.at("sess")->doc.links().size(), 1u);
  }
  // Once the relay is down, the next attach starts a new one and lets the old go.
  stream::rstream_fail(*first->link.shared->table, "test: peer gone");
  // Watches the old relay without owning it. `first` must be reset as well, or the test's own
  // reference would keep the relay alive and expired() would stay false.
  std::weak_ptr<CollabRelay> old = first;
  first.reset();
  ASSERT_TRUE(attach_relay_link(host.env, "sess", std::nullopt));
  auto second = host.relay("sess");
  ASSERT_TRUE(second);
  EXPECT_TRUE(old.expired());
  // The relay's own mutex is held while relay_up reads its state.
  std::lock_guard relay_lock(second->mutex);
  EXPECT_TRUE(relay_up(*second));
}

TEST_F(RelayTest, RelayLinkErrors) {
  // With a null relay the link still has its datagram lane, so only the reliable half is idle:
  // sends succeed without effect and receives succeed with nothing.
  RelayLink no_relay(link::link_lane(*links.host, link::Lane::Pres), nullptr);
  EXPECT_TRUE(no_relay.send("dropped")) << "without a relay reliable sends are dropped";
  auto nothing = no_relay.try_recv();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // The limit is inclusive: 1141 bytes are refused with both numbers in the text, and 1140 bytes
  // below still go out.
  auto big = no_relay.send_unreliable(std::string(1141, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "raw payload 1141 B exceeds 1140 B");
  EXPECT_TRUE(no_relay.send_unreliable(std::string(1140, 'x')));

  auto relay = start_collab_relay(links.host, "sess");
  ASSERT_TRUE(relay);
  RelayLink link(link::link_lane(*links.host, link::Lane::Pres), relay);
  auto empty = link.send("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "collab message empty or too large");
  // Once the stream has failed, try_recv returns an error instead of an empty success, which lets
  // a caller tell a dead relay from a quiet one.
  stream::rstream_fail(*relay->link.shared->table, "test: gone");
  auto down = link.try_recv();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "collab control stream is down");
}

TEST_F(RelayTest, EndedSessionReleasesTheRelay) {
  auto page = open_collab_session(host.env, "sess", 2);
  ASSERT_TRUE(page);
  ASSERT_TRUE(attach_relay_link(host.env, "sess", std::nullopt));
  std::weak_ptr<CollabRelay> relay = host.relay("sess");
  // Read before the session ends, because the weak pointer yields nothing afterwards. The
  // temporary from lock() goes at the end of this statement, so it does not keep the relay alive.
  auto table = relay.lock()->link.shared->table;
  end_collab_session(host.env, "sess");
  EXPECT_TRUE(relay.expired());
  EXPECT_EQ(stream::stream_table_closed_reason(*table), std::optional<std::string>("channel closed"));
  EXPECT_TRUE(host.env.state->sessions.empty());
}

TEST(RelayIdTest, BothSidesDeriveTheSameConnectionId) {
  for (std::string id : {"", "sess", "\xc3\xa9t\xc3\xa9"}) {
    // The prefix "tr-collab-rel/" is 14 bytes, so "sess" hashes 18 bytes and the accented id, 5
    // bytes in UTF-8, hashes 19. The joined string is a temporary that lives until this statement
    // ends, long enough for the view into it.
    const std::string hex = base::blake3_hex(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(("tr-collab-rel/" + id).data()), 14 + id.size()));
    // The connection id is the first 16 hex digits of the hash read as one number, which is its
    // first 8 bytes in big-endian order.
    EXPECT_EQ(relay_connection_id(id), std::stoull(hex.substr(0, 16), nullptr, 16)) << id;
  }
  EXPECT_NE(relay_connection_id("a"), relay_connection_id("b"));
}

}  // namespace
}  // namespace tr::collab_host
