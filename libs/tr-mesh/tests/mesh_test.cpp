/*
 * Checks meshes at two levels. Recorded holds one mesh whose sends go to a log and whose figures a
 * test sets by hand: move the clock, call hear() for the paths that should be live, run mesh_tick,
 * then read the state. SimNet instead joins two meshes over simulated links with set delays and
 * losses, so the figures come from real probe exchanges. Tests that feed in datagrams set
 * last_source first, because the mesh recognises the path by it. Times are in microseconds.
 */
#include "tr/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_util.hpp"

namespace tr::mesh {
namespace {

using testing::RecordingSocket;
using testing::SentDatagram;
using testing::SimNet;
using testing::symmetric;

constexpr std::uint64_t kMs = 1'000;
constexpr std::uint64_t kSec = 1'000'000;

// A mesh whose sends are recorded, on a manual clock.
struct Recorded {
  explicit Recorded(std::vector<PathSpec> paths, bool socket_v6 = false, MeshConfig config = {})
      : log(std::make_shared<std::vector<SentDatagram>>()) {
    auto socket = std::make_unique<RecordingSocket>(log);
    // The raw pointer is taken before ownership moves into the mesh, so tests can still make sends
    // fail. It is valid as long as the mesh keeps the socket.
    sock = socket.get();
    // This side seals with key 0x22 and opens with 0x11, so tests that play the peer seal with
    // 0x11.
    auto m = make_mesh(config, paths, testing::test_session(0x22, 0x11), std::move(socket), socket_v6, clock);
    EXPECT_TRUE(m.ok());
    mesh.emplace(std::move(m).value());
  }

  // The log also holds the probes that the mesh sends by itself, and these would upset counts of
  // sent data.
  std::vector<SentDatagram> sent_except_probes() const {
    std::vector<SentDatagram> out;
    for (const auto& d : *log) {
      if (!testing::is_probe(d.bytes)) out.push_back(d);
    }
    return out;
  }

  // Makes path i live now with the given smoothed RTT and forward loss.
  void hear(std::size_t i, std::uint64_t srtt, double fwd_loss = 0.0) {
    PathFigures& f = mesh->paths[i].figures;
    f.srtt = srtt;
    f.fwd_loss = fwd_loss;
    f.last_heard = clock.now_us();
  }

  // Declared before the mesh, so it is destroyed after it.
  tr::base::ManualClock clock{10 * kSec};
  std::shared_ptr<std::vector<SentDatagram>> log;
  RecordingSocket* sock = nullptr;
  std::optional<Mesh> mesh;
};

// Path i gets address b_addr(i), so a recorded destination tells which path was used.
std::vector<PathSpec> direct_paths(std::size_t n) {
  std::vector<PathSpec> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({SimNet::b_addr(i), PathKind::Direct});
  return v;
}

Bytes seal(tr::transport::SealState& s, std::uint32_t seq) {
  return tr::transport::seal_datagram(s, testing::test_packet(seq));
}

// ---------------------------------------------------------------------------
// Creation

TEST(MeshCreate, RefusesMoreThan256Paths) {
  struct Case {
    std::size_t paths;
    bool ok;
  };
  // A probe carries its path index in one byte, which can tell 256 paths apart; path 256 would
  // look like path 0. A mesh without paths is accepted.
  for (const Case c : {Case{0, true}, Case{256, true}, Case{257, false}}) {
    auto m = make_mesh({}, direct_paths(c.paths), testing::test_session(1, 2), nullptr, false);
    EXPECT_EQ(m.ok(), c.ok) << c.paths;
    if (!m.ok()) {
      EXPECT_EQ(m.error().message(), "a mesh holds at most 256 paths, not 257");
    }
  }
}

TEST(MeshCreate, MappedPathAddressesBecomeIpv4) {
  Recorded r({{*SocketAddr::parse("[::ffff:192.0.2.7]:9000"), PathKind::Relay}});
  // Addresses are normalised on creation, so the mapped and the plain form of one address mean the
  // same path.
  EXPECT_EQ(r.mesh->paths[0].addr, *SocketAddr::parse("192.0.2.7:9000"));
  EXPECT_EQ(r.mesh->paths[0].kind, PathKind::Relay);
}

// ---------------------------------------------------------------------------
// Sending

TEST(MeshSend, BeforeAnyReplyEveryPathGetsACopy) {
  Recorded r(direct_paths(3));
  // No path has been heard yet, so there is no active one to prefer. The first copy is the
  // datagram itself and the other two count as extra.
  mesh_send(*r.mesh, Bytes{'x'});
  const auto sent = r.sent_except_probes();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].to, SimNet::b_addr(i));
  EXPECT_EQ(r.mesh->counters.extra_copies, 2u);
}

