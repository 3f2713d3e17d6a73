/*
 * Checks a media link that sends over several UDP paths. Most tests build a Turn, which holds the
 * link thread's state with a recorded socket and a manual clock, and call the thread's step
 * functions directly, so each step runs on the test's own thread and its result is read from the
 * log, the queues and the counters. In these tests a path becomes active only after hear() has
 * given it figures and mesh_tick() has run. The tests near the end use real loopback sockets, and
 * those on a MeshPair start two complete links that talk through their handles. There, results
 * arrive from other threads, so the tests wait with a time limit instead of checking at once.
 */
#include "tr/link/mesh_link.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_send.hpp"
#include "link_wire.hpp"
#include "mesh_link_thread.hpp"

namespace tr::link {
namespace {

// Times in these tests are in microseconds.
constexpr std::uint64_t kMs = 1'000;
constexpr std::uint64_t kSec = 1'000'000;

SocketAddr addr(std::uint8_t last, std::uint16_t port) { return SocketAddr::v4({10, 0, 0, last}, port); }
// The IPv4-mapped IPv6 form, which a dual-stack socket reports for an IPv4 peer. It must compare
// equal to addr() once the plan has normalised it.
SocketAddr mapped(std::uint8_t last, std::uint16_t port) { return addr(last, port).mapped_v6(); }

// The two directions get different keys, so a datagram opened with the key of the wrong direction
// fails instead of passing by chance. Both ends of a test take their states from here and
// therefore match.
transport::TrafficKeys test_keys() {
  transport::TrafficKeys k;
  k.host_to_controller.fill(0x11);
  k.controller_to_host.fill(0x22);
  return k;
}

// ---------------------------------------------------------------------------
// Path plan

TEST(MeshPathPlan, PlacesTheEstablishedAddressAndSkipsRepeatedRelays) {
  struct Case {
    const char* name;
    SocketAddr established;
    std::optional<SocketAddr> primary;
    std::vector<SocketAddr> others;
    std::vector<SocketAddr> candidates;
    // Compared element by element, so the order counts: the position in this list is the path's
    // number.
    std::vector<SocketAddr> direct;
    std::vector<SocketAddr> relays;
  };
  // Also the IPv4 form that the mapped case must yield for its primary relay, mapped(9, 3478).
  const SocketAddr relay = addr(9, 3478);
  const Case cases[] = {
      {"established among the candidates keeps its place",
       addr(2, 10),
       std::nullopt,
       {},
       {addr(1, 10), addr(2, 10)},
       {addr(1, 10), addr(2, 10)},
       {}},
      {"established not among them becomes path 0",
       addr(3, 10),
       std::nullopt,
       {},
       {addr(1, 10)},
       {addr(3, 10), addr(1, 10)},
       {}},
      {"established equal to the primary relay is no direct path",
       relay,
       relay,
       {},
       {addr(1, 10)},
       {addr(1, 10)},
       {relay}},
      {"established equal to another relay is no direct path",
       addr(8, 1),
       relay,
       {addr(8, 1)},
       {},
       {},
       {relay, addr(8, 1)}},
      {"two relays equal to the primary give one relay path",
       addr(1, 10),
       relay,
       {relay, relay},
       {addr(1, 10)},
       {addr(1, 10)},
       {relay}},
      {"IPv4-mapped addresses become IPv4",
       mapped(1, 10),
       mapped(9, 3478),
       {mapped(7, 5)},
       {mapped(1, 10)},
       {addr(1, 10)},
       {relay, addr(7, 5)}},
  };
  for (const auto& c : cases) {
    auto plan = plan_mesh_paths(c.established, c.primary, c.others, c.candidates);
    EXPECT_EQ(plan.direct, c.direct) << c.name;
    EXPECT_EQ(plan.relays, c.relays) << c.name;
  }
}

// ---------------------------------------------------------------------------
// One turn's steps, on a recorded socket and a manual clock

struct Sent {
  SocketAddr to;
  base::Bytes bytes;
};

// The mesh owns its socket through a unique_ptr, so the test can't look into it afterwards. The
// log is shared instead: the test keeps one pointer and the socket the other.
class RecordingSocket final : public mesh::MeshSocket {
 public:
  explicit RecordingSocket(std::shared_ptr<std::vector<Sent>> log) : log_(std::move(log)) {}
  bool send_to(const SocketAddr& to, base::ByteView d) override {
    // The bytes are copied because the view belongs to the caller and need not outlive this call.
    // Returning true lets the mesh take each send as successful.
    log_->push_back({to, base::Bytes(d.begin(), d.end())});
    return true;
  }

