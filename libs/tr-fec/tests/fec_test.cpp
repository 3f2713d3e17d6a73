/*
 * Checks shard sizing, parity encoding and recovery through the public functions, with the default
 * coder underneath. The usual path builds a repeatable pseudo-random frame, cuts it into
 * fragments, encodes parity, drops some packets and compares what recovery returns with the
 * original fragments. Other tests feed bad geometry or inconsistent packets and expect a
 * particular error kind. Many of the tests loop over a table whose case name is printed on
 * failure.
 */
#include "tr/fec/fec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tr::fec {
namespace {

// Even, so S equals the piece size for frames of at least one piece. An odd value would make
// fec_encode refuse such frames.
constexpr std::size_t kPiece = 1140;

// The same length and seed give the same bytes, so a failing case can be repeated.
Bytes pattern(std::size_t length, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(length);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The frame cut into pieces the way the fragmenter cuts it.
std::vector<Bytes> cut(const Bytes& frame, std::size_t piece) {
  std::vector<Bytes> out;
  // A 5000-byte frame at 1140 gives four full pieces and one of 440 bytes.
  for (std::size_t at = 0; at < frame.size(); at += piece) {
    out.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                     frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + piece)));
  }
  // An empty frame still counts as one empty fragment, so k is 1. The coder refuses k = 0.
  if (out.empty()) out.emplace_back();
  return out;
}

std::vector<ByteView> views(const std::vector<Bytes>& fragments) { return {fragments.begin(), fragments.end()}; }

TEST(ShardSize, FollowsPieceAndFrameLength) {
  struct Case {
    const char* name;
    std::size_t piece;
    std::uint64_t frame_length;
    std::size_t expected;
  };
  // The rows cover both sides of the minimum, the rounding to even and the floor of 2. In the last
  // row piece size 0 becomes 1, which then rounds up to 2.
  const Case cases[] = {
      {"frame longer than piece uses the piece", 1140, 5000, 1140},
      {"frame exactly one piece", 1140, 1140, 1140},
      {"short odd frame rounds up to even", 1140, 999, 1000},
      {"empty frame is two bytes", 1140, 0, 2},
      {"one byte frame is two bytes", 1140, 1, 2},
      {"odd piece rounds up", 1141, 5000, 1142},
      {"piece size zero cuts at one byte", 0, 10, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shard_size(c.piece, c.frame_length), c.expected) << c.name;
  }
}

