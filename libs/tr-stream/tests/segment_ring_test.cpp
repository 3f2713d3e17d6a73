// The in-flight ring: ordered like a map while segments come in at the top
// and leave from the bottom, across wrap-around and growth.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

#include "segment_ring.hpp"

namespace tr::stream {
namespace {

std::vector<std::uint64_t> offsets(const SegmentRing<int>& ring) {
  std::vector<std::uint64_t> out;
  for (const auto& [offset, value] : ring) out.push_back(offset);
  return out;
}

TEST(SegmentRing, StaysOrderedThroughWrapAndGrowth) {
  struct Case {
    const char* name;
    int rounds;  // add `add` segments, then drop `drop` from the bottom
    std::size_t add, drop;
  };
  const Case cases[] = {
      {"fills_without_wrapping", 1, 100, 0},
      {"wraps_many_times_at_one_size", 200, 10, 10},
      {"grows_while_wrapped", 20, 50, 30},
  };
  for (const Case& c : cases) {
    SegmentRing<int> ring;
    std::deque<std::pair<std::uint64_t, int>> model;
    std::uint64_t next = 0;
    for (int r = 0; r < c.rounds; ++r) {
      for (std::size_t i = 0; i < c.add; ++i) {
        next += 1 + (next % 7);  // uneven gaps, always ascending
        ASSERT_TRUE(ring.emplace(next, static_cast<int>(next))) << c.name;
        model.emplace_back(next, static_cast<int>(next));
      }
      for (std::size_t i = 0; i < c.drop && !model.empty(); ++i) {
        ring.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size()) << c.name;
      std::vector<std::uint64_t> want;
      for (const auto& [o, v] : model) want.push_back(o);
      ASSERT_EQ(offsets(ring), want) << c.name << " round " << r;
      std::uint64_t previous = 0;
      for (const auto& [o, v] : model) {
        ASSERT_EQ(ring.at(o), v) << c.name;
        // Anything above the one before lands on it.
        ASSERT_EQ(ring.lower_bound(previous + 1)->first, o) << c.name;
        previous = o;
      }
      ASSERT_TRUE(ring.lower_bound(next + 1) == ring.end()) << c.name;
    }
  }
}

TEST(SegmentRing, RefusesWhatWouldBreakTheOrder) {
  SegmentRing<int> ring;
  ASSERT_TRUE(ring.emplace(100, 1));
  EXPECT_FALSE(ring.emplace(100, 2)) << "an offset already held";
  EXPECT_FALSE(ring.emplace(50, 3)) << "an offset below the top";
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring.at(100), 1);
  EXPECT_THROW(ring.at(99), std::out_of_range);
  EXPECT_TRUE(ring.lower_bound(101) == ring.end());
  ring.pop_front();
  ring.pop_front();  // on an empty ring: nothing happens
  EXPECT_TRUE(ring.empty());
  EXPECT_TRUE(ring.emplace(1, 4)) << "once empty, any offset may start it again";
}

}  // namespace
}  // namespace tr::stream