 private:
  std::shared_ptr<std::vector<Sent>> log_;
};

// The length is tested first because std::equal gets no end for d and would read past a shorter
// datagram.
bool is_probe(const base::Bytes& d) {
  return d.size() >= 4 && std::equal(mesh::kProbeMagic.begin(), mesh::kProbeMagic.end(), d.begin());
}

// The thread state of the host side of a session with `paths` direct paths,
// its queues' other ends, and the controller's sealing states to talk to it.
struct Turn {
  explicit Turn(std::size_t paths) : log(std::make_shared<std::vector<Sent>>()) {
    const auto keys = test_keys();
    std::vector<mesh::PathSpec> specs;
    for (std::size_t i = 0; i < paths; ++i) specs.push_back({addr(static_cast<std::uint8_t>(i + 1), 4000), {}});
    // The Turn plays the host: it seals with host_to_controller and opens with controller_to_host.
    // The tests that open its main-lane output use the opposite state with the same epoch.
    mesh::MeshSession session{transport::SealState(keys.host_to_controller, 1),
                              transport::OpenState(keys.controller_to_host, 1)};
    auto m = mesh::make_mesh({}, specs, std::move(session), std::make_unique<RecordingSocket>(log), false, clock);
    t = std::make_unique<MeshLinkThread>(std::move(m).value(), keys.controller_to_host);
    // Each channel is split between the thread and the test. The test pushes into frames and the
    // thread takes from it; media, control and the lane queues run the other way.
    auto [f_tx, f_rx] = make_channel<proto::Packet>(kMeshFrameQueueCapacity);
    frames = std::move(f_tx);
    t->frames = std::move(f_rx);
    // Four places are few enough for a test to fill the queue by hand and see what delivery does
    // when there is no room.
    auto [m_tx, m_rx] = make_channel<proto::Packet>(4);
    t->media = std::move(m_tx);
    media = std::move(m_rx);
    auto [c_tx, c_rx] = make_channel<proto::Packet>(4);
    t->control = std::move(c_tx);
    control = std::move(c_rx);
    for (std::size_t i = 0; i < 4; ++i) {
      // The lanes get their real capacities, because the overflow test counts up to them. Index i
      // is the lane's place in kPayloadLanes, the same index payload_lane_index gives.
      auto [tx, rx] = make_channel<base::Bytes>(lane_queue_capacity(kPayloadLanes[i]));
      t->lanes[i].inbound = std::move(tx);
      lane_in[i] = std::move(rx);
    }
    // The last bytes, 0xAA and 0xBB, differ from those of the hello a test sends in, so an answer
    // can be told from an echo.
    t->hello = base::Bytes{'T', 'R', 'K', '1', 0xAA};
    t->key_confirm = base::Bytes{'T', 'R', 'K', 'C', 0xBB};
    // Comes last, once the queues and handshake datagrams are in place, and starts the timers at
    // the manual clock's present time.
    mesh_link_start_timers(*t, clock.now_us());
  }

  // Probes leave through the same socket as everything else, so a plain count of the log would
  // depend on when the mesh last probed. The result is a copy and stays valid when the log is
  // cleared.
  std::vector<Sent> sent_except_probes() const {
    std::vector<Sent> out;
    for (const auto& s : *log)
      if (!is_probe(s.bytes)) out.push_back(s);
    return out;
  }
  // Stands in for a probe reply: sets the smoothed round trip and marks path i as heard now. The
  // choice of the active path follows only at the next mesh_tick, and the mark ages as the clock
  // is advanced.
  void hear(std::size_t i, std::uint64_t srtt) {
    auto& f = t->mesh.paths[i].figures;
    f.srtt = srtt;
    f.last_heard = clock.now_us();
  }
  base::Bytes peer_seal(Lane lane, const proto::Packet& p) {
    // try_emplace builds the state at a lane's first datagram and returns the same one afterwards,
    // so a lane's datagrams all come from one sealing state, as they would from a real peer. The
    // key is controller_to_host because the Turn is the host.
    transport::SealState& s =
        peer_states.try_emplace(lane_epoch(lane), test_keys().controller_to_host, lane_epoch(lane)).first->second;
    return transport::seal_datagram(s, p);
  }

