/*
 * Checks how many repair packets a video frame gets for a given loss, and that those packets can
 * rebuild lost fragments. The first tests pin the chosen count and the failure probability against
 * fixed figures. The later ones cut a patterned frame into fragments, build repair packets from
 * them, drop fragments and compare what the coder recovers with the originals.
 */
#include "tr/media/fec_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tr/fec/fec.hpp"
#include "tr/proto/fragment.hpp"

namespace tr::media {
namespace {

// The four masks share no bits, so they can be combined with a bitwise or. The keyframe mask
// itself covers two bits.
constexpr std::uint8_t kKeyframe = 0x03;
constexpr std::uint8_t kRecording = 0x04;
constexpr std::uint8_t kLtrToken = 0x08;
constexpr std::uint8_t kLtrRefresh = 0x10;

TEST(RepairCountTest, ChoosesTheSmallestCountMeetingTheTarget) {
  struct Case {
    std::string name;
    std::size_t n;
    std::uint8_t flags;
    LossFigures figures;
    std::size_t expected;
  };
  // The figures are loss share, mean length of a loss run and round trip. For 10 fragments at 2 %
  // independent loss, one repair packet leaves about a 2 % chance of failure, two about 0.15 % and
  // three about 0.01 %. Two are enough for a short round trip, and the tighter target above 60'000
  // takes three. Without loss, 5 % of 40 fragments is 2, and 5 % of 16 is 0.8, rounded up to 1.
  const std::vector<Case> cases = {
      {"small frame, light loss, short round trip", 10, 0, {0.02, 1.0, 20'000}, 2},
      {"long round trip tightens the target", 10, 0, {0.02, 1.0, 70'000}, 3},
      {"round trip at the threshold keeps the small target", 10, 0, {0.02, 1.0, 60'000}, 2},
      {"keyframe without loss gets the important minimum", 10, kKeyframe, {0, 1.0, 0}, 2},
      {"reference refresh counts as important", 10, kLtrRefresh, {0, 1.0, 0}, 2},
      {"recording and token bits are not important", 10, kRecording | kLtrToken, {0, 1.0, 0}, 0},
      {"small frame without loss gets nothing", 10, 0, {0, 1.0, 0}, 0},
      {"large frame without loss gets five percent", 40, 0, {0, 1.0, 0}, 2},
      {"sixteen fragments count as large", 16, 0, {0, 1.0, 0}, 1},
      {"heavy loss is held to the cap", 5, 0, {0.2, 1.0, 0}, 5},
      {"heavy loss lifts the cap above the low-loss one", 2, 0, {0.3, 1.0, 0}, 5},
      {"negligible loss counts as none", 10, 0, {0.000001, 1.0, 0}, 0},
      {"no data fragments need no repair", 0, kKeyframe, {0.5, 1.0, 0}, 0},
      {"one fragment under light loss", 1, 0, {0.02, 1.0, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_repair_count(c.n, c.flags, c.figures), c.expected) << c.name;
  }
}

// Both calls lose 5 % of the packets; only the mean run grows from 1 to 3, so any difference in
// the count comes from the burst model.
TEST(RepairCountTest, BurstyLossNeedsMoreRepairThanIndependentLoss) {
  const std::size_t independent = choose_repair_count(20, 0, {0.05, 1.0, 0});
  const std::size_t bursty = choose_repair_count(20, 0, {0.05, 3.0, 0});
  EXPECT_GT(bursty, independent);
  // Never above the cap: max(1, ceil(0.6 * 20)) = 12.
  EXPECT_LE(bursty, 12u);
}

// A frame fails when more than k of its n + k shards are lost. With one fragment and one repair
// packet both must go, 0.1 * 0.1 = 0.01. In the burst case, no loss event has probability 0.81 and
// a single event that ends after one shard 2 * 0.1 * 0.9 * 0.5 = 0.09, which leaves 0.10 for
// failure.
TEST(FailureProbabilityTest, MatchesTheLossModels) {
  struct Case {
    std::string name;
    std::size_t n, k;
    double q, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {"no repair, independent: any loss fails", 1, 0, 0.1, 1.0, 0.1},
      {"one of two may go", 1, 1, 0.1, 1.0, 0.01},
      {"no loss never fails", 10, 2, 0.0, 1.0, 0.0},
      {"certain loss always fails", 4, 2, 1.0, 1.0, 1.0},
      {"burst model with no repair equals any event", 1, 0, 0.1, 2.0, 0.1},
      // Two shards, repair 1: one event whose run stops at once (1/b) fits.
      {"burst model: one event must end after one shard", 1, 1, 0.1, 2.0, 1.0 - (0.81 + 2 * 0.1 * 0.9 * 0.5)},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(fec_failure_probability(c.n, c.k, c.q, c.b), c.expected, 1e-12) << c.name;
  }
}

TEST(FailureProbabilityTest, FallsAsRepairGrows) {
  for (double b : {1.0, 2.5}) {
    // Starts at the highest value a probability can have, so the first step passes for any valid
    // result. Equal neighbours are allowed.
    double previous = 1.0;
    for (std::size_t k = 0; k <= 12; ++k) {
      const double p = fec_failure_probability(20, k, 0.03, b);
      EXPECT_LE(p, previous) << "b=" << b << " k=" << k;
      EXPECT_GE(p, 0.0);
      previous = p;
    }
  }
}

TEST(RepairBuildTest, ShardSizeFollowsTheFrameLength) {
  struct Case {
    std::uint64_t frame_length;
    std::size_t expected;
  };
  // The size is the frame length rounded up to an even number, at least 2 and at most one piece of
  // 1140 bytes: 101 gives 102, 0 gives 2 and 5000 gives 1140.
  const std::vector<Case> cases = {{100, 100}, {101, 102}, {1, 2}, {5000, 1140}, {1140, 1140}, {0, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(fec::shard_size(proto::kVideoPieceSize, c.frame_length), c.expected) << c.frame_length;
}

std::vector<proto::Packet> fragments_of(std::size_t length, std::uint8_t flags) {
  base::Bytes frame(length);
  // The pattern repeats every 256 bytes and a piece is 1140 bytes long, so the pieces of a short
  // frame start at different points of it and a mixed-up fragment shows in the comparison.
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
  proto::FrameMeta meta{111, 222, 9, flags, proto::kCodecIdH264};
  std::uint32_t seq = 50;
  auto fragments = proto::fragment_frame(meta, frame, proto::kVideoPieceSize, seq);
  EXPECT_TRUE(fragments.ok());
  return std::move(fragments).value();
}

TEST(RepairBuildTest, RepairPacketsCarryTheFrameAndRebuildLostFragments) {
  // 3000 bytes make pieces of 1140, 1140 and 720.
  const auto fragments = fragments_of(3000, kKeyframe);
  ASSERT_EQ(fragments.size(), 3u);
  const auto repair = build_repair_packets(fragments, 2, proto::kVideoPieceSize);
  ASSERT_EQ(repair.size(), 2u);
  for (std::size_t j = 0; j < repair.size(); ++j) {
    const auto* p = repair[j].get<proto::FecParity>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->frame_id, 9u);
    EXPECT_EQ(p->capture_us, 111u);
    EXPECT_EQ(p->encode_done_us, 222u);
    EXPECT_EQ(p->data_count, 3);
    EXPECT_EQ(p->parity_index, j);
    EXPECT_EQ(p->parity_count, 2);
    EXPECT_EQ(p->flags, kKeyframe);
    EXPECT_EQ(p->frame_len, 3000u);
    EXPECT_EQ(p->shard.size(), 1140u);
  }

  // Lose two of the three fragments; the repair shards bring them back.
  std::vector<std::optional<base::Bytes>> have(3);
  // Only the middle fragment survives. Two losses against two repair shards is the most this frame
  // can take, so both shards are needed. The frame length passed to the recovery tells it that the
  // last fragment ends after 720 bytes, not at the full shard size.
  have[1] = fragments[1].get<proto::VideoFragment>()->payload;
  std::map<std::uint16_t, base::Bytes> shards;
  for (const auto& r : repair) shards[r.get<proto::FecParity>()->parity_index] = r.get<proto::FecParity>()->shard;
  auto rebuilt = fec::fec_recover(have, shards, 2, 3000);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
  for (const auto& f : *rebuilt) EXPECT_EQ(f.payload, fragments[f.index].get<proto::VideoFragment>()->payload);
}

// 250 fragments and 10 repair packets would make 260 shards, which the coder does not take. The
// result is then an empty list rather than an error, the same as when no repair is asked for, so a
// caller can send the frame without protection.
TEST(RepairBuildTest, ShapesTheCoderRefusesGoWithoutRepair) {
  const auto fragments = fragments_of(250 * proto::kVideoPieceSize, 0);
  EXPECT_TRUE(build_repair_packets(fragments, 10, proto::kVideoPieceSize).empty());
  EXPECT_TRUE(build_repair_packets(fragments_of(500, 0), 0, proto::kVideoPieceSize).empty());
}

}  // namespace
}  // namespace tr::media