// Every loss pattern with at least k packets left must rebuild the exact
// fragments, including a short last fragment at its true length.
TEST(FecRoundTrip, RebuildsLostFragmentsExactly) {
  struct Case {
    const char* name;
    std::size_t frame_length;
    std::size_t m;
    std::set<std::size_t> lost_fragments;
    std::set<std::size_t> lost_parity;
  };
  // Each row leaves at least k packets. The 2 * kPiece + 7 row has three fragments, the last of 7
  // bytes, and is rebuilt from three parity shards alone. The row holding just parity 2 makes the
  // decoder use a generator row other than the first.
  const Case cases[] = {
      {"short last fragment comes back at 440 bytes", 5000, 2, {4}, {1}},
      {"two lost fragments from two parity shards", 5000, 2, {0, 3}, {}},
      {"short frame of 999 bytes from its parity", 999, 1, {0}, {}},
      {"empty frame from its parity", 0, 1, {0}, {}},
      {"middle fragment of three", 3 * kPiece, 1, {1}, {}},
      {"only a higher parity shard is held", 3 * kPiece, 3, {2}, {0, 1}},
      {"every fragment lost, all parity held", 2 * kPiece + 7, 3, {0, 1, 2}, {}},
      {"nothing lost", 2 * kPiece, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = pattern(c.frame_length, 7);
    const std::vector<Bytes> fragments = cut(frame, kPiece);
    const auto views_of = views(fragments);
    auto parity = fec_encode(views_of, c.m, kPiece, c.frame_length);
    ASSERT_TRUE(parity.ok()) << parity.error().message();
    ASSERT_EQ(parity->size(), c.m);

    std::vector<std::optional<Bytes>> received(fragments.begin(), fragments.end());
    for (std::size_t i : c.lost_fragments) received[i].reset();
    std::map<std::uint16_t, Bytes> shards;
    for (std::size_t j = 0; j < c.m; ++j) {
      // A shard keeps its original parity index as key, because the decoder picks the generator
      // row by it. Renumbering the survivors would restore wrong bytes.
      if (!c.lost_parity.count(j)) shards[static_cast<std::uint16_t>(j)] = (*parity)[j];
    }
    auto recovered = fec_recover(received, shards, c.m, c.frame_length);
    ASSERT_TRUE(recovered.ok()) << recovered.error().message();
    // Recovery returns the missing fragments alone, so the row with nothing lost expects an empty
    // success.
    ASSERT_EQ(recovered->size(), c.lost_fragments.size());
    for (const auto& r : *recovered) {
      EXPECT_TRUE(c.lost_fragments.count(r.index));
      // Comparing whole buffers checks the length as well as the bytes.
      EXPECT_EQ(r.payload, fragments[r.index]) << "fragment " << r.index;
    }
  }
}

TEST(FecRoundTrip, ShortLastFragmentKeepsItsLength) {
  const Bytes frame = pattern(5000, 1);
  const auto fragments = cut(frame, kPiece);
  auto parity = fec_encode(views(fragments), 2, kPiece, frame.size());
  ASSERT_TRUE(parity.ok());
  std::vector<std::optional<Bytes>> received(fragments.begin(), fragments.end());
  // Index 4 is the last fragment: 5000 - 4 * 1140 = 440 bytes.
  received[4].reset();
  auto recovered = fec_recover(received, {{0, (*parity)[0]}}, 2, frame.size());
  ASSERT_TRUE(recovered.ok());
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].payload.size(), 440u);
}

TEST(FecEncode, NoParityWhenNoneAskedOrCoderRefuses) {
  // 250 fragments plus the 6 parity shards asked for below make 256, one above the limit of 255.
  const Bytes big = pattern(250 * kPiece, 3);
  const auto big_fragments = cut(big, kPiece);
  // Cut at 1141 this gives three full pieces and one of 5 bytes. S rounds up to 1142, so the first
  // fragment is already one byte short of a shard.
  const Bytes small = pattern(3 * 1141 + 5, 4);
  const auto odd_fragments = cut(small, 1141);
  // Passed below with a frame length of kPiece, so S is 1140 and this 1141-byte fragment does not
  // fit.
  Bytes oversized(kPiece + 1, 1);

  struct Case {
    const char* name;
    std::vector<ByteView> fragments;
    std::size_t m;
    std::size_t piece;
    std::uint64_t frame_length;
    std::optional<FecError::Kind> error;  // none: an empty shard list
  };
  const std::vector<Case> cases = {
      {"zero parity asked", views(cut(small, kPiece)), 0, kPiece, small.size(), std::nullopt},
      {"beyond the coder's shard limit", views(big_fragments), 6, kPiece, big.size(),
       FecError::Kind::UnsupportedShardCount},
      {"no fragments", {}, 1, kPiece, 0, FecError::Kind::UnsupportedShardCount},
      {"odd piece would restore fragments at the wrong length", views(odd_fragments), 1, 1141, small.size(),
       FecError::Kind::InvalidShardSize},
      {"fragment longer than the shard", {ByteView(oversized)}, 1, kPiece, kPiece, FecError::Kind::FragmentTooLong},
  };
  for (const auto& c : cases) {
    auto r = fec_encode(c.fragments, c.m, c.piece, c.frame_length);
    // A refusal must carry the expected kind, while a request for zero parity must succeed with an
    // empty list.
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_TRUE(r->empty()) << c.name;
    }
  }
}