  // Starts at 100 s, not 0, so that a test can subtract an age such as 31 s from the present time
  // without the unsigned value wrapping.
  base::ManualClock clock{100 * kSec};
  std::shared_ptr<std::vector<Sent>> log;
  std::unique_ptr<MeshLinkThread> t;
  ChannelSender<proto::Packet> frames;
  ChannelReceiver<proto::Packet> media;
  ChannelReceiver<proto::Packet> control;
  std::array<ChannelReceiver<base::Bytes>, 4> lane_in;
  std::map<std::uint32_t, transport::SealState> peer_states;
};

// Builds a whole frame in one fragment: count is 1 and frame_len equals the payload's size. The
// sequence is fixed at 7, so a test that sends several must set its own.
proto::Packet fragment(std::uint8_t flags, std::size_t payload = 10) {
  proto::VideoFragment f;
  f.count = 1;
  f.flags = flags;
  f.frame_len = static_cast<std::uint32_t>(payload);
  f.payload.assign(payload, 0x5A);
  return proto::Packet{7, std::move(f)};
}

proto::Packet keyframe_request() { return proto::Packet{3, proto::KeyframeRequest{}}; }

TEST(MeshLinkFrames, StandbyCopyFollowsKindAndFlags) {
  struct Case {
    const char* name;
    proto::Packet packet;
    std::size_t copies;
  };
  const Case cases[] = {
      {"a keyframe request goes out twice", keyframe_request(), 2},
      {"a plain video fragment goes out once", fragment(0x00), 1},
      {"a fragment flagged 0x01 goes out twice", fragment(0x01), 2},
      {"a fragment flagged 0x10 goes out twice", fragment(0x10), 2},
      {"an LTR fragment without 0x01 or 0x10 goes out once", fragment(0x08), 1},
  };
  for (const auto& c : cases) {
    // A new Turn for each case keeps counters and queues from carrying over.
    Turn turn(2);
    // Path 0 has the shorter round trip and becomes active; path 1 was heard too and is the live
    // standby that may get a copy.
    turn.hear(0, 10 * kMs);
    turn.hear(1, 30 * kMs);
    mesh::mesh_tick(turn.t->mesh, turn.clock.now_us());
    ASSERT_EQ(turn.t->mesh.active, std::optional<std::size_t>(0));
    // Drops what the tick itself sent, so the count below covers the frame alone.
    turn.log->clear();
    ASSERT_EQ(turn.frames.try_push(c.packet), PushResult::Accepted);
    mesh_send_frames(*turn.t);
    EXPECT_EQ(turn.sent_except_probes().size(), c.copies) << c.name;
    // Both counters count frames, not copies: they stay at 1 even where two datagrams left the
    // socket.
    EXPECT_EQ(turn.t->stats->datagrams_sent.load(), 1u) << c.name;
    EXPECT_EQ(turn.t->mesh.counters.frames_sent, 1u) << c.name;
  }
}

TEST(MeshLinkFrames, OneBatchKeepsEachPathsOrderWhereTheTargetsChange) {
  Turn turn(2);
  turn.hear(0, 10 * kMs);
  turn.hear(1, 30 * kMs);
  mesh::mesh_tick(turn.t->mesh, turn.clock.now_us());
  turn.log->clear();
  // Once, twice, once, once, twice: runs of equal targets are sent together.
  const std::uint8_t flags[] = {0x00, 0x01, 0x00, 0x00, 0x10};
  // All five are queued before the one call below, so they are taken as a single batch. The flags
  // at positions 1 and 4 ask for a copy, so the standby should see sequences 101 and 104 only.
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto p = fragment(flags[i]);
    p.sequence = 100 + i;
    ASSERT_EQ(turn.frames.try_push(p), PushResult::Accepted);
  }
  mesh_send_frames(*turn.t);
  std::map<std::string, std::vector<std::uint32_t>> by_path;
  // One state opens the datagrams of both paths, so the second copy of a frame comes back as
  // Replayed and not as a packet. Its sequence can still be read, as it stands unencrypted in the
  // header.
  transport::OpenState open(test_keys().host_to_controller, 1);
  for (const auto& s : turn.sent_except_probes()) {
    auto opened = transport::open_datagram(open, s.bytes);
    if (!opened && opened.error().kind == transport::TransportError::Kind::Replayed) {
      // The standby's copy: the same sealed bytes as the active path's.
      by_path[s.to.to_string()].push_back(base::get_u32le(s.bytes, proto::kSequenceOffset));
      continue;
    }
    ASSERT_TRUE(opened.ok());
    by_path[s.to.to_string()].push_back(opened->sequence);
  }
  EXPECT_EQ(by_path[turn.t->mesh.paths[0].addr.to_string()], (std::vector<std::uint32_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(by_path[turn.t->mesh.paths[1].addr.to_string()], (std::vector<std::uint32_t>{101, 104}));
  // Seven datagrams went out: five frames and two copies. The copies are counted apart, in
  // extra_copies.
  EXPECT_EQ(turn.t->stats->datagrams_sent.load(), 5u);
  EXPECT_EQ(turn.t->mesh.counters.extra_copies, 2u);
}

// Lane senders send from their own threads only while one path takes every
// datagram: not before a path is active, not while a live standby gets its
// copy, and never after the thread ends.
TEST(MeshLinkDirect, PublishedOnlyWhileOnePathTakesEverything) {
  Turn turn(2);
  turn.t->direct = std::make_shared<MeshDirect>();
  // An empty descriptor will do: the test looks only at whether the pointer is held or let go, and
  // nothing is sent through it.
  turn.t->direct->socket = std::make_shared<Fd>();
  const MeshDirect& direct = *turn.t->direct;
  auto publish = [&](bool stopping = false) {
    // The tick must come first, because publishing goes by the active path and the standby that
    // the tick has settled.
    mesh::mesh_tick(turn.t->mesh, turn.clock.now_us());
    mesh_publish_direct(*turn.t, turn.clock.now_us(), stopping);
  };
  publish();
  EXPECT_EQ(direct.to, std::nullopt) << "no active path yet";
  turn.hear(1, 10 * kMs);
  publish();
  EXPECT_EQ(direct.to, std::optional(turn.t->mesh.paths[1].addr)) << "the active path alone";
  // Path 0 is slower, 30 ms against 10 ms, so path 1 stays active, but now a second live path
  // exists and a frame may need two sends.
  turn.hear(0, 30 * kMs);
  publish();
  EXPECT_EQ(turn.t->mesh.active, std::optional<std::size_t>(1));
  EXPECT_EQ(direct.to, std::nullopt) << "a live standby takes copies";
  // After 2 s path 0 has not been heard again and no longer counts as live. Path 1 is refreshed,
  // or it would have gone quiet as well.
  turn.clock.advance_us(2 * kSec);
  turn.hear(1, 10 * kMs);
  publish();
  EXPECT_EQ(direct.to, std::optional(turn.t->mesh.paths[1].addr)) << "the standby went quiet";
  // Stopping clears the target although path 1 is still active and alone.
  publish(true);
  EXPECT_EQ(direct.to, std::nullopt);
  EXPECT_EQ(direct.socket, nullptr) << "the thread's descriptor is let go";
}

TEST(MeshLinkFrames, WithoutAnActivePathEveryPathGetsTheFrame) {
  // No path has been heard and no tick has run, so none is active and one queued frame becomes
  // three datagrams.
  Turn turn(3);
  ASSERT_EQ(turn.frames.try_push(fragment(0)), PushResult::Accepted);
  mesh_send_frames(*turn.t);
  EXPECT_EQ(turn.sent_except_probes().size(), 3u);
}

// A session's last packets, its End among them, are queued just before its
// link is dropped; the thread may see the stop flag before it took them.
TEST(MeshLinkFrames, FramesQueuedBeforeTheStopStillGoOut) {
  Turn turn(1);
  for (std::uint32_t sequence : {40u, 41u})
    ASSERT_EQ(turn.frames.try_push(proto::Packet{sequence, proto::SessionEnd{}}), PushResult::Accepted);
  turn.t->stop->store(true);
  // Runs the thread's main function on the test's own thread. It returns because the flag is
  // already up, and the two packets must leave before it does.
  mesh_link_main(*turn.t);
  const auto sent = turn.sent_except_probes();
  ASSERT_EQ(sent.size(), 2u);
  // Both packets go through one opening state, so a repeated one would fail as a replay.
  transport::OpenState open(test_keys().host_to_controller, lane_epoch(Lane::Main));
  for (const auto& s : sent) {
    auto opened = transport::open_datagram(open, s.bytes);
    ASSERT_TRUE(opened.ok());
    EXPECT_NE(opened->get<proto::SessionEnd>(), nullptr);
  }
  EXPECT_EQ(turn.t->frames.size(), 0u);
}

TEST(MeshLinkFrames, OversizedSealedFrameIsNeitherSentNorCounted) {
  struct Case {
    std::size_t sealed_size;
    bool sent;
  };
  // Sealed size = 12 header + 32 fragment fields + payload + 16 tag.
  for (const Case c : {Case{65'536, true}, Case{65'537, false}}) {
    Turn turn(1);
    // The 60 bytes are the fixed parts listed above. A payload of 65'476 gives a sealed size of
    // 65'536, the largest that is sent; one byte more is refused and leaves both counters at 0.
    ASSERT_EQ(turn.frames.try_push(fragment(0, c.sealed_size - 60)), PushResult::Accepted);
    mesh_send_frames(*turn.t);
    EXPECT_EQ(turn.sent_except_probes().size(), c.sent ? 1u : 0u) << c.sealed_size;
    EXPECT_EQ(turn.t->stats->datagrams_sent.load(), c.sent ? 1u : 0u) << c.sealed_size;
    EXPECT_EQ(turn.t->stats->bytes_sent.load(), c.sent ? c.sealed_size : 0u) << c.sealed_size;
  }
}

TEST(MeshLinkRaw, RepeatedHelloIsAnsweredAtMostEvery200Ms) {
  struct Case {
    std::uint64_t after_us;
    bool answered;
  };
  // One time lies on each side of the 200 ms limit. Each case has a new Turn, so its first hello
  // is always answered.
  for (const Case c : {Case{100 * kMs, false}, Case{250 * kMs, true}}) {
    Turn turn(1);
    // Shares only its first four bytes with the thread's own hello, which shows that the rest does
    // not matter for recognising it.
    const base::Bytes hello{'T', 'R', 'K', '1', 1, 2, 3};
    mesh_handle_raw(*turn.t, 0, hello, turn.clock.now_us());
    ASSERT_EQ(turn.sent_except_probes().size(), 2u) << "the first hello is answered";
    turn.log->clear();
    turn.clock.advance_us(c.after_us);
    mesh_handle_raw(*turn.t, 0, hello, turn.clock.now_us());
    auto sent = turn.sent_except_probes();
    ASSERT_EQ(sent.size(), c.answered ? 2u : 0u) << c.after_us;
    if (c.answered) {
      // The answer is the thread's stored hello followed by its key confirmation, in that order,
      // not the received bytes sent back.
      EXPECT_EQ(sent[0].bytes, turn.t->hello);
      EXPECT_EQ(sent[1].bytes, turn.t->key_confirm);
    }
  }
}

TEST(MeshLinkRaw, PingIsAnsweredOnItsPathWithBothTimes) {
  Turn turn(2);
  const auto ping = encode_ping(12345);
  // The ping comes in on path 1 while no path is active, so the reply can only have taken its
  // target from the path the ping arrived on.
  mesh_handle_raw(*turn.t, 1, ping, turn.clock.now_us());
  auto sent = turn.sent_except_probes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, turn.t->mesh.paths[1].addr);
  auto pong = parse_pong(sent[0].bytes);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->sent_us, 12345u);
  // The reply carries two times: the sender's, copied unchanged, and the replier's own. The sender
  // gets a round trip from the first and a clock offset from both.
  EXPECT_EQ(pong->replier_us, turn.clock.now_us());
}

TEST(MeshLinkRaw, PongUpdatesKeepaliveFiguresOnlyWhenPlausible) {
  struct Case {
    const char* name;
    std::uint64_t min_rtt;     // stored minimum before the pong, 0 for none
    std::uint64_t min_age;     // how long ago it was set
    std::int64_t sent_offset;  // pong's copied time relative to now; 0 means the value 0
    std::uint64_t expect_min;
    // True only where the sample became the new minimum; a sample that leaves the old minimum in
    // place yields no offset here.
    bool offset_valid;
  };
  const Case cases[] = {
      {"a pong from the future changes nothing", 0, 0, +5'000, 0, false},
      {"a pong with time 0 changes nothing", 0, 0, 0, 0, false},
      {"a first pong sets the minimum", 0, 0, -8'000, 8'000, true},
      {"a larger sample within 30 s keeps the minimum", 5'000, 10 * kSec, -8'000, 5'000, false},
      {"a larger sample after 30 s replaces the minimum", 5'000, 31 * kSec, -8'000, 8'000, true},
  };
  for (const auto& c : cases) {
    Turn turn(1);
    const std::uint64_t now = turn.clock.now_us();
    // The minimum is kept twice, in the keepalive state that decides and in the published
    // statistics. Both are set, so a case that changes nothing still shows the value it began
    // with.
    turn.t->keepalive.min_rtt_us = c.min_rtt;
    turn.t->keepalive.min_set_at_us = now - c.min_age;
    turn.t->stats->min_rtt_us = c.min_rtt;
    const std::uint64_t sent =
        c.sent_offset == 0 ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.sent_offset);
    const auto pong = encode_pong(sent, 777'000'000);
    mesh_handle_raw(*turn.t, 0, pong, now);
    EXPECT_EQ(turn.t->stats->min_rtt_us.load(), c.expect_min) << c.name;
    EXPECT_EQ(turn.t->stats->clock_offset_valid.load(), c.offset_valid) << c.name;
    if (c.offset_valid) {
      // The replier's clock is taken to be read halfway through the round trip. For a sent time of
      // 99'992'000 and a minimum of 8'000 that is 777'000'000 - 99'992'000 - 4'000 = 677'004'000.
      EXPECT_EQ(turn.t->stats->clock_offset_us.load(),
                static_cast<std::int64_t>(777'000'000 - sent) - static_cast<std::int64_t>(c.expect_min / 2))
          << c.name;
    }
  }
}

// Wraps the payload as the peer would: first into an application packet with the given sequence,
// then sealed under the lane's own epoch. Each new datagram of a lane needs a new sequence, or it
// may be taken for a replay.
base::Bytes lane_datagram(Turn& turn, Lane lane, std::uint32_t seq, base::ByteView payload) {
  return turn.peer_seal(lane, application_datagram(seq, payload));
}

TEST(MeshLinkRaw, PresEvictsTheOldestAndFileDropsTheNewest) {
  struct Case {
    Lane lane;
    std::size_t capacity;
    bool evicts;
  };
  for (const Case c : {Case{Lane::Pres, 64, true}, Case{Lane::File, 8192, false}}) {
    Turn turn(1);
    const std::size_t index = *payload_lane_index(c.lane);
    // Runs capacity + 1 times, so exactly one payload finds the queue full. Payloads are numbered
    // from 0 and sequences from 1.
    for (std::uint32_t i = 0; i <= c.capacity; ++i) {
      base::Bytes payload(4);
      base::store_le(payload.data(), i);
      mesh_handle_raw(*turn.t, 0, lane_datagram(turn, c.lane, i + 1, payload), turn.clock.now_us());
    }
    auto& in = turn.lane_in[index];
    EXPECT_EQ(in.size(), c.capacity);
    auto first = in.try_pop();
    ASSERT_TRUE(first);
    // Pres gets payloads 0 to 64 for 64 places: 0 is evicted and 1 is now the oldest. File gets 0
    // to 8192 for 8192 places: 0 stays and the last one is lost.
    EXPECT_EQ(base::get_u32le(*first, 0), c.evicts ? 1u : 0u);
    // Only a refused newcomer counts as dropped; an evicted payload does not. Every datagram
    // counts as received either way.
    EXPECT_EQ(turn.t->stats->dropped.load(), c.evicts ? 0u : 1u);
    EXPECT_EQ(turn.t->stats->datagrams_received.load(), c.capacity + 1);
  }
}

TEST(MeshLinkRaw, LaneAndInputFailuresAreCountedApart) {
  Turn turn(1);
  const base::Bytes good = lane_datagram(turn, Lane::Coll, 1, base::as_bytes("x"));
  mesh_handle_raw(*turn.t, 0, good, turn.clock.now_us());
  mesh_handle_raw(*turn.t, 0, good, turn.clock.now_us());  // replay: not a failure
  base::Bytes forged = lane_datagram(turn, Lane::Coll, 2, base::as_bytes("y"));
  // Flips one bit in the last byte, which belongs to the authentication tag, so the datagram fails
  // to open although its sequence is new.
  forged.back() ^= 1;
  mesh_handle_raw(*turn.t, 0, forged, turn.clock.now_us());
  proto::InputEvent ev;
  const base::Bytes input = turn.peer_seal(Lane::Input, proto::Packet{1, ev});
  mesh_handle_raw(*turn.t, 0, input, turn.clock.now_us());
  // A replay on the input lane has a counter of its own, and the event must not reach the control
  // queue a second time.
  mesh_handle_raw(*turn.t, 0, input, turn.clock.now_us());

  EXPECT_EQ(turn.lane_in[kCollLaneIndex].size(), 1u);
  EXPECT_EQ(turn.control.size(), 1u);
  EXPECT_EQ(turn.t->stats->input_replays.load(), 1u);
  mesh_report(*turn.t, turn.clock.now_us());
  // Of the five datagrams only the altered one counts here; neither replay does.
  EXPECT_EQ(turn.t->stats->open_failures.load(), 1u);
}

TEST(MeshLinkRaw, AudioDatagramsGoUnopenedToTheAudioQueue) {
  Turn turn(1);
  // Room for one datagram, so the second finds the queue full and is counted as dropped. The queue
  // holds the bytes as received, marker included.
  auto [tx, rx] = make_channel<base::Bytes>(1);
  turn.t->audio = std::move(tx);
  const base::Bytes audio{kAudioDatagramMarker, 1, 2, 3};
  mesh_handle_raw(*turn.t, 0, audio, turn.clock.now_us());
  mesh_handle_raw(*turn.t, 0, audio, turn.clock.now_us());
  EXPECT_EQ(rx.try_pop(), std::optional<base::Bytes>(audio));
  EXPECT_EQ(turn.t->stats->dropped.load(), 1u);
}

TEST(MeshLinkReport, BeforeAnyProbeReplyNoPathIsActiveAliveOrMeasured) {
  Turn turn(2);
  mesh_report(*turn.t, turn.clock.now_us());
  // The rows are shared with readers on other threads and must be read under this mutex.
  std::lock_guard lock(turn.t->paths->mutex);
  ASSERT_EQ(turn.t->paths->rows.size(), 2u);
  for (const auto& row : turn.t->paths->rows) {
    EXPECT_FALSE(row.active || row.standby || row.alive);
    // A figure not yet measured is absent rather than 0, so a reader can't mistake it for a
    // perfect path.
    EXPECT_FALSE(row.srtt_ms || row.min_rtt_ms || row.score_ms);
    EXPECT_EQ(row.kind, "direct");
  }
  EXPECT_EQ(turn.t->paths->rows[1].remote, "10.0.0.2:4000");
}

// The session's statistics and the viewer's receiver read the link's round
// trip and loss; on a mesh they are the active path's.
TEST(MeshLinkReport, TheActivePathGivesTheLinksRoundTripAndLoss) {
  struct Case {
    const char* shows;
    std::vector<PathRow> rows;
    std::uint64_t srtt_us, loss_ppm;
  };
  // Sets only the fields that publish_active_path is tested on: times in milliseconds and losses
  // in percent, while the statistics hold microseconds and parts per million.
  const auto row = [](bool active, std::optional<double> srtt_ms, double fwd, double rt) {
    PathRow r;
    r.active = active;
    r.srtt_ms = srtt_ms;
    r.fwd_loss_pct = fwd;
    r.rt_loss_pct = rt;
    return r;
  };
  // Return loss is what remains of the round-trip loss once the outward loss is taken out: 1 - (1
  // - 0.0396) / (1 - 0.02) = 0.02, so 20'000 ppm. With 5 % out and 1 % round the result would be
  // negative and is held at 0.
  const Case cases[] = {
      {"no active path: unchanged", {row(false, 30.0, 0, 0)}, 7, 9},
      {"the active one of two", {row(false, 30.0, 0, 0), row(true, 81.5, 0, 0)}, 81'500, 0},
      {"active but not measured yet: loss only", {row(true, std::nullopt, 0, 2)}, 7, 20'000},
      {"round-trip loss less the loss on the way out", {row(true, 80.0, 2, 3.96)}, 80'000, 20'000},
      {"more lost out than round: none in", {row(true, 80.0, 5, 1)}, 80'000, 0},
  };
  for (const Case& c : cases) {
    LinkStats stats;
    // 7 and 9 are values no measured case gives, so finding them afterwards proves the field was
    // not written.
    stats.srtt_us = 7;
    stats.path_loss_ppm = 9;
    publish_active_path(stats, c.rows);
    EXPECT_EQ(stats.srtt_us.load(), c.srtt_us) << c.shows;
    // The loss goes through floating-point arithmetic before it becomes an integer, hence a
    // tolerance of one part per million.
    EXPECT_NEAR(static_cast<double>(stats.path_loss_ppm.load()), static_cast<double>(c.loss_ppm), 1.0) << c.shows;
  }

  // The same once more through the whole report, from the path's figures by way of the rows to the
  // statistics.
  Turn turn(2);
  turn.hear(1, 42 * kMs);
  mesh::mesh_tick(turn.t->mesh, turn.clock.now_us());
  mesh_report(*turn.t, turn.clock.now_us());
  EXPECT_EQ(turn.t->stats->srtt_us.load(), 42 * kMs) << "the report publishes the active path's figures";
}

TEST(MeshLinkKeepalive, PingGoesOnTheActivePathOncePerSecond) {
  Turn turn(2);
  turn.hear(1, 5 * kMs);
  mesh::mesh_tick(turn.t->mesh, turn.clock.now_us());
  mesh_keepalive(*turn.t, turn.clock.now_us());
  turn.clock.advance_us(500 * kMs);
  // Only 500 ms after the first call, so no second ping may follow.
  mesh_keepalive(*turn.t, turn.clock.now_us());
  auto sent = turn.sent_except_probes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, turn.t->mesh.paths[1].addr);
  EXPECT_TRUE(parse_ping(sent[0].bytes));
}

// A full main-lane queue must not keep the thread from seeing its stop flag:
// otherwise the teardown that joins it would wait forever.
TEST(MeshLinkDelivery, FullMediaQueueGivesUpOnceStopIsRaised) {
  Turn turn(1);
  // Takes all four places in the queue, so the delivery below finds no room and no reader.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(turn.t->media.try_push(keyframe_request()), PushResult::Accepted);
  turn.t->stop->store(true);
  mesh_deliver_media(*turn.t, mesh::MediaPacket{keyframe_request(), 9});
  // The packet counts as received and as dropped: it did arrive, but had nowhere to go.
  EXPECT_EQ(turn.t->stats->dropped.load(), 1u);
  EXPECT_EQ(turn.t->stats->datagrams_received.load(), 1u);
}

// A received batch on a real socket: lane payloads reach their queue in
// order, keepalives are answered, a main-lane packet is delivered, and the
// wake byte from the wake socket ends the step without being handled.
TEST(MeshLinkReceive, OneBatchIsSortedAndHandledWhereItLies) {
  auto own = bind_loopback_udp();
  auto peer = bind_loopback_udp();
  auto wake = bind_loopback_udp();
  ASSERT_TRUE(own && peer && wake);
  const SocketAddr peer_addr = *socket_local_address(peer->get());
  const SocketAddr own_addr = *socket_local_address(own->get());
  // The peer's port is known only once its socket is bound, so the path is added by hand.
  // Receiving uses the real socket, while replies still go to the recorded log.
  Turn turn(0);
  turn.t->mesh.paths.push_back(mesh::MeshPath{});
  turn.t->mesh.paths.back().addr = peer_addr;
  turn.t->socket_fd = own->get();
  // The wake byte is recognised by the address it comes from as well as by its content.
  turn.t->wake_source = *socket_local_address(wake->get());

  struct Step {
    bool from_wake;
    base::Bytes datagram;
  };
  std::vector<Step> steps;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    base::Bytes payload(4);
    base::store_le(payload.data(), i);
    steps.push_back({false, lane_datagram(turn, Lane::File, i, payload)});
  }
  const auto ping = encode_ping(4242);
  steps.push_back({false, base::Bytes(ping.begin(), ping.end())});
  steps.push_back({false, turn.peer_seal(Lane::Main, keyframe_request())});
  steps.push_back({true, base::Bytes{'W'}});
  // Everything is sent before the first batch is taken, so the datagrams wait together in the
  // socket, with the wake byte last.
  for (const auto& s : steps) ASSERT_TRUE(send_to(s.from_wake ? wake->get() : peer->get(), own_addr, s.datagram));

  BatchReceiver batch(own->get());
  bool ended = false;
  // Waits for four items, three file payloads and one main-lane packet, for about a second at
  // most.
  for (int i = 0; i < 200 && turn.lane_in[kFileLaneIndex].size() + turn.media.size() < 4; ++i) {
    // The call stands on the left of the || so that it still runs after ended has become true; the
    // other way round no further batch would be taken.
    ended = mesh_take_batch(*turn.t, batch) || ended;
    if (turn.lane_in[kFileLaneIndex].size() + turn.media.size() < 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto payload = turn.lane_in[kFileLaneIndex].try_pop();
    ASSERT_TRUE(payload) << i;
    EXPECT_EQ(base::get_u32le(*payload, 0), i);
  }
  EXPECT_TRUE(turn.media.try_pop().has_value());
  // The ping is answered but not counted as received.
  EXPECT_EQ(turn.t->stats->datagrams_received.load(), 4u) << "three lane datagrams and the main-lane packet";
  const auto sent = turn.sent_except_probes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, peer_addr);
  EXPECT_EQ(parse_pong(sent[0].bytes)->sent_us, 4242u);
  EXPECT_EQ(turn.t->mesh.counters.unknown_source, 0u) << "the wake byte is not taken for a datagram";
}

TEST(MeshLinkWake, AProducerSendsTheWakeByteOnlyWhenNoneIsPending) {
  auto thread_end = bind_loopback_udp();
  auto wake = bind_loopback_udp();
  ASSERT_TRUE(thread_end && wake);
  const SocketAddr to = *socket_local_address(thread_end->get());
  sockaddr_storage sa{};
  const socklen_t len = to.to_sockaddr(sa);
  // The descriptor handed over below comes without a destination, so the socket is connected
  // beforehand.
  ASSERT_EQ(::connect(wake->get(), reinterpret_cast<const sockaddr*>(&sa), len), 0);
  MeshPart part;
  part.wake = std::make_shared<Fd>(std::move(*wake));
  // Empties the socket as it counts, so each call reports only what came since the one before.
  // MSG_DONTWAIT ends the loop when nothing is left.
  auto bytes_waiting = [&] {
    int n = 0;
    std::uint8_t b = 0;
    while (::recv(thread_end->get(), &b, 1, MSG_DONTWAIT) == 1) ++n;
    return n;
  };
  mesh_wake_once(part);
  mesh_wake_once(part);
  // The count does not wait, so loopback delivery is given a moment first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bytes_waiting(), 1) << "the second producer finds one pending";
  part.wake_pending->store(false);  // the thread took its queues
  mesh_wake_once(part);
  mesh_wake(part);  // teardown wakes regardless
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One byte from the producer, which found nothing pending after the flag was cleared, and one
  // from mesh_wake, which sends although the flag is set again.
  EXPECT_EQ(bytes_waiting(), 2);
}

// ---------------------------------------------------------------------------
// Two mesh links over loopback UDP

Fd bound_socket() {
  auto fd = bind_loopback_udp();
  // EXPECT and not ASSERT, because ASSERT returns without a value and works only in functions that
  // return void.
  EXPECT_TRUE(fd.ok());
  return std::move(*fd);
}

std::uint16_t port_of(const Fd& fd) { return socket_local_address(fd.get())->port; }

// Two running links joined over loopback. A link that fails to start leaves a null handle and a
// recorded failure, so tests must check the handles before using them.
struct MeshPair {
  MeshPair() {
    // Both sockets are bound and their ports read before either link starts, since each link needs
    // the other's address and the descriptors are moved away.
    Fd host_fd = bound_socket();
    Fd ctl_fd = bound_socket();
    const SocketAddr host_addr = SocketAddr::v4({127, 0, 0, 1}, port_of(host_fd));
    const SocketAddr ctl_addr = SocketAddr::v4({127, 0, 0, 1}, port_of(ctl_fd));
    auto make = [](Fd fd, SocketAddr peer, std::uint8_t role) {
      MeshLinkStart s;
      s.socket = std::move(fd);
      s.established = peer;
      s.role = role;
      s.keys = test_keys();
      s.hello = base::Bytes{'T', 'R', 'K', '1'};
      s.key_confirm = base::Bytes{'T', 'R', 'K', 'C'};
      // The only candidate is the established address itself, so each link has a single path.
      s.candidates = {peer};
      auto link = start_mesh_media_link(std::move(s));
      EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error());
      return link.ok() ? std::move(*link) : nullptr;
    };
    // Both ends hold the same keys; the role tells them which direction is theirs to seal.
    host = make(std::move(host_fd), ctl_addr, transport::kRoleHost);
    controller = make(std::move(ctl_fd), host_addr, transport::kRoleController);
  }
  LinkHandle host;
  LinkHandle controller;
};

// Calls done() every 10 ms for up to about 10 s, and once more after the last sleep. done() may
// have side effects, such as taking from a queue, since it runs many times.
template <class F>
bool eventually(F&& done) {
  // Generous: only a broken link takes this long.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(MeshLinkPair, CarriesMediaInputAndLanePayloadsBothWays) {
  MeshPair pair;
  ASSERT_TRUE(pair.host && pair.controller);
  ASSERT_TRUE(link_send_packet(*pair.host, Lane::Main, fragment(0x03)).ok());
  auto media = pair.controller->media.pop_wait(std::chrono::seconds(10));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->kind(), proto::PacketKind::VideoFragment);
  // The sequence that fragment() sets comes through sealing and opening unchanged.
  EXPECT_EQ(media->sequence, 7u);

  proto::InputEvent ev;
  ASSERT_TRUE(link_send_packet(*pair.controller, Lane::Input, proto::Packet{1, ev}).ok());
  auto input = pair.host->control.pop_wait(std::chrono::seconds(10));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->kind(), proto::PacketKind::InputEvent);

  ASSERT_TRUE(link_send_datagram(link_lane(*pair.controller, Lane::File), base::as_bytes("file bytes")).ok());
  auto lane = link_lane(*pair.host, Lane::File);
  auto payload = lane.inbound.pop_wait(std::chrono::seconds(10));
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->end()), "file bytes");

  // These two need a pong and a probe reply to have come back, which happens on the links' own
  // schedule, so they are polled.
  EXPECT_TRUE(eventually([&] { return pair.host->stats->clock_offset_valid.load(); }));
  EXPECT_TRUE(eventually([&] { return active_mesh_path(*pair.host).has_value(); }));
}

