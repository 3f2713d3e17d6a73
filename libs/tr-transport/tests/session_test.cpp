/*
 * Drives the receiving side of a video stream packet by packet and checks its tables, counters and
 * delivered bytes. Helpers play the sender by cutting a frame into fragments and adding parity
 * packets, or by building a single fragment with chosen numbers. rx_push feeds the packets in,
 * rx_take hands out assembled frames, and rx_skip_to gives up frames that will not complete. The
 * tests read and sometimes write the session's public state directly, for instance to stand in for
 * the loop that asks for lost packets. Sequence numbers and frame ids are both extended to 64
 * bits, hence kEra in the expected values.
 */
#include "tr/transport/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "tr/fec/fec.hpp"
#include "tr/proto/fragment.hpp"

namespace tr::transport {
namespace {

using tr::proto::FecParity;
using tr::proto::LtrAck;
using tr::proto::Packet;
using tr::proto::VideoFragment;

constexpr std::size_t kPiece = tr::proto::kVideoPieceSize;
// One turn of a 32-bit counter. A session's first sequence number and first frame id are placed in
// era 1, so a packet with sequence 100 appears in the tables as kEra + 100.
constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

// The same length and seed give the same bytes, so a test can be repeated exactly. Different seeds
// per frame make a mix-up between frames visible.
Bytes pattern(std::size_t length, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(length);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// What the host's video sender emits for one frame: k fragments, then m
// parity packets with the next sequence numbers (none when the coder refuses).
struct SentFrame {
  Bytes bytes;
  std::vector<Packet> packets;
  // The first k entries of packets are fragments and the m after them are parity, so packets[k +
  // j] is parity shard j. Tests pick out losses by these positions.
  std::size_t k = 0;
  std::size_t m = 0;
};

// seq is advanced past all packets of the frame, so calls in a row give one continuous stream. The
// requested m is a wish: if the coder refuses, sent.m stays 0 and the frame goes out without
// parity.
SentFrame send_frame(std::uint32_t frame_id, Bytes bytes, std::size_t m, std::uint32_t& seq, std::uint8_t flags = 0) {
  SentFrame sent;
  tr::proto::FrameMeta meta{.capture_us = 100, .encode_done_us = 200, .frame_id = frame_id, .flags = flags};
  auto fragments = tr::proto::fragment_frame(meta, bytes, kPiece, seq);
  EXPECT_TRUE(fragments.ok());
  sent.packets = std::move(*fragments);
  sent.k = sent.packets.size();
  std::vector<tr::base::ByteView> payloads;
  for (const auto& p : sent.packets) payloads.emplace_back(p.get<VideoFragment>()->payload);
  auto parity = tr::fec::fec_encode(payloads, m, kPiece, bytes.size());
  if (parity.ok()) sent.m = parity->size();
  // The number of parity packets is known only after encoding, so it is written into the fragments
  // afterwards. The receiver needs it there to tell where the frame's sequence numbers end, even
  // if no parity arrives.
  for (auto& p : sent.packets) p.get<VideoFragment>()->parity_count = static_cast<std::uint16_t>(sent.m);
  for (std::size_t j = 0; j < sent.m; ++j) {
    FecParity fp{.frame_id = frame_id,
                 .capture_us = 100,
                 .encode_done_us = 200,
                 .data_count = static_cast<std::uint16_t>(sent.k),
                 .parity_index = static_cast<std::uint16_t>(j),
                 .parity_count = static_cast<std::uint16_t>(sent.m),
                 .flags = flags,
                 .frame_len = static_cast<std::uint32_t>(bytes.size()),
                 .shard = std::move((*parity)[j])};
    sent.packets.push_back(Packet{seq++, fp});
  }
  sent.bytes = std::move(bytes);
  return sent;
}

// Builds one fragment without checking index against count, so that tests can also make invalid
// ones. frame_len assumes that all fragments are as long as this one.
Packet fragment(std::uint32_t seq, std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                std::uint16_t parity_count = 0, Bytes payload = Bytes(4, 0xab)) {
  // The members are initialised in the order written, so payload.size() is read for frame_len
  // before the payload is moved away at the end.
  VideoFragment v{.frame_id = frame_id,
                  .index = index,
                  .count = count,
                  .frame_len = static_cast<std::uint32_t>(payload.size() * count),
                  .parity_count = parity_count,
                  .payload = std::move(payload)};
  return Packet{seq, v};
}

std::vector<std::uint64_t> missing_keys(const ReceiveSession& s) {
  std::vector<std::uint64_t> out;
  for (const auto& [seq, entry] : s.missing) out.push_back(seq);
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = from; v < to; ++v) out.push_back(v);
  return out;
}

// Takes every frame that is ready, in id order, as a receive loop would.
std::vector<DeliveredFrame> take_ready(ReceiveSession& s) {
  // Stops at the first frame that is not complete, even if later ones are, which keeps delivery in
  // id order. The loop ends because a successful rx_take removes the entry from the table.
  std::vector<DeliveredFrame> out;
  while (!s.frames.empty() && s.frames.begin()->second.complete()) {
    EXPECT_TRUE(rx_take(s, s.frames.begin()->first, out));
  }
  return out;
}

TEST(ReceiveSessionMissing, TracksGapsAndLowWater) {
  const std::uint64_t s0 = kEra + 100;
  struct Push {
    std::uint32_t seq;
    std::uint32_t frame;
    std::uint16_t index;
    std::uint16_t count;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::uint64_t> missing;
    std::uint64_t low_water;
  };
  // Gaps are found from the sequence numbers, and a fragment's index tells where its frame began:
  // index 2 at sequence 100 means that 98 and 99 are missing. In the jump from 100 to 5100, 4999
  // numbers are skipped but just 3052 to 5099 are marked, while the low water stays at the first
  // packet. In the fourth case, packet 102 disagrees with its frame's fragment count and still
  // counts for the gaps.
  const std::vector<Case> cases = {
      {"first packet is fragment 2", {{100, 1, 2, 3}}, range(s0 - 2, s0), s0 - 2},
      {"in-order fragments leave nothing missing", {{100, 1, 0, 2}, {101, 1, 1, 2}}, {}, s0},
      {"a skipped sequence is missing", {{100, 1, 0, 3}, {102, 1, 2, 3}}, {s0 + 1}, s0},
      {"an earlier frame lowers the low water and marks the gap",
       {{100, 2, 0, 2}, {102, 2, 2, 3}, {96, 1, 0, 1}},
       {s0 - 3, s0 - 2, s0 - 1, s0 + 1},
       s0 - 4},
      {"a jump of 5000 marks only the last 2048",
       {{100, 1, 0, 1}, {5100, 2, 0, 1}},
       range(s0 + 5000 - 2048, s0 + 5000),
       s0},
      {"an earlier frame far below marks at most 2048",
       {{10000, 2, 0, 1}, {1000, 1, 0, 1}},
       range(kEra + 10000 - 2048, kEra + 10000),
       kEra + 1000},
      {"sequence numbers wrap", {{0xFFFFFFFE, 1, 0, 3}, {0, 1, 2, 3}}, {kEra + 0xFFFFFFFF}, kEra + 0xFFFFFFFE},
  };
  for (const auto& c : cases) {
    ReceiveSession s;
    for (const auto& p : c.pushes) rx_push(s, fragment(p.seq, p.frame, p.index, p.count), 1000);
    EXPECT_EQ(missing_keys(s), c.missing) << c.name;
    EXPECT_EQ(s.low_water, c.low_water) << c.name;
  }
}

TEST(ReceiveSessionMissing, ArrivalOfAskedPacketUpdatesRepairDelay) {
  ReceiveSession s;
  rx_push(s, fragment(10, 1, 0, 3), 1000);
  rx_push(s, fragment(12, 1, 2, 3), 1000);
  const std::uint64_t asked = kEra + 11;
  ASSERT_TRUE(s.missing.count(asked));
  // Stands in for the loop that requests lost packets: it records in both tables that packet 11
  // was asked for once, at time 2000.
  s.missing[asked] = MissingEntry{.asked_us = 2000, .asks = 1};
  s.nack_times[asked] = 2000;

  // Arrives 800 after the request. One packet has to settle everything at once: it leaves both
  // tables, feeds the average that weighs a new sample by one eighth, counts as a repair and
  // completes the frame.
  rx_push(s, fragment(11, 1, 1, 3), 2800);
  EXPECT_FALSE(s.missing.count(asked));
  EXPECT_FALSE(s.nack_times.count(asked));
  EXPECT_EQ(s.repair_delay_us, 100u);  // (800 + 7 * 0) / 8
  EXPECT_EQ(s.counters.rtx_repairs, 1u);
  EXPECT_TRUE(s.frames.begin()->second.complete());
}

TEST(ReceiveSessionMissing, RepairSampleIsAtLeastOne) {
  ReceiveSession s;
  rx_push(s, fragment(10, 1, 0, 2), 1000);
  // Sequence 11 is set in nack_times but is not in missing, so the delay sample depends on
  // nack_times alone.
  s.repair_delay_us = 0;
  s.nack_times[kEra + 11] = 5000;  // asked "after" the arrival: sample clamps to 1
  rx_push(s, fragment(11, 1, 1, 2), 4000);
  EXPECT_EQ(s.repair_delay_us, 0u);  // (1 + 0) / 8
  // A request time of 0 is a valid time and does not mean "not asked": the sample is 8000 - 0, and
  // (8000 + 7 * 0) / 8 = 1000.
  s.nack_times[kEra + 12] = 0;
  rx_push(s, fragment(12, 2, 0, 1), 8000);
  EXPECT_EQ(s.repair_delay_us, 1000u);
}

TEST(ReceiveSessionFrames, IgnoresLateDuplicateAndMismatchedFragments) {
  struct Case {
    const char* name;
    std::vector<Packet> before;  // pushed, then frames taken
    std::vector<Packet> after;
    std::uint64_t ignored;
    std::size_t frames_left;
  };
  // Each case ends with one ignored packet but for a different reason. In the first two the frame
  // is behind the last delivered one or is that frame itself, so no entry may be opened again. In
  // the fifth the frame is assembled but not yet taken, and in the last an index of 3 with a count
  // of 3 is out of range.
  const std::vector<Case> cases = {
      {"fragment of the delivered frame", {fragment(1, 5, 0, 1)}, {fragment(2, 5, 0, 1)}, 1, 0},
      {"fragment of an older frame", {fragment(1, 5, 0, 1)}, {fragment(0, 4, 0, 1)}, 1, 0},
      {"second copy of a fragment", {}, {fragment(1, 5, 0, 2), fragment(1, 5, 0, 2, 0, Bytes(4, 1))}, 1, 1},
      {"fragment count disagrees with the entry", {}, {fragment(1, 5, 0, 3), fragment(2, 5, 1, 2)}, 1, 1},
      {"fragment of an assembled frame", {}, {fragment(1, 5, 0, 1), fragment(1, 5, 0, 1)}, 1, 1},
      {"index beyond its count opens no entry", {}, {fragment(1, 5, 3, 3)}, 1, 0},
  };
  for (const auto& c : cases) {
    ReceiveSession s;
    for (const auto& p : c.before) rx_push(s, p, 1);
    take_ready(s);
    for (const auto& p : c.after) rx_push(s, p, 2);
    EXPECT_EQ(s.counters.ignored, c.ignored) << c.name;
    EXPECT_EQ(s.frames.size(), c.frames_left) << c.name;
    // Ignored packets are included in pkts, which counts arrivals and not useful ones.
    EXPECT_EQ(s.counters.pkts, c.before.size() + c.after.size()) << c.name;
  }
}

TEST(ReceiveSessionFrames, FirstCopyOfAFragmentStays) {
  ReceiveSession s;
  rx_push(s, fragment(1, 5, 0, 2, 0, Bytes{1, 2}), 1);
  // Same sequence and index but other bytes. Replacing the first copy would give 9, 9 at the start
  // of the delivered frame.
  rx_push(s, fragment(1, 5, 0, 2, 0, Bytes{9, 9}), 2);
  rx_push(s, fragment(2, 5, 1, 2, 0, Bytes{3, 4}), 3);
  auto out = take_ready(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, (Bytes{1, 2, 3, 4}));
}

TEST(ReceiveSessionFrames, FragmentsInAnyOrderJoinInIndexOrder) {
  std::uint32_t seq = 50;
  // Three full pieces and 10 bytes make four fragments. Reversed, the short last one arrives
  // first, so the position of a piece cannot be derived from the length of the first arrival.
  SentFrame f = send_frame(7, pattern(3 * kPiece + 10, 1), 0, seq);
  ReceiveSession s;
  std::reverse(f.packets.begin(), f.packets.end());
  for (const auto& p : f.packets) rx_push(s, p, 1);
  auto out = take_ready(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, f.bytes);
  EXPECT_EQ(out[0].frame_id, 7u);
  EXPECT_EQ(out[0].capture_us, 100u);
  EXPECT_EQ(out[0].encode_done_us, 200u);
  EXPECT_EQ(s.counters.fec_rec, 0u);
}

// Loss patterns through the session: frames with at least k of their k + m
// packets are rebuilt byte-exact by forward error correction.
TEST(ReceiveSessionFec, RepairsLostPackets) {
  struct Case {
    const char* name;
    std::size_t frame_length;
    std::size_t m;
    std::set<std::size_t> lost;  // packet positions: fragments 0..k-1, then parity
    bool delivered;
    std::uint64_t fec_rec;
  };
  // 5000 bytes make five fragments, so positions 5 and 6 are parity. An empty frame still has one
  // fragment and can be rebuilt as zero bytes. With k = 3 and m = 1, any three of the four packets
  // are enough and two are not. If all fragments arrive, the decoder is not used and fec_rec stays
  // 0.
  const Case cases[] = {
      {"5000 bytes, fragment 4 and one parity lost", 5000, 2, {4, 5}, true, 1},
      {"999 bytes rebuilt from its parity", 999, 1, {0}, true, 1},
      {"empty frame rebuilt from its parity", 0, 1, {0}, true, 1},
      {"k = 3, m = 1: fragments 0 and 2 plus parity", 3 * kPiece, 1, {1}, true, 1},
      {"k = 3, m = 1: fragments 0 and 1 alone wait", 3 * kPiece, 1, {2, 3}, false, 0},
      {"k = 3, m = 1: fragment 0 plus parity waits", 3 * kPiece, 1, {1, 2}, false, 0},
      {"all fragments arrive: no decoder", 5000, 2, {5, 6}, true, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t seq = 1000;
    SentFrame f = send_frame(3, pattern(c.frame_length, 5), c.m, seq);
    // If the coder had refused, there would be no parity and the positions in lost would mean
    // something else.
    ASSERT_EQ(f.m, c.m) << c.name;
    ReceiveSession s;
    for (std::size_t i = 0; i < f.packets.size(); ++i) {
      if (!c.lost.count(i)) rx_push(s, f.packets[i], 10);
    }
    auto out = take_ready(s);
    EXPECT_EQ(s.counters.fec_rec, c.fec_rec) << c.name;
    ASSERT_EQ(out.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(out[0].bytes, f.bytes) << c.name;
      // Shards are padded to a common length, so the rebuilt frame has to be cut to its frame_len:
      // 999 bytes, not a whole piece.
      EXPECT_EQ(out[0].bytes.size(), c.frame_length) << c.name;
    }
  }
}

TEST(ReceiveSessionFec, MismatchedParityIsDroppedUncounted) {
  std::uint32_t seq = 1;
  SentFrame f = send_frame(3, pattern(3 * kPiece, 6), 2, seq);
  struct Case {
    const char* name;
    std::uint16_t data_count;
    std::uint16_t parity_count;
  };
  const Case cases[] = {
      {"data count disagrees", 4, 2},
      {"parity count disagrees", 3, 3},
  };
  for (const auto& c : cases) {
    ReceiveSession s;
    rx_push(s, f.packets[0], 1);
    rx_push(s, f.packets[1], 1);
    // Position 3 is the first parity packet, as k is 3. Two fragments are already there, so
    // accepting this shard would give three packets and start a recovery; an entry that stays
    // incomplete shows that it was dropped.
    Packet bad = f.packets[3];
    bad.get<FecParity>()->data_count = c.data_count;
    bad.get<FecParity>()->parity_count = c.parity_count;
    rx_push(s, bad, 2);
    const FrameEntry& entry = s.frames.begin()->second;
    EXPECT_TRUE(entry.shards.empty()) << c.name;
    EXPECT_FALSE(entry.complete()) << c.name;
    // Unlike a mismatched fragment, a mismatched parity packet does not add to ignored.
    EXPECT_EQ(s.counters.ignored, 0u) << c.name;
  }
}

TEST(ReceiveSessionFec, ParityOpensTheEntryAndLaterCopyReplaces) {
  std::uint32_t seq = 1;
  SentFrame f = send_frame(3, pattern(3 * kPiece, 7), 2, seq);
  Packet garbage = f.packets[3];
  std::fill(garbage.get<FecParity>()->shard.begin(), garbage.get<FecParity>()->shard.end(), 0x5a);

  ReceiveSession s;
  rx_push(s, garbage, 1);  // opens the entry before any fragment
  ASSERT_EQ(s.frames.size(), 1u);
  // The parity packet itself has sequence 4. The frame's start is worked back from it: 4 minus 3
  // data packets minus parity index 0 gives 1. The missing fragments can so be located before one
  // of them has arrived.
  EXPECT_EQ(s.frames.begin()->second.first_sequence, kEra + 1);
  // For parity the later copy wins, the opposite of the rule for fragments. Were the garbage kept,
  // the recovery after the next two fragments would produce wrong bytes.
  rx_push(s, f.packets[3], 2);  // same parity index: replaces the garbage
  EXPECT_EQ(s.frames.begin()->second.shards.size(), 1u);
  rx_push(s, f.packets[0], 3);
  rx_push(s, f.packets[2], 4);
  auto out = take_ready(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, f.bytes);
  EXPECT_EQ(s.counters.fec_rec, 1u);
}

TEST(ReceiveSessionFec, RetransmissionCompletesWithoutDecoderAndClearsMissing) {
  std::uint32_t seq = 10;
  SentFrame g = send_frame(4, pattern(3 * kPiece, 9), 2, seq);  // sequences 10..14
  ReceiveSession r;
  rx_push(r, g.packets[0], 1);
  rx_push(r, g.packets[2], 2);
  // Sequences 10 to 12 are the fragments, 13 and 14 the parity. The entries are set by hand as if
  // the loop had noted them all as lost and had asked for 11.
  r.missing[kEra + 11] = MissingEntry{.asked_us = 5, .asks = 1};
  r.missing[kEra + 13] = MissingEntry{};  // parity sequences the loop noted
  r.missing[kEra + 14] = MissingEntry{};
  r.nack_times[kEra + 11] = 5;
  rx_push(r, g.packets[1], 50);  // the retransmitted fragment
  auto out = take_ready(r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, g.bytes);
  EXPECT_EQ(r.counters.fec_rec, 0u);
  EXPECT_EQ(r.counters.rtx_repairs, 1u);
  // The parity packets did not arrive, but a complete frame has no use for them. Their entries
  // have to go too, or the loop would keep asking for packets nobody needs.
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(r.nack_times.empty());
}

TEST(ReceiveSessionFec, FailedRecoveryRetriesAndFragmentStillCompletes) {
  std::uint32_t seq = 1;
  SentFrame f = send_frame(3, pattern(3 * kPiece, 10), 1, seq);
  Packet short_parity = f.packets[3];
  short_parity.get<FecParity>()->shard.resize(kPiece - 1);  // odd: the coder refuses
  ReceiveSession s;
  rx_push(s, f.packets[0], 1);
  rx_push(s, f.packets[2], 2);
  // With two fragments and this shard there are three packets for k = 3, so a recovery is tried
  // and the coder refuses it. The entry has to survive the failure, marked but still open to
  // further packets.
  rx_push(s, short_parity, 3);
  const std::uint64_t id = s.frames.begin()->first;
  EXPECT_TRUE(s.frames.at(id).recovery_failed);
  EXPECT_FALSE(s.frames.at(id).complete());

  // Replaces the short shard under the same parity index. A failed attempt must not block later
  // ones, and the mark is cleared when one succeeds.
  rx_push(s, f.packets[3], 4);  // a good copy of the shard: a new attempt succeeds
  EXPECT_TRUE(s.frames.at(id).complete());
  EXPECT_FALSE(s.frames.at(id).recovery_failed);
  auto out = take_ready(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, f.bytes);
}

TEST(ReceiveSessionTake, RefusesFramesNotAssembled) {
  ReceiveSession s;
  rx_push(s, fragment(1, 5, 0, 2), 1);
  std::vector<DeliveredFrame> out;
  const std::uint64_t id = s.frames.begin()->first;
  EXPECT_FALSE(rx_take(s, id, out));
  // An id that is not in the table is refused in the same way as an incomplete frame, with no
  // change to the session.
  EXPECT_FALSE(rx_take(s, id + 1, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.frames.size(), 1u);
  EXPECT_FALSE(s.last_delivered.has_value());
  EXPECT_EQ(s.counters.delivered, 0u);
}

TEST(ReceiveSessionTake, SetsHorizonPastTheFramesParity) {
  std::uint32_t seq = 20;
  SentFrame f = send_frame(1, pattern(2 * kPiece, 11), 2, seq);  // 20..23
  ReceiveSession s;
  for (const auto& p : f.packets) rx_push(s, p, 1);
  auto out = take_ready(s);
  ASSERT_EQ(out.size(), 1u);
  // The frame starts at 20 and has 2 fragments and 2 parity packets, so the first sequence after
  // it is 24. Stopping at 22, after the fragments, would leave the frame's parity numbers looking
  // like they were still of interest.
  EXPECT_EQ(s.horizon, kEra + 24);
  EXPECT_EQ(s.last_delivered, kEra + 1);
  EXPECT_EQ(s.counters.delivered, 1u);
}

TEST(ReceiveSessionTake, AcknowledgesLongTermReferences) {
  struct Case {
    const char* name;
    bool ltr_ack;
    std::vector<std::uint8_t> frame_flags;
    std::vector<std::uint32_t> acked_ids;
  };
  const std::uint8_t ltr = tr::proto::kFrameFlagLtr;
  // Each marked frame queues its own acknowledgement and then repeats that of the marked frame
  // before it, so the loss of one packet does not lose the acknowledgement. Three in a row give 1,
  // then 2 and 1, then 3 and 2. Plain frames in between do not change what is repeated.
  const Case cases[] = {
      {"two in a row repeat the first", true, {ltr, ltr}, {1, 2, 1}},
      {"a plain frame between keeps the repeat", true, {ltr, 0, ltr}, {1, 3, 1}},
      {"three in a row repeat the previous", true, {ltr, ltr, ltr}, {1, 2, 1, 3, 2}},
      {"plain frames queue nothing", true, {0, 0}, {}},
      {"acknowledgement off", false, {ltr, ltr}, {}},
  };
  for (const auto& c : cases) {
    ReceiveSession s(receive_settings(0, c.ltr_ack));
    std::uint32_t seq = 1;
    for (std::size_t i = 0; i < c.frame_flags.size(); ++i) {
      SentFrame f = send_frame(static_cast<std::uint32_t>(i + 1), pattern(10, 1), 0, seq, c.frame_flags[i]);
      for (const auto& p : f.packets) rx_push(s, p, 1);
      take_ready(s);
    }
    std::vector<std::uint32_t> acked;
    std::vector<std::uint32_t> sequences;
    for (const auto& p : s.outgoing) {
      ASSERT_NE(p.get<LtrAck>(), nullptr) << c.name;
      acked.push_back(p.get<LtrAck>()->frame_id);
      sequences.push_back(p.sequence);
    }
    EXPECT_EQ(acked, c.acked_ids) << c.name;
    // The session numbers its outgoing packets itself, from 0 and without gaps, independent of the
    // sequences it receives.
    for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i) << c.name;
    const auto ltr_frames = static_cast<std::uint64_t>(std::count(c.frame_flags.begin(), c.frame_flags.end(), ltr));
    // Counts acknowledged frames, not packets: two marked frames queue three packets but add 2
    // here.
    EXPECT_EQ(s.counters.ltr_acks, c.ltr_ack ? ltr_frames : 0u) << c.name;
  }
}

TEST(ReceiveSessionSkip, GivesUpEarlierFrames) {
  ReceiveSession s;
  std::uint32_t seq = 1;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    for (const auto& p : send_frame(id, pattern(5, id), 0, seq).packets) rx_push(s, p, 1);
  }
  take_ready(s);
  ASSERT_EQ(s.last_delivered, kEra + 6);
  // Frames 8 and 9 incomplete, frame 10 partly there.
  rx_push(s, fragment(seq, 8, 0, 2), 2);
  // seq is 7 after the six one-packet frames, so frame 8 starts at 7, frame 9 at 9 and frame 10 at
  // 11. No packet of frame 7 is pushed at all.
  rx_push(s, fragment(seq + 2, 9, 0, 2), 2);
  rx_push(s, fragment(seq + 4, 10, 0, 2), 2);
  rx_skip_to(s, kEra + 10);
  // Counted by id and not by table entry: after frame 6, the skip to 10 gives up 7, 8 and 9,
  // although 7 had no entry.
  EXPECT_EQ(s.counters.skipped, 3u);
  EXPECT_EQ(s.last_delivered, kEra + 9);
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames.begin()->first, kEra + 10);
  // The horizon moves to the first sequence of the frame skipped to, 7 + 4 = 11, so the packets of
  // frame 10 itself are still wanted.
  EXPECT_EQ(s.horizon, kEra + seq + 4);

