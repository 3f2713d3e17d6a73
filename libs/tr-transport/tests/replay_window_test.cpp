/*
 * Checks how 32-bit wire numbers become 64-bit ones and how the replay window then decides whether
 * a number is new. extend_sequence and extend_index_nearest pick the 64-bit value near a
 * reference, which for a receiver is the highest number accepted so far. The window remembers the
 * numbers just below that highest one and refuses repeats and anything older. The helper receive
 * joins its two steps, the check and the recording.
 */
#include "tr/transport/replay_window.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tr::transport {
namespace {

// One full round of the 32-bit numbers; adding it keeps the wire number and moves to the next era.
constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

TEST(ExtendSequence, NearestValueToTheReference) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> reference;
    std::uint32_t sequence;
    std::uint64_t expected;
  };
  // Without a reference the number is placed in era 1, which leaves room below it: after 2^32 + 5,
  // the wire number 0xFFFFFFFF becomes 2^32 - 1, 6 behind, without going under zero. Exactly half
  // the range away, both candidates are 2^31 off and the lower one is taken.
  const Case cases[] = {
      {"first value 0", std::nullopt, 0, kEra},
      {"first value 5", std::nullopt, 5, 4294967301u},
      {"first value at the top", std::nullopt, 0xFFFFFFFF, kEra + 0xFFFFFFFF},
      {"same number", kEra + 7, 7, kEra + 7},
      {"next number", kEra + 7, 8, kEra + 8},
      {"6 behind across the wrap, not a jump forward", 4294967301u, 0xFFFFFFFF, 4294967295u},
      {"forward across the wrap", kEra + 0xFFFFFFF0, 0x10, 2 * kEra + 0x10},
      {"backward across the wrap", 2 * kEra + 0x10, 0xFFFFFFF0, kEra + 0xFFFFFFF0},
      {"largest step forward", kEra + 5, 5u + 0x7FFFFFFFu, kEra + 5 + 0x7FFFFFFF},
      {"half the range counts as behind", 2 * kEra + 5, 5u + 0x80000000u, 2 * kEra + 5 - 0x80000000},
  };
  for (const Case& c : cases) EXPECT_EQ(extend_sequence(c.reference, c.sequence), c.expected) << c.name;
}

TEST(ExtendIndexNearest, NearestCandidateTiesKeepTheSameEra) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> reference;
    std::uint32_t index;
    std::uint64_t expected;
  };
  // Here the first value stays in era 0, and a tie keeps the era of the reference. In the last
  // case the same-era candidate is 0x80000001 ahead while the one an era back is only 0x7FFFFFFF
  // behind, so the lower one wins.
  const Case cases[] = {
      {"first value is the index itself", std::nullopt, 0, 0},
      {"first value at the top", std::nullopt, 0xFFFFFFFF, 0xFFFFFFFF},
      {"same era", 5000, 4488, 4488},
      {"forward across the wrap", 0xFFFFFFFF, 0, kEra},
      {"late one behind the wrap", kEra, 0xFFFFFFFE, 0xFFFFFFFE},
      {"era 0 never wraps below zero", 5, 0xFFFFFFFF, 0xFFFFFFFF},
      {"half the range ahead: tie keeps b", 5, 5u + 0x80000000u, 5u + 0x80000000u},
      {"half the range behind: tie keeps b", kEra + 0x80000005u, 5, kEra + 5},
      {"just over half behind goes back an era", kEra + 0x10, 0x80000011u, 0x80000011u},
  };
  for (const Case& c : cases) EXPECT_EQ(extend_index_nearest(c.reference, c.index), c.expected) << c.name;
}

// Checks and records one number as a receiver does; true when it was fresh.
bool receive(ReplayWindow& w, std::uint64_t e) {
  if (w.is_replay(e)) return false;
  w.accept(e);
  return true;
}