// Batches through the lane's queue, the mesh thread's batched send and the
// peer's batched receive: every payload once, in order.
TEST(MeshLinkPair, LaneBatchesArriveWholeAndInOrder) {
  MeshPair pair;
  ASSERT_TRUE(pair.host && pair.controller);
  auto out = link_lane(*pair.controller, Lane::File);
  auto in = link_lane(*pair.host, Lane::File);
  constexpr std::uint32_t kBatches = 20;
  constexpr std::uint32_t kPerBatch = 64;
  std::vector<base::Bytes> got;
  for (std::uint32_t b = 0; b < kBatches; ++b) {
    base::Bytes buffer;
    std::vector<std::size_t> ends;
    for (std::uint32_t i = 0; i < kPerBatch; ++i) {
      // The filler byte is overwritten at the front by a number that runs through all batches:
      // item 5 of batch 2 carries 2 * 64 + 5 = 133.
      base::Bytes payload(kMaxLanePayload, static_cast<std::uint8_t>(i));
      base::store_le(payload.data(), b * kPerBatch + i);
      buffer.insert(buffer.end(), payload.begin(), payload.end());
      // ends holds running end offsets, not sizes: each payload starts where the one before it
      // ended.
      ends.push_back(buffer.size());
    }
    ASSERT_TRUE(link_send_datagrams(out, buffer, ends).ok());
    // One batch at a time, so that no socket buffer overflows on a busy machine.
    ASSERT_TRUE(eventually([&] {
      // Appends to got, so a batch that arrives in pieces adds up until the running total is
      // reached.
      in.inbound.try_pop_batch(got, kPerBatch);
      return got.size() == (b + 1) * kPerBatch;
    })) << "batch "
        << b << ": " << got.size();
  }
  for (std::uint32_t n = 0; n < kBatches * kPerBatch; ++n) {
    ASSERT_EQ(got[n].size(), kMaxLanePayload);
    ASSERT_EQ(base::get_u32le(got[n], 0), n);
  }
  EXPECT_EQ(pair.host->stats->dropped.load(), 0u);
}