  rx_push(s, fragment(seq + 5, 10, 1, 2), 3);
  auto out = take_ready(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, kEra + 10);
}

TEST(ReceiveSessionSkip, NeverReopensDeliveredFrames) {
  ReceiveSession s;
  std::uint32_t seq = 1;
  for (std::uint32_t id = 1; id <= 5; ++id) {
    for (const auto& p : send_frame(id, pattern(5, id), 0, seq).packets) rx_push(s, p, 1);
  }
  take_ready(s);
  // The target lies behind the last delivered frame, so the call must change nothing. Setting
  // last_delivered back to 2 would let the late copy below open frame 4 again and deliver it
  // twice.
  rx_skip_to(s, kEra + 3);
  EXPECT_EQ(s.last_delivered, kEra + 5);
  EXPECT_EQ(s.counters.skipped, 0u);
  rx_push(s, fragment(3, 4, 0, 1), 2);  // a late copy of frame 4
  EXPECT_TRUE(s.frames.empty());
  EXPECT_EQ(s.counters.ignored, 1u);
}

TEST(ReceiveSessionTake, FramesFromListsTheTableInIdOrder) {
  ReceiveSession s;
  rx_push(s, fragment(30, 12, 0, 1), 1);  // frame 12 complete
  rx_push(s, fragment(20, 11, 0, 2), 1);  // frame 11 waiting
  rx_push(s, fragment(40, 13, 0, 2), 1);  // frame 13 waiting
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : rx_frames_from(s, kEra + 12)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{kEra + 12, kEra + 13}));
  // What a receive loop does: the next assembled frame after the last one.
  std::optional<std::uint64_t> next;
  // Listing from 0 covers the whole table. Frame 11 is still waiting, so the search passes over it
  // and finds 12, unlike take_ready, which would stop at 11.
  for (const auto& [id, entry] : rx_frames_from(s, 0)) {
    if (entry.complete()) {
      next = id;
      break;
    }
  }
  EXPECT_EQ(next, kEra + 12);
  EXPECT_TRUE(rx_frames_from(s, kEra + 14).empty());
}