// A sequence of arrivals against one window, in the manner of a VPN's counter
// self-test: each step names the number and whether it must be accepted.
TEST(ReplayWindow, AcceptsEachNumberOnceWithinTheWindow) {
  constexpr std::uint64_t W = ReplayWindow::kSize;
  constexpr std::uint64_t B = kEra;  // extended numbers start at 2^32
  struct Step {
    const char* name;
    std::uint64_t e;
    bool fresh;
  };
  // The steps share one window, so their order matters. The window reaches from the highest number
  // down to highest - (W - 1): with the highest at B + W + 16, the oldest number allowed is B +
  // 17, and B + 16 is refused though it was never seen.
  const Step steps[] = {
      {"first number", B + 0, true},
      {"in order", B + 1, true},
      {"duplicate", B + 1, false},
      {"jump ahead", B + 9, true},
      {"reordered below the highest", B + 8, true},
      {"reordered further below", B + 7, true},
      {"reordered duplicate", B + 7, false},
      {"first number again", B + 0, false},
      {"highest moves to a full window", B + W, true},
      {"just below the new highest", B + W - 1, true},
      {"duplicate just below", B + W - 1, false},
      {"lowest number still in the window", B + 1, false},
      {"unseen number at the window's low edge", B + 2, true},
      {"highest moves by 16", B + W + 16, true},
      {"now below the window (too old)", B + 3, false},
      {"too old at exactly window size below", B + 16, false},
      {"oldest number inside the window", B + 17, true},
      {"highest duplicate", B + W + 16, false},
      {"large jump clears everything", B + 3 * W, true},
      {"just below after the jump", B + 3 * W - 1, true},
      {"old highest is too old now", B + W + 16, false},
      {"edge: highest minus 8191", B + 3 * W - (W - 1), true},
      {"edge: highest minus 8192", B + 3 * W - W, false},
      {"edge again is a duplicate", B + 3 * W - (W - 1), false},
      {"jump of 10000", B + 3 * W + 10000, true},
      {"everything before the jump is gone", B + 3 * W + 10000 - 1, true},
  };
  ReplayWindow w;
  for (const Step& s : steps) EXPECT_EQ(receive(w, s.e), s.fresh) << s.name << " (" << s.e << ")";
}

TEST(ReplayWindow, MovingForwardClearsOnlyThePassedSlots) {
  // Each slot of the ring serves numbers 8192 apart; a number that shares a
  // slot with an older one must not inherit its mark, and a number still in
  // the window keeps its own.
  constexpr std::uint64_t W = ReplayWindow::kSize;
  constexpr std::uint64_t B = kEra;
  ReplayWindow w;
  ASSERT_TRUE(receive(w, B + 10));
  ASSERT_TRUE(receive(w, B + 4000));
  // The highest moves from B + 4000 to B + 8202, so the window now starts at B + 11 and B + 4000
  // is still inside it.
  ASSERT_TRUE(receive(w, B + 10 + W));  // shares the slot of B + 10
  EXPECT_FALSE(receive(w, B + 4000)) << "still inside the window and seen";
  ASSERT_TRUE(receive(w, B + 4000 + W - 1));  // B + 4000 is now the oldest number
  EXPECT_FALSE(receive(w, B + 4000)) << "oldest number keeps its mark";
  EXPECT_TRUE(receive(w, B + 4001)) << "never seen";
  // One step beyond the previous highest pushes B + 4000 out, and the new number lands in its
  // slot. The old mark must be cleared on the way, or this number would pass for a repeat.
  EXPECT_TRUE(receive(w, B + 4000 + W)) << "takes over the slot of B + 4000 unmarked";
  EXPECT_FALSE(receive(w, B + 4000)) << "now below the window";
}

TEST(ReplayWindow, AcrossThe32BitWrap) {
  // Wire numbers from 0xFFFFFFF0 through the wrap, delivered out of order.
  struct Arrival {
    std::uint32_t wire;
    bool fresh;
  };
  const Arrival arrivals[] = {
      {0xFFFFFFF0, true},  {0xFFFFFFFE, true},  {0x00000001, true}, {0xFFFFFFFF, true}, {0x00000000, true},
      {0xFFFFFFFE, false}, {0x00000001, false}, {0xFFFFFFF1, true}, {0x00000010, true}, {0xFFFFFFF0, false},
  };
  ReplayWindow w;
  for (const Arrival& a : arrivals) {
    // The highest accepted number is the reference, so late arrivals do not pull it back. After
    // wire number 1 has become 2 * kEra + 1, the late 0xFFFFFFFF resolves to 2 behind it, in the
    // era before.
    const std::uint64_t e = extend_sequence(w.highest(), a.wire);
    EXPECT_EQ(receive(w, e), a.fresh) << std::hex << a.wire;
  }
  EXPECT_EQ(w.highest(), 2 * kEra + 0x10);
}

TEST(ReplayWindow, SmallWindowRefusesAtItsEdge) {
  BasicReplayWindow<512> w;
  w.accept(5000);
  EXPECT_FALSE(w.is_replay(4489)) << "highest minus 511";
  EXPECT_TRUE(w.is_replay(4488)) << "highest minus 512";
  // Accepting an older number marks it without lowering the highest, so 5000 is still refused
  // afterwards.
  w.accept(4489);
  EXPECT_TRUE(w.is_replay(4489));
  EXPECT_TRUE(w.is_replay(5000));
}

TEST(ReplayWindow, EmptyWindowRefusesNothing) {
  ReplayWindow w;
  // 0 is fresh here because an empty window has no highest number at all, which is not the same as
  // a highest of 0.
  EXPECT_FALSE(w.is_replay(0));
  EXPECT_FALSE(w.is_replay(kEra));
  EXPECT_EQ(w.highest(), std::nullopt);
}

}  // namespace
}  // namespace tr::transport