TEST(MeshSend, TargetsActiveStandbyAndGrace) {
  Recorded r(direct_paths(4));
  // Path 1 scores best and becomes active, path 0 is next and serves as standby, and path 3 stays
  // unheard and so not live.
  r.hear(0, 30 * kMs);
  r.hear(1, 20 * kMs);
  r.hear(2, 50 * kMs);
  mesh_tick(*r.mesh, r.clock.now_us());
  ASSERT_EQ(r.mesh->active, 1u);
  const std::uint64_t now = r.clock.now_us();
  struct Case {
    std::string name;
    bool standby;
    std::optional<Mesh::Grace> grace;
    std::vector<std::size_t> targets;
  };
  // Targets are expected in index order, not by rank. The grace path 3 is included although it is
  // not live, and a path that is both standby and grace appears once.
  const std::vector<Case> cases = {
      {"active only", false, std::nullopt, {1}},
      {"active and best standby", true, std::nullopt, {0, 1}},
      {"grace path added", false, Mesh::Grace{3, now + 1}, {1, 3}},
      {"grace path equal to standby counted once", true, Mesh::Grace{0, now + 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    // Grace is set by hand here, so the choice of targets is tested without a real switch. It ends
    // at now + 1, so it is still in force at now.
    r.mesh->grace = c.grace;
    EXPECT_EQ(mesh_send_targets(*r.mesh, now, c.standby), c.targets) << c.name;
  }
}

TEST(MeshSend, TwoLivePathsWithRedundancySendTwice) {
  SimNet net(std::vector{symmetric(10 * kMs), symmetric(20 * kMs)});
  // A second of probing lets both sides measure the two paths before anything is counted.
  net.run_until(net.now() + 1 * kSec);
  ASSERT_EQ(net.a().active, 0u);
  const std::uint64_t copies_before = net.a().counters.extra_copies;
  for (std::uint32_t s = 1; s <= 5; ++s) mesh_send(net.a(), seal(net.a().session.seal, s));
  EXPECT_EQ(net.a().counters.extra_copies - copies_before, 5u);
  // The second copies need 20 ms on the slower path, and the replay count below is complete only
  // once they have arrived.
  net.run_until(net.now() + 100 * kMs);
  EXPECT_EQ(net.b_media, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(net.b().counters.replays, 5u) << "the second copy of each is a replay";
}

TEST(MeshSend, Ipv4PathsGoMappedOnAnIpv6Socket) {
  const SocketAddr v6 = *SocketAddr::parse("[2001:db8::5]:7000");
  Recorded r({{SimNet::b_addr(0), PathKind::Direct}, {v6, PathKind::Relay}}, /*socket_v6=*/true);
  mesh_send(*r.mesh, Bytes{'x'});
  const auto sent = r.sent_except_probes();
  ASSERT_EQ(sent.size(), 2u);
  // The socket's family decides the form: IPv4 targets are mapped for an IPv6 socket, while a real
  // IPv6 address passes unchanged.
  EXPECT_EQ(sent[0].to, SimNet::b_addr(0).mapped_v6());
  EXPECT_EQ(sent[1].to, v6);
}

TEST(MeshSend, FailedSendIsCountedAndOtherPathsStillTried) {
  Recorded r(direct_paths(3));
  r.sock->fail_to = SimNet::b_addr(1);
  mesh_send(*r.mesh, Bytes{'x'});
  EXPECT_EQ(r.sent_except_probes().size(), 2u);
  // The first step's probe to path 1 failed as well.
  EXPECT_EQ(r.mesh->counters.send_failures, 2u);
  // There is no path 9. The mesh counts such an index as a failed send.
  mesh_send_on_path(*r.mesh, 9, Bytes{'x'});
  EXPECT_EQ(r.mesh->counters.send_failures, 3u);
}

TEST(MeshSend, BatchGoesWholeToEachTargetInOrderWithCopiesAndFailuresPerDatagram) {
  Recorded r(direct_paths(3));
  r.sock->fail_to = SimNet::b_addr(2);
  const Bytes buffer = {'a', 'b', 'b', 'c', 'c', 'c'};
  // Each entry is the offset just past a datagram, so the buffer splits into bytes 0 to 0, 1 to 2
  // and 3 to 5: "a", "bb" and "ccc".
  const std::vector<std::size_t> ends = {1, 3, 6};
  // The first tick sends the initial probes, and the one to path 2 fails. Running it before the
  // baseline is taken keeps that failure out of the difference checked below.
  mesh_tick(*r.mesh, r.clock.now_us());
  const auto failures_before = r.mesh->counters.send_failures;
  r.log->clear();
  mesh_send_batch(*r.mesh, buffer, ends);
  const auto sent = r.sent_except_probes();
  ASSERT_EQ(sent.size(), 6u) << "paths 0 and 1 get all three, path 2 refuses them";
  const std::vector<Bytes> each = {{'a'}, {'b', 'b'}, {'c', 'c', 'c'}};
  // The whole batch goes to one path before the next: entry 4 has i / 3 = 1 and i % 3 = 1, so it
  // is "bb" on path 1.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sent[i].to, SimNet::b_addr(i / 3)) << i;
    EXPECT_EQ(sent[i].bytes, each[i % 3]) << i;
  }
  // Copies are counted per attempt, so the refused ones on path 2 are included: 3 datagrams × 2
  // further paths = 6.
  EXPECT_EQ(r.mesh->counters.extra_copies, 6u) << "two copies beyond the first, per datagram";
  EXPECT_EQ(r.mesh->counters.send_failures - failures_before, 3u);
}

// ---------------------------------------------------------------------------
// Probing

TEST(MeshProbing, IntervalsFollowTheRoleOfEachPath) {
  Recorded r(direct_paths(3));
  const std::uint64_t t0 = r.clock.now_us();
  r.hear(0, 10 * kMs);
  r.hear(1, 20 * kMs);
  r.hear(2, 30 * kMs);
  mesh_tick(*r.mesh, t0);
  ASSERT_EQ(r.mesh->active, 0u);
  // Chosen before any path was active: every path on the fast interval.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.mesh->paths[i].next_probe_at, t0 + 50 * kMs) << i;
  // The clock moves to exactly when the next probes are due, so this tick sends a second round and
  // picks new intervals, now with a path already active.
  r.clock.set_us(t0 + 50 * kMs);
  for (std::size_t i = 0; i < 3; ++i) r.hear(i, (i + 1) * 10 * kMs);
  mesh_tick(*r.mesh, t0 + 50 * kMs);
  struct Case {
    std::size_t path;
    std::uint64_t interval;
  };
  // The active path 0 and the standby path 1 keep the fast 50 ms interval, while the remaining
  // path 2 drops to 200 ms.
  for (const Case c : {Case{0, 50 * kMs}, Case{1, 50 * kMs}, Case{2, 200 * kMs}}) {
    EXPECT_EQ(r.mesh->paths[c.path].next_probe_at, t0 + 50 * kMs + c.interval) << c.path;
  }
  std::map<std::string, std::vector<std::uint32_t>> probes;
  for (const auto& d : *r.log) {
    if (auto p = decode_probe(d.bytes)) {
      EXPECT_EQ(p->sent_at == t0 || p->sent_at == t0 + 50 * kMs, true);
      // The path byte has to match the address the probe went to, since the receiver of the echo
      // relies on both.
      EXPECT_EQ(d.to, SimNet::b_addr(p->path));
      probes[d.to.to_string()].push_back(p->sequence);
    }
  }
  // Sequences are counted per path and start at 1, so two ticks give path 0 the numbers 1 and 2.
  EXPECT_EQ(probes[SimNet::b_addr(0).to_string()], (std::vector<std::uint32_t>{1, 2}));
}

TEST(MeshProbing, ReplyForFourOfFiveDropsThreeAsLost) {
  Recorded r(direct_paths(1));
  // Each round sends one probe and then waits 50 ms, so sequences 1 to 5 sit at positions 0 to 4
  // of the outstanding queue.
  for (int i = 0; i < 5; ++i) {
    mesh_tick(*r.mesh, r.clock.now_us());
    r.clock.advance_us(50 * kMs);
  }
  ASSERT_EQ(r.mesh->paths[0].outstanding.size(), 5u);
  const std::uint64_t sent4 = r.mesh->paths[0].outstanding[3].sent_at;
  r.mesh->last_source = SimNet::b_addr(0);
  const auto reply = encode_probe_reply(MeshProbeReply{MeshProbe{0, 4, sent4}, 4, 4});
  // A reply is consumed by the mesh and is not media, so nothing is returned.
  EXPECT_FALSE(mesh_on_datagram(*r.mesh, reply, r.clock.now_us()));
  const MeshPath& p = r.mesh->paths[0];
  // Probe 5 was sent after the answered one, so its reply may still come and it is not counted as
  // lost.
  ASSERT_EQ(p.outstanding.size(), 1u);
  EXPECT_EQ(p.outstanding.front().sequence, 5u);
  // Probes 1 to 3 raise the loss from 0 to 1 - 0.875^3, about 0.330, and then the answered probe 4
  // lowers it by an eighth to about 0.289.
  EXPECT_DOUBLE_EQ(p.figures.rt_loss, (1 - std::pow(0.875, 3)) * 0.875);
  // The first sample sets srtt unsmoothed. Probe 4 left 150 ms after the start and the clock
  // stands at 250 ms, so it is 100 ms.
  EXPECT_EQ(p.figures.srtt, r.clock.now_us() - sent4);
}

// ---------------------------------------------------------------------------
// Incoming datagrams

TEST(MeshReceive, SortsEachDatagram) {
  // Both lanes use the same peer key and differ in their epoch alone, so the epoch has to tell
  // them apart.
  tr::transport::SealState peer_main(testing::test_key(0x11), tr::transport::kMainLaneEpoch);
  tr::transport::SealState peer_input(testing::test_key(0x11), tr::transport::kInputLaneEpoch);
  Bytes tampered = seal(peer_main, 50);
  // One flipped bit in the last byte is enough to make the packet fail to open.
  tampered.back() ^= 1;
  Bytes plain = tr::proto::encode_packet_to_vec(testing::test_packet(60));
  Bytes other_version = seal(peer_main, 61);
  // The packet was sealed before this byte changes, yet it is expected as raw, not rejected: the
  // version is looked at before any attempt to open it.
  other_version[2] = 2;
  const Bytes ping = {'T', 'R', 'P', 'I', 1, 2, 3, 4, 5, 6, 7, 8};
  const auto probe = encode_probe(MeshProbe{1, 9, 1234});
  Bytes long_probe(probe.begin(), probe.end());
  long_probe.push_back(0);

  struct Expect {
    // The defaults mean "no change", so a case names only the counters it should move. They are
    // compared as differences around a single call.
    bool media = false;
    std::uint64_t raw = 0, unknown = 0, replays = 0, rejected = 0, answered = 0, replies_sent = 0;
  };
  struct Case {
    std::string name;
    SocketAddr from;
    Bytes bytes;
    Expect expect;
  };
  const SocketAddr p1 = SimNet::b_addr(1);
  const Bytes media = seal(peer_main, 7);
  // The order matters because all cases run on one mesh: the replay case needs the media case
  // before it, and the reply checked at the end counts both answered probes.
  const std::vector<Case> cases = {
      {"unknown source is only counted",
       *SocketAddr::parse("10.9.9.9:1"),
       Bytes(probe.begin(), probe.end()),
       {.unknown = 1}},
      {"probe is answered on its path", p1, Bytes(probe.begin(), probe.end()), {.answered = 1, .replies_sent = 1}},
      {"probe from the mapped form of the path address",
       p1.mapped_v6(),
       Bytes(probe.begin(), probe.end()),
       {.answered = 1, .replies_sent = 1}},
      {"probe with a trailing byte is raw", p1, long_probe, {.raw = 1}},
      {"main-lane media packet is returned", p1, media, {.media = true}},
      {"the same packet again is a replay", p1, media, {.replays = 1}},
      {"another lane's packet is raw", p1, seal(peer_input, 8), {.raw = 1}},
      {"tampered packet is rejected", p1, tampered, {.rejected = 1}},
      {"unsealed packet is rejected", p1, plain, {.rejected = 1}},
      {"other wire version is raw", p1, other_version, {.raw = 1}},
      {"keepalive ping is raw", p1, ping, {.raw = 1}},
      {"empty datagram is raw", p1, Bytes{}, {.raw = 1}},
  };
  Recorded r(direct_paths(2));
  for (const Case& c : cases) {
    const MeshCounters before = r.mesh->counters;
    const std::size_t raw_before = r.mesh->raw.size();
    const std::size_t log_before = r.log->size();
    r.mesh->last_source = c.from;
    const auto got = mesh_on_datagram(*r.mesh, c.bytes, r.clock.now_us());
    const MeshCounters& after = r.mesh->counters;
    EXPECT_EQ(got.has_value(), c.expect.media) << c.name;
    EXPECT_EQ(r.mesh->raw.size() - raw_before, c.expect.raw) << c.name;
    EXPECT_EQ(after.unknown_source - before.unknown_source, c.expect.unknown) << c.name;
    EXPECT_EQ(after.replays - before.replays, c.expect.replays) << c.name;
    EXPECT_EQ(after.rejected - before.rejected, c.expect.rejected) << c.name;
    EXPECT_EQ(after.probes_answered - before.probes_answered, c.expect.answered) << c.name;
    // No tick runs in this loop, so the log grows only by what the datagram itself triggers, which
    // is a reply or nothing.
    EXPECT_EQ(r.log->size() - log_before, c.expect.replies_sent) << c.name;
    if (c.expect.raw) {
      EXPECT_EQ(r.mesh->raw.back().path, 1u) << c.name;
      EXPECT_EQ(r.mesh->raw.back().bytes, c.bytes) << c.name;
    }
    if (got) {
      EXPECT_EQ(got->sequence, 7u);
      EXPECT_EQ(after.media_bytes - before.media_bytes, c.bytes.size());
    }
  }
  // Both answered probes were replies on path 1 with the counts so far.
  const SentDatagram& last = r.log->back();
  EXPECT_EQ(last.to, p1);
  // The same probe was answered twice, so the received count is 2 while the highest sequence stays
  // 9. The mapped source address was counted on the same path as the plain one.
  EXPECT_EQ(decode_probe_reply(last.bytes), (MeshProbeReply{MeshProbe{1, 9, 1234}, 2, 9}));

  // Sorting alone gives the same verdicts but leaves raw datagrams where
  // they lie, on a fresh mesh with the same history.
  Recorded sorted(direct_paths(2));
  // A new mesh is needed since the first has already seen packet 7 and would call it a replay.
  for (const Case& c : cases) {
    sorted.mesh->last_source = c.from;
    const Sorted got = mesh_sort_datagram(*sorted.mesh, c.bytes, sorted.clock.now_us());
    EXPECT_EQ(got.kind == Sorted::Kind::Media, c.expect.media) << c.name;
    EXPECT_EQ(got.media.has_value(), c.expect.media) << c.name;
    EXPECT_EQ(got.kind == Sorted::Kind::Raw, c.expect.raw == 1) << c.name;
    if (got.kind == Sorted::Kind::Raw) {
      EXPECT_EQ(got.path, 1u) << c.name;
    }
  }
  EXPECT_TRUE(sorted.mesh->raw.empty());
  EXPECT_EQ(sorted.mesh->counters.replays, r.mesh->counters.replays);
  EXPECT_EQ(sorted.mesh->counters.rejected, r.mesh->counters.rejected);
}

TEST(MeshReceive, RepliesCountOnlyFromTheProbedAddress) {
  Recorded r(direct_paths(2));
  // One tick gives both paths an outstanding probe with sequence 1. The wrong replies below
  // therefore carry a matching number, and it takes the address and path byte to refuse them.
  mesh_tick(*r.mesh, r.clock.now_us());
  const std::uint64_t sent = r.mesh->paths[0].outstanding.front().sent_at;
  r.clock.advance_us(30 * kMs);
  struct Case {
    std::string name;
    SocketAddr from;
    std::uint8_t path_byte;
    bool accepted;
  };
  // The accepted reply comes last: it uses up the outstanding probe, after which a refusal would
  // prove nothing about the address.
  const std::vector<Case> cases = {
      {"reply for path 0 arriving on path 1", SimNet::b_addr(1), 0, false},
      {"path byte of path 1 arriving on path 0", SimNet::b_addr(0), 1, false},
      {"from an unknown address", *SocketAddr::parse("10.1.0.1:5001"), 0, false},
      {"from the probed address", SimNet::b_addr(0), 0, true},
  };
  for (const Case& c : cases) {
    r.mesh->last_source = c.from;
    const auto reply = encode_probe_reply(MeshProbeReply{MeshProbe{c.path_byte, 1, sent}, 1, 1});
    (void)mesh_on_datagram(*r.mesh, reply, r.clock.now_us());
    EXPECT_EQ(r.mesh->paths[0].figures.replies, c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(r.mesh->paths[1].figures.replies, 0u) << c.name;
  }
}

TEST(MeshReceive, MediaSequenceGapsCountSkippedNumbersOnce) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> seqs;
    std::uint64_t gaps;
  };
  // A gap is measured from the highest number so far. From 1 to 5 the numbers 2, 3 and 4 are
  // skipped, giving 3; from 0xffffffff to 0 the wrapped step is 1, giving none. A late arrival
  // takes nothing back.
  const std::vector<Case> cases = {
      {"7, 9, 8: one gap at 9, none for the late 8", {7, 9, 8}, 1},
      {"a late packet does not make the next one a gap", {7, 9, 8, 10}, 1},
      {"jump of three", {1, 5}, 3},
      {"wrap is contiguous", {0xffffffff, 0}, 0},
  };
  for (const Case& c : cases) {
    // Each case gets a new mesh and seal state, so numbers seen in an earlier case are not taken
    // for replays or gaps.
    Recorded r(direct_paths(1));
    tr::transport::SealState peer(testing::test_key(0x11), tr::transport::kMainLaneEpoch);
    r.mesh->last_source = SimNet::b_addr(0);
    for (std::uint32_t s : c.seqs) ASSERT_TRUE(mesh_on_datagram(*r.mesh, seal(peer, s), 1)) << c.name << " " << s;
    EXPECT_EQ(r.mesh->counters.seq_gaps, c.gaps) << c.name;
    EXPECT_EQ(r.mesh->counters.media_packets, c.seqs.size()) << c.name;
  }
}

TEST(MeshReceive, RawQueueKeepsTheNewest256) {
  Recorded r(direct_paths(1));
  r.mesh->last_source = SimNet::b_addr(0);
  for (std::uint32_t i = 0; i < 257; ++i) {
    // The index is stored low byte first. Of the 257 datagrams number 0 is pushed out, so the
    // front is number 1 as {1, 0} and the back is number 256 as {0, 1}.
    const Bytes d = {'R', static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    (void)mesh_on_datagram(*r.mesh, d, 1);
  }
  ASSERT_EQ(r.mesh->raw.size(), 256u);
  EXPECT_EQ(r.mesh->raw.front().bytes, (Bytes{'R', 1, 0}));
  EXPECT_EQ(r.mesh->raw.back().bytes, (Bytes{'R', 0, 1}));
}

// ---------------------------------------------------------------------------
// Choosing the active path

TEST(MeshSwitching, CandidateMustWinByBothMarginsForTheHoldTime) {
  struct Case {
    std::string name;
    std::uint64_t active_srtt;
    double active_loss;
    std::uint64_t candidate_srtt;
    // Until this time the candidate is not heard at all, so it is not live and no hold can be
    // running.
    std::uint64_t candidate_from;            // after the first activation
    std::optional<std::uint64_t> switch_at;  // after the first activation
  };
  // Besides the hold of 1 s, a switch waits until 3 s after the last one, and the first activation
  // counts as one. A candidate from 2.8 s therefore wins at 3.8 s, but one from 0.5 s has to wait
  // for 3 s. A gain of 8 ms fails the absolute margin of 10 ms, and 10% fails the relative one. In
  // the loss case the active path scores 100 + 0.1 × 350 = 135 ms, so a candidate at 110 ms wins.
  const std::vector<Case> cases = {
      {"20% better for 1 s with the last switch long ago", 100 * kMs, 0, 80 * kMs, 2'800 * kMs, 3'800 * kMs},
      {"best for 2 s at 2.5 s after the last switch waits for 3 s", 100 * kMs, 0, 80 * kMs, 500 * kMs, 3 * kSec},
      {"only 10% better never switches", 100 * kMs, 0, 90 * kMs, 500 * kMs, std::nullopt},
      {"20% better but only 8 ms less never switches", 40 * kMs, 0, 32 * kMs, 500 * kMs, std::nullopt},
      {"exactly the minimum gain is enough", 60 * kMs, 0, 50 * kMs, 3 * kSec, 4 * kSec},
      {"one microsecond short of the minimum gain", 60 * kMs, 0, 50 * kMs + 1, 3 * kSec, std::nullopt},
      {"forward loss counts in the active score", 100 * kMs, 0.1, 110 * kMs, 3 * kSec, 4 * kSec},
      {"worse candidate never switches", 50 * kMs, 0, 70 * kMs, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Recorded r(direct_paths(2));
    const std::uint64_t t0 = r.clock.now_us();
    std::optional<std::uint64_t> switched;
    // The 100 ms steps are shorter than the live window, so paths heard in each step stay live,
    // and the expected switch times fall exactly on a step.
    for (std::uint64_t t = t0; t <= t0 + 8 * kSec; t += 100 * kMs) {
      r.clock.set_us(t);
      r.hear(0, c.active_srtt, c.active_loss);
      if (t >= t0 + c.candidate_from) r.hear(1, c.candidate_srtt);
      mesh_tick(*r.mesh, t);
      if (t == t0) {
        ASSERT_EQ(r.mesh->active, 0u) << c.name;
      }
      // Keeps the first switch only; a value left empty matches the cases that expect none.
      if (!switched && r.mesh->active == 1u) switched = t - t0;
    }
    EXPECT_EQ(switched, c.switch_at) << c.name;
  }
}

TEST(MeshSwitching, HoldRestartsWhenTheCandidateLosesItsMarginOrChanges) {
  struct Step {
    // A step applies from its time until the next one begins, so steps must be listed in ascending
    // order.
    std::uint64_t from;  // after activation; srtt of each path from then on
    std::uint64_t srtt1;
    std::uint64_t srtt2;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t new_active;
    std::uint64_t switch_at;
  };
  // In the first case 95 ms gains only 5 ms at 3.9 s, just before the hold would end at 4 s, so a
  // new hold runs from 4 to 5 s. In the second, path 2 becomes best at 3.5 s and needs its own
  // full second, although path 1 had already held for half of one.
  const std::vector<Case> cases = {
      {"margin lost after 0.9 s: hold starts again",
       {{3 * kSec, 80 * kMs, 500 * kMs}, {3'900 * kMs, 95 * kMs, 500 * kMs}, {4 * kSec, 80 * kMs, 500 * kMs}},
       1,
       5 * kSec},
      {"a different best path restarts the hold",
       {{3 * kSec, 80 * kMs, 500 * kMs}, {3'500 * kMs, 80 * kMs, 60 * kMs}},
       2,
       4'500 * kMs},
  };
  for (const Case& c : cases) {
    Recorded r(direct_paths(3));
    const std::uint64_t t0 = r.clock.now_us();
    std::optional<std::uint64_t> switched;
    // Stopping at the first switch leaves the mesh as it was then, so the active path checked
    // below is the one it switched to.
    for (std::uint64_t t = t0; t <= t0 + 8 * kSec && !switched; t += 100 * kMs) {
      r.clock.set_us(t);
      r.hear(0, 100 * kMs);
      const Step* step = nullptr;
      // The last step that has begun wins. Before the first one, paths 1 and 2 are not heard and
      // path 0 has no rival.
      for (const Step& s : c.steps) {
        if (t >= t0 + s.from) step = &s;
      }
      if (step) {
        r.hear(1, step->srtt1);
        r.hear(2, step->srtt2);
      }
      mesh_tick(*r.mesh, t);
      if (r.mesh->active != 0u) switched = t - t0;
    }
    EXPECT_EQ(switched, c.switch_at) << c.name;
    EXPECT_EQ(r.mesh->active, c.new_active) << c.name;
  }
}

TEST(MeshSwitching, DeadActiveStaysUntilAnotherPathAnswers) {
  Recorded r(direct_paths(2));
  const std::uint64_t t0 = r.clock.now_us();
  r.hear(0, 10 * kMs);
  r.hear(1, 200 * kMs);
  mesh_tick(*r.mesh, t0);
  ASSERT_EQ(r.mesh->active, 0u);
  // Nobody answers for two seconds: nothing is live, the active path stays.
  for (std::uint64_t t = t0 + 100 * kMs; t < t0 + 2 * kSec; t += 100 * kMs) {
    mesh_tick(*r.mesh, t);
    EXPECT_EQ(r.mesh->active, 0u) << t - t0;
  }
  // Path 1 answers again while 0 stays silent: it takes over at once, with no
  // hold and although the last switch was only 2 s ago.
  r.clock.set_us(t0 + 2 * kSec);
  r.hear(1, 200 * kMs);
  mesh_tick(*r.mesh, t0 + 2 * kSec);
  // Path 1 is far slower at 200 ms against 10 ms, but being live is what counts once the active
  // path is dead.
  EXPECT_EQ(r.mesh->active, 1u);
  EXPECT_EQ(r.mesh->last_switch, t0 + 2 * kSec);
  ASSERT_TRUE(r.mesh->grace);
  // Even a dead path gets its grace after a switch, so datagrams go to it for another 300 ms.
  EXPECT_EQ(r.mesh->grace->previous, 0u);
  EXPECT_EQ(r.mesh->grace->until, t0 + 2 * kSec + 300 * kMs);
}

TEST(MeshSwitching, GraceKeepsThePreviousPathForItsTime) {
  Recorded r(direct_paths(2));
  const std::uint64_t t0 = r.clock.now_us();
  r.hear(0, 10 * kMs);
  mesh_tick(*r.mesh, t0);
  EXPECT_FALSE(r.mesh->grace) << "the first activation has no previous path";
  // Path 0 was last heard a full second ago and is dead by now, so path 1 takes over in this tick
  // without a hold.
  const std::uint64_t ts = t0 + kSec;
  r.clock.set_us(ts);
  r.hear(1, 10 * kMs);
  mesh_tick(*r.mesh, ts);
  ASSERT_EQ(r.mesh->active, 1u);
  struct Case {
    std::uint64_t at;
    bool grace;
  };
  // The end is exclusive: one microsecond before 300 ms both paths are still used, and at 300 ms
  // the previous one is gone.
  for (const Case c : {Case{ts, true}, Case{ts + 299'999, true}, Case{ts + 300'000, false}}) {
    r.clock.set_us(c.at);
    r.hear(1, 10 * kMs);
    mesh_tick(*r.mesh, c.at);
    EXPECT_EQ(r.mesh->grace.has_value(), c.grace) << c.at - ts;
    const std::vector<std::size_t> expected = c.grace ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1};
    EXPECT_EQ(mesh_send_targets(*r.mesh, c.at, false), expected) << c.at - ts;
  }
}

// ---------------------------------------------------------------------------
// Two meshes in simulated time

TEST(MeshSim, BothSidesPickTheFastestPathAndMeasureIt) {
  // The delays are one way, so the measured round trips are 60, 20 and 40 ms.
  SimNet net(std::vector{symmetric(30 * kMs), symmetric(10 * kMs), symmetric(20 * kMs)});
  net.run_until(net.now() + 2 * kSec);
  for (Mesh* m : {&net.a(), &net.b()}) {
    EXPECT_EQ(m->active, 1u);
    // Exact equality works because equal samples leave the average where it is: (7 × 60 + 60) / 8
    // = 60.
    EXPECT_EQ(m->paths[0].figures.srtt, 60 * kMs);
    EXPECT_EQ(m->paths[1].figures.srtt, 20 * kMs);
    EXPECT_EQ(m->paths[1].figures.min_rtt, 20 * kMs);
    EXPECT_EQ(m->paths[2].figures.fwd_loss, 0.0);
  }
  const auto rows = mesh_path_stats(net.a(), net.now());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[1].active);
  // Path 2, with 40 ms, ranks second behind path 1 and ahead of the 60 ms of path 0.
  EXPECT_TRUE(rows[2].standby);
  EXPECT_FALSE(rows[0].standby);
  EXPECT_TRUE(rows[0].alive);
  EXPECT_EQ(rows[0].srtt_ms, 60.0);
  // The statistics are in milliseconds, and without loss the score is just the smoothed round
  // trip.
  EXPECT_EQ(rows[1].score_ms, 20.0);
  EXPECT_EQ(rows[2].remote, "10.1.0.3:5000");
}

TEST(MeshSim, ForwardLossShowsOnTheLossyDirectionOnly) {
  // Path 0 loses 30% from A to B and nothing on the way back, so A should see forward loss there
  // and B should not.
  SimNet net(std::vector{SimNet::PathSetup{{10 * kMs, 0.3}, {10 * kMs}}, symmetric(10 * kMs)});
  net.run_until(net.now() + 2 * kSec);
  // The estimates move an eighth at a time, so judge their average.
  double fwd = 0, rt = 0, other = 0, reverse = 0;
  int samples = 0;
  net.run_until(net.now() + 30 * kSec, kMs, [&] {
    // The callback is run in 1 ms steps, and this takes a sample at every 50 ms of simulated time.
    // Returning false keeps the simulation going to its end.
    if (net.now() % (50 * kMs) == 0) {
      fwd += net.a().paths[0].figures.fwd_loss;
      rt += net.a().paths[0].figures.rt_loss;
      other += net.a().paths[1].figures.fwd_loss;
      reverse += net.b().paths[0].figures.fwd_loss;
      ++samples;
    }
    return false;
  });
  ASSERT_GT(samples, 0);
  EXPECT_NEAR(fwd / samples, 0.3, 0.1);
  // The way back loses nothing, so a round trip fails just as often as the forward direction does.
  EXPECT_NEAR(rt / samples, 0.3, 0.1);
  EXPECT_LT(other / samples, 0.01);
  EXPECT_LT(reverse / samples, 0.01) << "B's probes to A are not lost";
  // Equal delays, so the loss penalty decides.
  EXPECT_EQ(net.a().active, 1u);
}

TEST(MeshSim, SwitchesAwayFromADegradedPathAfterHold) {
  SimNet net(std::vector{symmetric(10 * kMs), symmetric(25 * kMs)});
  // Five seconds also carry the mesh past the minimum time since its first activation, so the hold
  // is what delays the switch below.
  net.run_until(net.now() + 5 * kSec);
  ASSERT_EQ(net.a().active, 0u);
  const std::uint64_t degraded = net.now();
  // The round trip rises from 20 to 160 ms. The smoothed value climbs to about 37, 53 and 66 ms,
  // so it takes three slow replies to clear the 50 ms of path 1 by the margin.
  net.set_link(0, symmetric(80 * kMs));
  std::optional<std::uint64_t> switched;
  net.run_until(degraded + 10 * kSec, kMs, [&] {
    if (net.a().active == 1u) switched = net.now();
    return switched.has_value();
  });
  ASSERT_TRUE(switched);
  EXPECT_GE(*switched - degraded, 1 * kSec) << "hold time";
  // The upper bound covers the time the estimate needs to climb plus the hold of a second.
  EXPECT_LE(*switched - degraded, 3 * kSec);
}

TEST(MeshSim, SilentPathIsNotAliveAfterTheLiveWindowAndLosesActive) {
  SimNet net(std::vector{symmetric(10 * kMs), symmetric(30 * kMs)});
  net.run_until(net.now() + 3 * kSec);
  ASSERT_EQ(net.a().active, 0u);
  const std::uint64_t cut = net.now();
  // Both directions now lose everything. With probes every 50 ms, the last reply may already be
  // that old at the cut, which is why the lower bound below is 350 ms.
  net.set_link(0, {{10 * kMs, 1.0}, {10 * kMs, 1.0}});
  std::optional<std::uint64_t> dead, switched;
  net.run_until(cut + 2 * kSec, kMs, [&] {
    // Records the first moment the path counts as dead, in the same callback that watches for the
    // switch, so the two times can be compared exactly.
    if (!dead && !path_live(net.a().paths[0].figures, 400 * kMs, net.now())) dead = net.now();
    if (!switched && net.a().active == 1u) switched = net.now();
    return false;
  });
  ASSERT_TRUE(dead);
  // Last reply at most one round trip after the cut, dead 400 ms after it.
  EXPECT_GE(*dead - cut, 400 * kMs - 50 * kMs);
  EXPECT_LE(*dead - cut, 400 * kMs + 20 * kMs + 1 * kMs);
  // Equal times mean the switch came in the very step in which the path died, with no hold in
  // between.
  EXPECT_EQ(switched, dead) << "a dead active path is replaced at once";
}

}  // namespace
}  // namespace tr::mesh