TEST(ReceiveSettingsTest, BaseDelayFloorAndEarlyKeyframeSwitch) {
  // The variable may be set in the environment the tests run in, so it is cleared before the
  // default is checked. It is cleared again at the end so that later tests in this process do not
  // inherit it.
  unsetenv("TR_EARLY_KFR");
  // Delays below 10'000 are raised to that value and larger ones are kept: 5'000 becomes 10'000,
  // 25'000 stays.
  EXPECT_EQ(receive_settings(5'000, false).base_delay_us, 10'000u);
  EXPECT_EQ(receive_settings(25'000, false).base_delay_us, 25'000u);
  EXPECT_FALSE(receive_settings(0, false).early_keyframe_requests);
  setenv("TR_EARLY_KFR", "1", 1);
  EXPECT_TRUE(receive_settings(0, false).early_keyframe_requests);
  unsetenv("TR_EARLY_KFR");
}

// Random frames through random loss, reordering within a frame and
// duplicates, with sequence numbers and frame ids crossing the 32-bit wrap.
// Every frame that keeps k of its k + m packets is delivered byte-exact; no
// frame is ever delivered wrong or twice.
TEST(ReceiveSessionRandom, DeliversEveryRecoverableFrameExactly) {
  for (std::uint32_t seed : {1u, 7u, 2024u}) {
    std::mt19937 rng(seed);
    ReceiveSession s;
    // The sequence wraps after 256 packets and the frame id after 16 frames, both well within the
    // 150 frames, and at different moments.
    std::uint32_t seq = 0xFFFFFF00u;
    std::uint32_t frame_id = 0xFFFFFFF0u;
    std::uint64_t recoverable = 0;
    std::uint64_t delivered_count = 0;
    for (int n = 0; n < 150; ++n, ++frame_id) {
      // Anything from an empty frame to 30 pieces. The exact draws can differ between standard
      // libraries, so the test derives what to expect from the packets that actually arrive.
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 30 * kPiece)(rng);
      const std::size_t m = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
      SentFrame f = send_frame(frame_id, pattern(length, rng()), m, seq);
      std::vector<Packet> arriving;
      for (const auto& p : f.packets) {
        if (rng() % 5 == 0) continue;
        arriving.push_back(p);
      }
      // Taken before the duplicate is added below: a second copy brings no new information and
      // must not count towards k.
      const bool can_rebuild = arriving.size() >= f.k;
      std::shuffle(arriving.begin(), arriving.end(), rng);
      // The copy is added after the shuffle and so arrives last, often when the frame has already
      // been assembled.
      if (!arriving.empty() && rng() % 3 == 0) arriving.push_back(arriving[rng() % arriving.size()]);
      for (const auto& p : arriving) rx_push(s, p, static_cast<std::uint64_t>(n) * 1000);

      std::vector<DeliveredFrame> out = take_ready(s);
      // Give up whatever cannot complete before moving on.
      while (!s.frames.empty() && !s.frames.begin()->second.complete()) {
        // Skipping to the next id removes the incomplete frame. Without this, it would stay at the
        // front of the table and hold back the frames after it. If all packets of a frame were
        // lost, there is no entry and nothing to skip.
        rx_skip_to(s, s.frames.begin()->first + 1);
        auto more = take_ready(s);
        out.insert(out.end(), more.begin(), more.end());
      }
      ASSERT_LE(out.size(), 1u) << "seed " << seed << " frame " << n;
      ASSERT_EQ(out.size(), can_rebuild ? 1u : 0u) << "seed " << seed << " frame " << n;
      if (can_rebuild) {
        ++recoverable;
        ASSERT_EQ(out[0].frame_id, frame_id) << "seed " << seed << " frame " << n;
        ASSERT_EQ(out[0].bytes, f.bytes) << "seed " << seed << " frame " << n;
        ++delivered_count;
      }
    }
    EXPECT_EQ(s.counters.delivered, delivered_count);
    // Makes sure that the run tested something: with no recoverable frame, the checks above would
    // pass without a single delivery.
    EXPECT_GT(recoverable, 0u);
  }
}

}  // namespace
}  // namespace tr::transport
