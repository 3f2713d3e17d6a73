/*
 * Pins down the probe wire format, socket address handling, path scoring and ranking, and the
 * probe bookkeeping of a single path. Most tests run a table of named cases and print the name on
 * failure. The bookkeeping tests drive a MeshPath by hand: path_next_probe queues a probe, then
 * path_take_reply settles it or path_expire_probes gives it up, and the resulting figures are
 * checked. Time is passed in as plain microsecond numbers, so no test waits or reads a clock.
 */
#include "tr/mesh/path.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tr::mesh {
namespace {

constexpr std::uint64_t kWindow = 400'000;
constexpr std::uint64_t kTimeout = 1'000'000;

// ---------------------------------------------------------------------------
// Probe datagrams

TEST(ProbeWire, ProbeBytesAreLittleEndianInTheirPlaces) {
  // Every byte of the sequence and the time differs from its neighbours, so a swapped byte order
  // or a shifted field shows up. The 18 bytes are four of magic, the kind (1), the path (3), four
  // of sequence and eight of send time.
  const auto bytes = encode_probe(MeshProbe{3, 0x01020304, 0x1122334455667788});
  const std::vector<std::uint8_t> expected = {'T',  'M',  'P',  '1',  1,    3,    0x04, 0x03, 0x02,
                                              0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

// A reply is the 18 probe bytes with the kind at offset 4 changed to 2, followed by two 4-byte
// counters: received at 18 to 21 and highest at 22 to 25, low byte first. That makes 26 bytes.
TEST(ProbeWire, ReplyEchoesProbeAndAppendsCounts) {
  const MeshProbe probe{7, 0xfffffffe, 12345};
  const auto bytes = encode_probe_reply(MeshProbeReply{probe, 0x0a0b0c0d, 0xfffffffe});
  const auto probe_bytes = encode_probe(probe);
  ASSERT_EQ(bytes.size(), 26u);
  EXPECT_EQ(bytes[4], 2);
  EXPECT_TRUE(std::equal(probe_bytes.begin() + 5, probe_bytes.end(), bytes.begin() + 5));
  EXPECT_EQ(bytes[18], 0x0d);
  EXPECT_EQ(bytes[21], 0x0a);
  EXPECT_EQ(bytes[22], 0xfe);
  const auto decoded = decode_probe_reply(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (MeshProbeReply{probe, 0x0a0b0c0d, 0xfffffffe}));
}

TEST(ProbeWire, DecodersAcceptOnlyTheExactShape) {
  const auto probe = encode_probe(MeshProbe{1, 2, 3});
  const auto reply = encode_probe_reply(MeshProbeReply{MeshProbe{1, 2, 3}, 4, 5});
  const Bytes good_probe(probe.begin(), probe.end());
  const Bytes good_reply(reply.begin(), reply.end());

  struct Case {
    std::string name;
    Bytes bytes;
    bool is_probe;
    bool is_reply;
  };
  // Both helpers take the bytes by value, so each case alters its own copy and the good datagrams
  // stay intact for the next one.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto resized = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Length and kind have to agree: a 26-byte datagram marked as a probe is refused by both
  // decoders, as is an 18-byte one marked as a reply. Extra bytes at the end are refused too, not
  // ignored.
  const std::vector<Case> cases = {
      {"probe", good_probe, true, false},
      {"reply", good_reply, false, true},
      {"probe one byte short", resized(good_probe, 17), false, false},
      {"probe one byte long", resized(good_probe, 19), false, false},
      {"reply one byte short", resized(good_reply, 25), false, false},
      {"reply one byte long", resized(good_reply, 27), false, false},
      {"probe with reply kind", with(good_probe, 4, 2), false, false},
      {"reply with probe kind", with(good_reply, 4, 1), false, false},
      {"unknown kind", with(good_probe, 4, 3), false, false},
      {"wrong magic", with(good_probe, 3, '2'), false, false},
      {"empty", Bytes{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_probe(c.bytes).has_value(), c.is_probe) << c.name;
    EXPECT_EQ(decode_probe_reply(c.bytes).has_value(), c.is_reply) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Socket addresses

TEST(SocketAddrTest, ParsesAndPrints) {
  struct Case {
    std::string text;
    bool valid;
    std::string printed;
  };
  // IPv6 needs brackets, since in "::1:80" the port could not be told from the address. A scope
  // after "%" may not be empty, the port has to fit 16 bits, and host names are not looked up.
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", true, "127.0.0.1:5000"},
      {"[::1]:443", true, "[::1]:443"},
      {"[fe80::1%3]:9", true, "[fe80::1%3]:9"},
      {"[::ffff:10.0.0.1]:7", true, "[::ffff:10.0.0.1]:7"},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"300.0.0.1:1", false, ""},
      {"::1:80", false, ""},
      {"[::1%]:80", false, ""},
      {"host.example:80", false, ""},
  };
  for (const Case& c : cases) {
    const auto a = SocketAddr::parse(c.text);
    // Asserted rather than expected, so the test stops at the first case whose validity is wrong.
    // The printed text is compared only for addresses that parse.
    ASSERT_EQ(a.has_value(), c.valid) << c.text;
    if (a) {
      EXPECT_EQ(a->to_string(), c.printed) << c.text;
    }
  }
}

TEST(SocketAddrTest, MappedAndUnmappedFormsMeetAtIpv4) {
  const SocketAddr v4 = *SocketAddr::parse("10.1.2.3:4000");
  const SocketAddr mapped = *SocketAddr::parse("[::ffff:10.1.2.3]:4000");
  // Equality does not see through the mapping: the same IPv4 endpoint in its two forms compares
  // unequal until one side is converted. Code that compares addresses has to bring both to one
  // form first.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.unmapped(), v4);
  EXPECT_EQ(v4.mapped_v6(), mapped);
  // Conversions leave an address alone when there is nothing to convert, so callers can apply them
  // without checking the family.
  EXPECT_EQ(v4.unmapped(), v4);
  const SocketAddr plain6 = *SocketAddr::parse("[2001:db8::1]:4000");
  EXPECT_EQ(plain6.unmapped(), plain6);
  EXPECT_EQ(plain6.mapped_v6(), plain6);
}

TEST(SocketAddrTest, SockaddrRoundTripKeepsFlowLabelAndScope) {
  // The second address is built from its parts to give it a nonzero flow label (0x12345) and scope
  // (4), either of which would break the comparison below if it were lost on the way.
  const SocketAddr cases[] = {
      *SocketAddr::parse("192.168.1.9:65535"),
      SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 0x12345, 4),
  };
  for (const SocketAddr& a : cases) {
    sockaddr_storage ss{};
    const socklen_t len = a.to_sockaddr(ss);
    const auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << a.to_string();
    EXPECT_EQ(*back, a) << a.to_string();
    // One byte less than the length to_sockaddr reported must be refused, for both families, even
    // though the storage behind the pointer is larger.
    EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1)) << a.to_string();
  }
}

// ---------------------------------------------------------------------------
// Scoring, liveness, ranking

PathFigures measured(std::uint64_t srtt, double fwd_loss = 0.0, std::optional<std::uint64_t> heard = std::nullopt) {
  // Leaving `heard` out gives a path that has a score but counts as dead, which suits the score
  // tests and not the ranking ones.
  PathFigures f;
  f.srtt = srtt;
  f.fwd_loss = fwd_loss;
  f.last_heard = heard;
  return f;
}

TEST(PathScore, AddsLossPenaltyToSmoothedRtt) {
  struct Case {
    std::string name;
    PathFigures figures;
    std::uint64_t score;
  };
  // The score is srtt + loss * (2 * srtt + 150'000), with loss held to 0..1. For 100'000 and 0.1
  // that is 100'000 + 0.1 * 350'000 = 135'000; a loss of 1.7 counts as 1 and gives 450'000. An
  // srtt of 0 is a real measurement and scores best, unlike a missing one, which scores worst.
  const std::vector<Case> cases = {
      {"no sample scores worst", PathFigures{}, kUnmeasuredScore},
      {"no loss is the srtt", measured(100'000), 100'000},
      {"zero srtt", measured(0), 0},
      {"10% loss adds a tenth of 2 srtt + 150 ms", measured(100'000, 0.1), 135'000},
      {"penalty is truncated", measured(1, 0.3), 1 + 45'000},
      {"loss above 1 counts as 1", measured(100'000, 1.7), 450'000},
      {"negative loss counts as 0", measured(100'000, -0.5), 100'000},
      {"NaN loss counts as 0", measured(100'000, std::numeric_limits<double>::quiet_NaN()), 100'000},
      {"huge srtt with loss saturates", measured(UINT64_MAX - 10, 0.5), kUnmeasuredScore},
  };
  for (const Case& c : cases) EXPECT_EQ(path_score(c.figures), c.score) << c.name;
}

TEST(PathLive, HeardStrictlyWithinTheWindow) {
  const std::uint64_t now = 10'000'000;
  struct Case {
    std::string name;
    std::optional<std::uint64_t> heard;
    bool live;
  };
  // The window is open at its far end: an age of 399'999 is live, 400'000 is not. The future case
  // matters because the times are unsigned, so a plain now - heard would wrap to a huge age and
  // make the path look dead.
  const std::vector<Case> cases = {
      {"never heard", std::nullopt, false},
      {"just now", now, true},
      {"one microsecond inside", now - kWindow + 1, true},
      {"exactly the window ago", now - kWindow, false},
      {"in the future counts as now", now + 5, true},
  };
  for (const Case& c : cases) {
    PathFigures f;
    f.last_heard = c.heard;
    EXPECT_EQ(path_live(f, kWindow, now), c.live) << c.name;
  }
}

TEST(RankLivePaths, OrdersByScoreThenIndexAndSkipsDeadPaths) {
  const std::uint64_t now = 5'000'000;
  struct Case {
    std::string name;
    std::vector<PathFigures> figures;
    std::vector<std::size_t> ranked;
  };
  // In the loss case path 0 has the shorter round trip but scores 50'000 + 0.2 * 250'000 =
  // 100'000, behind the 60'000 of path 1. The stale path would win on score, yet is left out
  // because it was heard exactly one window ago.
  const std::vector<Case> cases = {
      {"no paths", {}, {}},
      {"equal scores rank by lower index",
       {measured(50'000, 0, now), measured(50'000, 0, now), measured(50'000, 0, now)},
       {0, 1, 2}},
      {"lower score first", {measured(90'000, 0, now), measured(20'000, 0, now), measured(40'000, 0, now)}, {1, 2, 0}},
      {"loss moves a path back", {measured(50'000, 0.2, now), measured(60'000, 0, now)}, {1, 0}},
      {"unheard path is never live", {PathFigures{}, measured(60'000, 0, now)}, {1}},
      {"stale path left out", {measured(10'000, 0, now - kWindow), measured(60'000, 0, now)}, {1}},
  };
  for (const Case& c : cases) EXPECT_EQ(rank_live_paths(c.figures, kWindow, now), c.ranked) << c.name;
}

TEST(RankLivePaths, LongListsKeepTheSameOrder) {
  const std::uint64_t now = 5'000'000;
  std::vector<PathFigures> figures;
  // The 40 paths share only five scores, 0 to 4'000, eight paths each, so most of the order rests
  // on the index tie-break.
  for (std::size_t i = 0; i < 40; ++i) figures.push_back(measured(1'000 * ((i * 7) % 5), 0, now));
  const auto ranked = rank_live_paths(figures, kWindow, now);
  ASSERT_EQ(ranked.size(), 40u);
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    const auto a = path_score(figures[ranked[i - 1]]);
    const auto b = path_score(figures[ranked[i]]);
    // Strict on both score and index, so a path listed twice would fail here as well.
    EXPECT_TRUE(a < b || (a == b && ranked[i - 1] < ranked[i])) << i;
  }
}

// ---------------------------------------------------------------------------
// Probe accounting on one path

MeshPath path_with_probes(std::uint32_t first_seq, int count, std::uint64_t start, std::uint64_t step) {
  MeshPath p;
  // probe_seq holds the last number used and path_next_probe counts up before sending, so starting
  // one lower makes the first probe carry first_seq. For 0 this wraps to 4294967295 and still
  // works.
  p.probe_seq = first_seq - 1;
  for (int i = 0; i < count; ++i) path_next_probe(p, 0, start + static_cast<std::uint64_t>(i) * step);
  return p;
}

std::vector<std::uint32_t> outstanding_seqs(const MeshPath& p) {
  std::vector<std::uint32_t> v;
  for (const auto& o : p.outstanding) v.push_back(o.sequence);
  return v;
}

TEST(PathProbes, FirstProbeCarriesOneAndQueueHoldsSixtyFour) {
  MeshPath p;
  const MeshProbe first = path_next_probe(p, 300, 42);
  // The path index is cut to one byte on the wire: 300 becomes 44.
  EXPECT_EQ(first, (MeshProbe{300 & 0xff, 1, 42}));
  EXPECT_EQ(p.figures.last_probe_sent, 42u);
  for (int i = 0; i < 70; ++i) path_next_probe(p, 0, 43);
  EXPECT_EQ(p.outstanding.size(), kMaxOutstandingProbes);
  // Of 71 probes sent the queue keeps the newest 64, numbers 8 to 71, so the front is 8. The sent
  // counter still includes those pushed out.
  EXPECT_EQ(p.outstanding.front().sequence, 71u - 63u);
  EXPECT_EQ(p.figures.probes_sent, 71u);
}

TEST(PathProbes, ExpiryDropsOnlyProbesOlderThanTheTimeout) {
  MeshPath p = path_with_probes(1, 3, 1'000'000, 100'000);  // sent at 1.0, 1.1, 1.2 s
  path_expire_probes(p, kTimeout, 2'000'000);               // the first is exactly 1 s old
  EXPECT_EQ(outstanding_seqs(p), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(p.figures.rt_loss, 0.0);
  path_expire_probes(p, kTimeout, 2'100'001);
  EXPECT_EQ(outstanding_seqs(p), (std::vector<std::uint32_t>{3}));
  // Probes 1 and 2 are now 1'100'001 and 1'000'001 µs old and both expire. Each loss moves the
  // average one eighth of the way to 1: 0 to 0.125, then to 0.234375.
  EXPECT_DOUBLE_EQ(p.figures.rt_loss, 0.125 + 0.875 * 0.125);
}

TEST(PathProbes, ReplyAccounting) {
  const std::uint64_t t0 = 1'000'000;
  struct Case {
    std::string name;
    MeshPath path;
    std::vector<MeshProbeReply> replies;  // applied in order, all at t0 + 80 ms
    std::vector<bool> accepted;
    std::vector<std::uint32_t> outstanding_after;
    std::uint64_t replies_counted;
    double rt_loss;
  };
  const std::uint64_t at = t0 + 80'000;
  auto reply = [&](std::uint32_t seq, std::uint64_t sent) { return MeshProbeReply{MeshProbe{0, seq, sent}, 1, seq}; };
  // Loss average after three lost probes in a row, starting from 0: about 0.33. A reply then
  // multiplies it by 0.875, which is why the expected values below end in that factor.
  const double raised3 = 1 - 0.875 * 0.875 * 0.875;
  // A reply settles its own probe and writes off every older one still waiting as lost; newer ones
  // stay. "Older" follows the order across the wrap, so a reply for 0 also writes off 4294967294
  // and 4294967295. A reply that matches no waiting probe is refused and leaves the figures alone.
  const std::vector<Case> cases = {
      {"reply for 4 of 1..5 drops 1..3 as lost",
       path_with_probes(1, 5, t0, 10'000),
       {reply(4, t0 + 30'000)},
       {true},
       {5},
       1,
       raised3 * 0.875},
      {"duplicate reply changes nothing",
       path_with_probes(1, 2, t0, 10'000),
       {reply(2, t0 + 10'000), reply(2, t0 + 10'000)},
       {true, false},
       {},
       1,
       0.125 * 0.875},
      {"unknown sequence changes nothing", path_with_probes(1, 2, t0, 10'000), {reply(9, t0)}, {false}, {1, 2}, 0, 0.0},
      {"sequence wrap: 0 is newer than 4294967295",
       path_with_probes(0xfffffffe, 3, t0, 10'000),
       {reply(0, t0 + 20'000)},
       {true},
       {},
       1,
       (1 - 0.875 * 0.875) * 0.875},
  };
  // Taken by value because path_take_reply changes the path and the table is const.
  for (Case c : cases) {
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_EQ(path_take_reply(c.path, c.replies[i], at), c.accepted[i]) << c.name << " reply " << i;
    }
    EXPECT_EQ(outstanding_seqs(c.path), c.outstanding_after) << c.name;
    EXPECT_EQ(c.path.figures.replies, c.replies_counted) << c.name;
    EXPECT_DOUBLE_EQ(c.path.figures.rt_loss, c.rt_loss) << c.name;
  }
}

TEST(PathProbes, ReplyAfterExpiryIsIgnored) {
  MeshPath p = path_with_probes(1, 1, 1'000'000, 0);
  path_expire_probes(p, kTimeout, 2'000'001);
  const PathFigures before = p.figures;
  EXPECT_FALSE(path_take_reply(p, MeshProbeReply{MeshProbe{0, 1, 1'000'000}, 1, 1}, 2'000'002));
  EXPECT_EQ(p.figures.replies, before.replies);
  // The loss was already charged at expiry and a late reply does not take it back. Nor does it
  // mark the path as heard, so it cannot bring a dead path to life.
  EXPECT_FALSE(p.figures.last_heard);
  EXPECT_EQ(p.figures.rt_loss, before.rt_loss);
}

TEST(PathProbes, RoundTripSamplesSmoothTheRtt) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> samples;
    std::uint64_t srtt;
    std::uint64_t rttvar;
    std::uint64_t min_rtt;
  };
  // After the first sample, srtt = (7 * srtt + sample) / 8 and rttvar = (|srtt - sample| + 3 *
  // rttvar) / 4, the latter using the srtt from before the update. For 80'000 then 160'000 this
  // gives 90'000 and 50'000. For 7 then 0 the halved 7 is 3, and the results are 49 / 8 = 6 and 16
  // / 4 = 4.
  const std::vector<Case> cases = {
      {"first sample sets srtt and half as variation", {80'000}, 80'000, 40'000, 80'000},
      {"second sample is weighted one eighth",
       {80'000, 160'000},
       (7 * 80'000 + 160'000) / 8,
       (80'000 + 3 * 40'000) / 4,
       80'000},
      {"integer division truncates", {7, 0}, 6, (7 + 3 * 3) / 4, 0},
      {"minimum keeps the smallest", {50'000, 30'000, 90'000}, 0, 0, 30'000},
  };
  for (const Case& c : cases) {
    MeshPath p;
    std::uint64_t now = 1'000'000;
    for (std::uint64_t s : c.samples) {
      const MeshProbe probe = path_next_probe(p, 0, now);
      now += s;
      ASSERT_TRUE(path_take_reply(p, MeshProbeReply{probe, 1, 1}, now)) << c.name;
    }
    // Zero for both marks a case that checks only the minimum.
    if (c.srtt != 0 || c.rttvar != 0) {
      EXPECT_EQ(p.figures.srtt, c.srtt) << c.name;
      EXPECT_EQ(p.figures.rttvar, c.rttvar) << c.name;
    }
    EXPECT_EQ(p.figures.min_rtt, c.min_rtt) << c.name;
    EXPECT_EQ(p.figures.last_heard, now) << c.name;
  }
}

TEST(PathProbes, EchoedSendTimeInTheFutureGivesZeroSample) {
  MeshPath p;
  const MeshProbe probe = path_next_probe(p, 0, 1'000);
  // The sample comes from the send time echoed in the reply, not from the one kept in the queue,
  // which would have given 1'000. An echo later than now yields 0 instead of wrapping to a huge
  // round trip.
  ASSERT_TRUE(path_take_reply(p, MeshProbeReply{MeshProbe{0, probe.sequence, 9'000}, 1, 1}, 2'000));
  EXPECT_EQ(p.figures.srtt, 0u);
}

TEST(PathProbes, ForwardLossFromPeerCounters) {
  struct Case {
    std::string name;
    std::pair<std::uint32_t, std::uint32_t> first;  // (received, highest)
    std::pair<std::uint32_t, std::uint32_t> second;
    double fwd_loss;
  };
  const double w10 = 1 - std::pow(0.875, 10);
  // Loss is measured between two replies: from (10,10) to (18,20) the peer saw 8 of 10 probes, a
  // loss of 0.2. The sample weighs as much as ten single steps of one eighth, 1 - 0.875^10 or
  // about 0.737, giving about 0.147. Differences are taken modulo 2^32, so 0xfffffffe to 3 is 5
  // received and 0xfffffffe to 8 is 10 sent.
  const std::vector<Case> cases = {
      {"(10,10) to (18,20): sample 0.2 weighted by 1-0.875^10", {10, 10}, {18, 20}, 0.2 * w10},
      {"nothing lost", {10, 10}, {20, 20}, 0.0},
      {"highest unchanged: no sample", {10, 10}, {11, 10}, 0.0},
      {"more received than sent: no sample", {10, 10}, {25, 20}, 0.0},
      {"jump of 100000 is not a sample", {10, 10}, {10, 100'010}, 0.0},
      {"jump of 99999 is a sample", {10, 10}, {10, 100'009}, 1.0 - std::pow(0.875, 99'999)},
      {"counters wrap", {0xfffffffe, 0xfffffffe}, {3, 8}, 0.5 * w10},
  };
  for (const Case& c : cases) {
    MeshPath p;
    for (auto counts : {c.first, c.second}) {
      const MeshProbe probe = path_next_probe(p, 0, 1'000);
      ASSERT_TRUE(path_take_reply(p, MeshProbeReply{probe, counts.first, counts.second}, 2'000)) << c.name;
    }
    // Compared with a tolerance, as the powers and products may round differently from the code
    // under test.
    EXPECT_NEAR(p.figures.fwd_loss, c.fwd_loss, 1e-12) << c.name;
    // The stored counters move on even when no sample was taken, so the next reply is measured
    // from the newest pair and a strange jump affects one interval only.
    EXPECT_EQ(p.figures.peer_counts, c.second) << c.name;
  }
}

TEST(PathProbes, AnsweringCountsProbesAndTracksHighestAcrossWrap) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> seqs;
    std::uint32_t received;
    std::uint32_t highest;
  };
  // 0x80000005 lies more than half the number range above 0, so a wrap-aware comparison with a
  // zero start would call it older; the first probe therefore sets highest without comparing.
  // Duplicates raise received but not highest, which is one way a peer can report more received
  // than sent.
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3}, 3, 3},
      {"late probe does not lower highest", {1, 3, 2}, 3, 3},
      {"first probe sets highest whatever it is", {0x80000005}, 1, 0x80000005},
      {"wraps to 0", {0xffffffff, 0}, 2, 0},
      {"duplicates still counted", {4, 4}, 2, 4},
  };
  for (const Case& c : cases) {
    MeshPath p;
    MeshProbeReply r;
    for (std::uint32_t s : c.seqs) r = path_answer_probe(p, MeshProbe{2, s, 77});
    EXPECT_EQ(r.received, c.received) << c.name;
    EXPECT_EQ(r.highest, c.highest) << c.name;
    EXPECT_EQ(r.probe, (MeshProbe{2, c.seqs.back(), 77})) << c.name;
    // Answering a peer's probe does not count as hearing from the path; the round-trip tests above
    // show last_heard being set by an accepted reply.
    EXPECT_FALSE(p.figures.last_heard) << c.name;
  }
}

}  // namespace
}  // namespace tr::mesh