TEST(MeshLinkPair, LanesAndLinkRunUntilTheMeshStops) {
  MeshPair pair;
  ASSERT_TRUE(pair.host);
  auto lane = link_lane(*pair.host, Lane::Coll);
  ASSERT_TRUE(lane.stop);
  EXPECT_FALSE(lane.stop->load()) << "stream pumps watching this flag would end at once";
  EXPECT_FALSE(pair.host->stop->load());
  // Copied before the lane and link handles go, because the flag is read after both.
  auto stop = lane.stop;
  lane = LaneHandle{};
  pair.host.reset();
  EXPECT_TRUE(stop->load());
}

TEST(MeshLinkPair, WakeByteFromAnotherAddressIsAnOrdinaryDatagram) {
  MeshPair pair;
  ASSERT_TRUE(pair.host);
  Fd stranger = bound_socket();
  // The path as the controller sees it, which is the host's address. The byte therefore reaches
  // the host from a socket that is neither its peer nor its wake socket.
  const auto to = link_current_path(*pair.controller);
  ASSERT_TRUE(to);
  const std::uint8_t w = 'W';
  sockaddr_storage sa{};
  const socklen_t len = to->to_sockaddr(sa);
  ASSERT_EQ(::sendto(stranger.get(), &w, 1, 0, reinterpret_cast<const sockaddr*>(&sa), len), 1);
  // Counted by the mesh as from an unknown source: the link keeps working.
  ASSERT_TRUE(link_send_packet(*pair.controller, Lane::Main, keyframe_request()).ok());
  EXPECT_TRUE(pair.host->media.pop_wait(std::chrono::seconds(10)).has_value());
}