TEST(FecEncode, LargestFrameWithinTheLimitGetsParity) {
  const Bytes frame = pattern(250 * kPiece, 5);
  const auto fragments = cut(frame, kPiece);
  // 250 + 5 = 255 shards, exactly the limit.
  auto parity = fec_encode(views(fragments), 5, kPiece, frame.size());
  ASSERT_TRUE(parity.ok()) << parity.error().message();
  std::vector<std::optional<Bytes>> received(fragments.begin(), fragments.end());
  // Drops the first, an inner and the last fragment. The 247 left plus three parity shards make
  // exactly k = 250.
  for (std::size_t i : {0, 100, 249}) received[i].reset();
  // Parity 0 and 2 are left out, so the decoder has to work with gaps in the parity indices.
  std::map<std::uint16_t, Bytes> shards{{1, (*parity)[1]}, {3, (*parity)[3]}, {4, (*parity)[4]}};
  auto recovered = fec_recover(received, shards, 5, frame.size());
  ASSERT_TRUE(recovered.ok()) << recovered.error().message();
  for (const auto& r : *recovered) EXPECT_EQ(r.payload, fragments[r.index]);
}

TEST(FecRecover, RefusesInconsistentInput) {
  const Bytes frame = pattern(3 * kPiece, 9);
  const auto fragments = cut(frame, kPiece);
  auto parity = fec_encode(views(fragments), 2, kPiece, frame.size());
  ASSERT_TRUE(parity.ok());
  const Bytes& p0 = (*parity)[0];
  const Bytes& p1 = (*parity)[1];

  std::vector<std::optional<Bytes>> lost_one(fragments.begin(), fragments.end());
  lost_one[1].reset();
  std::vector<std::optional<Bytes>> lost_two = lost_one;
  lost_two[2].reset();
  std::vector<std::optional<Bytes>> long_fragment = lost_one;
  long_fragment[0] = Bytes(kPiece + 2, 0);
  // Two bytes shorter keeps the size even at 1138, so the row tests the mismatch with shard 0 and
  // not the parity of the size.
  Bytes short_shard(p1.begin(), p1.end() - 2);
  // Used as the sole shard, it sets S to 1139, which the coder's geometry check refuses.
  Bytes odd_shard(p0.begin(), p0.end() - 1);

  struct Case {
    const char* name;
    std::vector<std::optional<Bytes>> fragments;
    std::map<std::uint16_t, Bytes> shards;
    std::size_t m;
    FecError::Kind kind;
    std::string message;
  };
  // Recovery checks the packet count, then the geometry, the fragment lengths and finally each
  // shard, stopping at the first failure. A row must pass the checks ahead of the one it aims at:
  // the row with 253 recovery shards has enough packets but makes 3 + 253 = 256.
  const std::vector<Case> cases = {
      {"fragments plus shards below k",
       lost_two,
       {{0, p0}},
       2,
       FecError::Kind::NotEnoughShards,
       "not enough shards (2 of 3)"},
      {"fragment longer than the shard",
       long_fragment,
       {{0, p0}},
       2,
       FecError::Kind::FragmentTooLong,
       "fragment 0 longer than shard (1142 > 1140)"},
      {"shards of different sizes",
       lost_one,
       {{0, p0}, {1, short_shard}},
       2,
       FecError::Kind::DifferentShardSize,
       "recovery shard 1 has a different size (1138 != 1140)"},
      {"parity index beyond the count",
       lost_one,
       {{0, p0}, {2, p1}},
       2,
       FecError::Kind::RecoveryIndexOutOfRange,
       "recovery index 2 out of range for 2 recovery shards"},
      {"odd shard size", lost_one, {{0, odd_shard}}, 2, FecError::Kind::InvalidShardSize, "invalid shard size 1139"},
      {"zero recovery count",
       lost_one,
       {{0, p0}},
       0,
       FecError::Kind::UnsupportedShardCount,
       "unsupported shard count (3 data, 0 recovery)"},
      {"beyond the coder's shard limit",
       lost_one,
       {{0, p0}},
       253,
       FecError::Kind::UnsupportedShardCount,
       "unsupported shard count (3 data, 253 recovery)"},
  };
  for (const auto& c : cases) {
    auto r = fec_recover(c.fragments, c.shards, c.m, frame.size());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // The text is compared too, which shows that the error carries the right numbers and that they
    // fill the placeholders in order.
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(FecRecover, WaitsUntilKPacketsAreHeld) {
  const Bytes frame = pattern(3 * kPiece, 11);
  const auto fragments = cut(frame, kPiece);
  auto parity = fec_encode(views(fragments), 1, kPiece, frame.size());
  ASSERT_TRUE(parity.ok());

  struct Case {
    const char* name;
    std::set<std::size_t> held_fragments;
    bool parity_held;
    bool rebuilds;
  };
  // With k = 3 and m = 1, recovery needs three of the four packets. The last two rows hold two and
  // must be refused.
  const Case cases[] = {
      {"fragments 0 and 2 plus parity rebuild 1", {0, 2}, true, true},
      {"fragments 0 and 1 alone wait", {0, 1}, false, false},
      {"fragment 0 plus parity waits", {0}, true, false},
  };
  for (const auto& c : cases) {
    // Starts with all three fragments missing; the held ones are filled in next.
    std::vector<std::optional<Bytes>> received(3);
    for (std::size_t i : c.held_fragments) received[i] = fragments[i];
    std::map<std::uint16_t, Bytes> shards;
    if (c.parity_held) shards[0] = (*parity)[0];
    auto r = fec_recover(received, shards, 1, frame.size());
    EXPECT_EQ(r.ok(), c.rebuilds) << c.name;
    if (r.ok()) {
      ASSERT_EQ(r->size(), 1u) << c.name;
      // Fragment 1 is the one missing in the row that rebuilds.
      EXPECT_EQ((*r)[0].payload, fragments[1]) << c.name;
    }
  }
}

// Random frames and loss patterns: whenever k of the k + m shards survive the
// fragments come back byte-exact; otherwise recovery refuses.
TEST(FecRoundTrip, RandomFramesAndLoss) {
  for (std::uint32_t seed : {1u, 2u, 3u, 42u}) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 60; ++round) {
      // Zero is included, so empty frames can occur. At most 40 fragments and 8 parity shards keep
      // the total far below the coder's limit.
      const std::size_t frame_length = std::uniform_int_distribution<std::size_t>(0, 40 * kPiece)(rng);
      const std::size_t m = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
      const Bytes frame = pattern(frame_length, rng());
      const auto fragments = cut(frame, kPiece);
      auto parity = fec_encode(views(fragments), m, kPiece, frame_length);
      ASSERT_TRUE(parity.ok()) << parity.error().message();

      const std::size_t k = fragments.size();
      std::vector<std::optional<Bytes>> received(k);
      std::map<std::uint16_t, Bytes> shards;
      std::size_t held = 0;
      // Walks fragments and parity as one sequence: indices below k are fragments, and index k + j
      // is parity shard j.
      for (std::size_t i = 0; i < k + m; ++i) {
        // Drops about a quarter of the packets, so both outcomes can occur, more readily failure
        // when m is small.
        if (rng() % 4 == 0) continue;
        ++held;
        if (i < k) {
          received[i] = fragments[i];
        } else {
          shards[static_cast<std::uint16_t>(i - k)] = (*parity)[i - k];
        }
      }
      auto r = fec_recover(received, shards, m, frame_length);
      // Success must match the packet count exactly in both directions. It also holds when all
      // fragments arrive without parity, as recovery then returns an empty list.
      ASSERT_EQ(r.ok(), held >= k) << "seed " << seed << " round " << round;
      if (!r.ok()) continue;
      for (const auto& f : *r) ASSERT_EQ(f.payload, fragments[f.index]) << "seed " << seed << " round " << round;
    }
  }
}

}  // namespace
}  // namespace tr::fec