// A viewer ends its session by queueing its End and dropping the link at
// once: the End reaches the host all the same.
TEST(MeshLinkPair, PacketsQueuedAsTheLastHandleGoesReachThePeer) {
  MeshPair pair;
  ASSERT_TRUE(pair.host && pair.controller);
  ASSERT_TRUE(link_send_packet(*pair.controller, Lane::Main, proto::Packet{1, proto::SessionEnd{}}).ok());
  pair.controller.reset();
  auto end = pair.host->media.pop_wait(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_NE(end->get<proto::SessionEnd>(), nullptr);
}

// The receiving side never reads: its mesh thread fills the main-lane queue
// and waits for room. Dropping the link must still end it.
TEST(MeshLinkPair, TeardownEndsAThreadWaitingOnAFullMediaQueue) {
  MeshPair pair;
  ASSERT_TRUE(pair.host && pair.controller);
  // Nobody reads the controller's media queue. A loaded machine may drop
  // datagrams on the way, so send in rounds until the queue is full.
  std::uint32_t sequence = 0;
  const auto full = [&] { return pair.controller->media.size() == kMediaQueueCapacity; };
  for (int round = 0; round < 20 && !full(); ++round) {
    // 200 more than the queue holds, so a single round without much loss is enough to fill it.
    for (std::uint32_t i = 0; i < kMediaQueueCapacity + 200; ++i) {
      auto p = keyframe_request();
      // Each packet needs a sequence of its own, or the receiver would reject it as a replay and
      // the queue would never fill.
      p.sequence = ++sequence;
      ASSERT_TRUE(link_send_packet(*pair.host, Lane::Main, p).ok());
      // A short pause every 256 packets gives the other thread time to empty its socket.
      if (i % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 100 && !full(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(full());
  pair.controller.reset();  // returns only once the mesh thread has ended
  pair.host.reset();
}

}  // namespace
}  // namespace tr::link
