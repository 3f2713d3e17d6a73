/*
 * Checks which rows ChangedRows asks to convert when pictures are written into reused buffers. A
 * buffer is known by its address and needs the rows changed in every picture since it last went
 * out, or all rows when it is new or was away too long. The first test runs tables of pictures
 * through one object per case, so the order of steps matters; the second checks reset().
 */
#include "changed_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tr::capture {
namespace {

using Spans = std::vector<ChangedRows::Span>;

// Each case hands out pictures into the named buffers in turn; a picture's
// changes are its rectangles (none given: the first picture, all changed).
struct Step {
  // Index into the two buffers of the test, so 0 or 1.
  int buffer;
  std::vector<CaptureRegion> changed;
  bool whole;  // the picture says everything changed
  // Half-open row ranges in ascending order: a change at y 10 with height 4 gives {10, 14}.
  Spans needed;
};

struct Case {
  const char* shows;
  // How many pictures' changes are remembered. With depth 2, a buffer last used four pictures ago
  // is converted whole.
  std::size_t depth;
  std::vector<Step> steps;
};

TEST(ChangedRows, ARecycledBufferGetsEveryRowChangedSinceItWentOut) {
  constexpr std::uint32_t kHeight = 100;
  const Case cases[] = {
      {"a new buffer is converted whole, also when little changed",
       8,
       {{0, {}, true, {{0, 100}}}, {1, {{0, 10, 5, 4}}, false, {{0, 100}}}}},
      {"the same buffer each time: only that picture's changes",
       8,
       {{0, {}, true, {{0, 100}}}, {0, {{3, 10, 5, 4}, {0, 60, 100, 2}}, false, {{10, 14}, {60, 62}}}}},
      {"two buffers taking turns: the changes of both pictures since",
       8,
       {{0, {}, true, {{0, 100}}},
        {1, {{0, 20, 1, 2}}, false, {{0, 100}}},
        {0, {{0, 40, 1, 2}}, false, {{20, 22}, {40, 42}}},
        {1, {{0, 80, 1, 2}}, false, {{40, 42}, {80, 82}}}}},
      {"overlapping and touching changes are merged, the picture's edge clips",
       8,
       {{0, {}, true, {{0, 100}}},
        {0, {{0, 10, 1, 10}, {5, 16, 1, 10}, {0, 26, 1, 4}, {0, 96, 1, 20}}, false, {{10, 30}, {96, 100}}}}},
      {"a buffer held longer than the changes are remembered is converted whole",
       2,
       {{0, {}, true, {{0, 100}}},
        {1, {{0, 20, 1, 2}}, false, {{0, 100}}},
        {1, {{0, 30, 1, 2}}, false, {{30, 32}}},
        {1, {{0, 40, 1, 2}}, false, {{40, 42}}},
        {0, {{0, 50, 1, 2}}, false, {{0, 100}}}}},
      {"a whole change reaches every buffer that went out before it",
       8,
       {{0, {}, true, {{0, 100}}},
        {1, {{0, 20, 1, 2}}, false, {{0, 100}}},
        {1, {}, true, {{0, 100}}},
        {1, {{0, 40, 1, 2}}, false, {{40, 42}}},
        {0, {{0, 50, 1, 2}}, false, {{0, 100}}}}},
      {"no change at all leaves nothing to convert", 8, {{0, {}, true, {{0, 100}}}, {0, {}, false, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    ChangedRows rows(kHeight, c.depth);
    int buffers[2] = {0, 0};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // A null pointer means everything changed, while an empty list means nothing did.
      EXPECT_EQ(rows.next(&buffers[s.buffer], s.whole ? nullptr : &s.changed), s.needed) << "picture " << i;
    }
  }
}

TEST(ChangedRows, ResetForgetsTheBuffers) {
  ChangedRows rows(100);
  int buffer = 0;
  rows.next(&buffer, nullptr);
  const std::vector<CaptureRegion> small{{0, 10, 1, 2}};
  EXPECT_EQ(rows.next(&buffer, &small), (Spans{{10, 12}}));
  rows.reset();
  // The same small change that needed two rows before the reset now needs all of them.
  EXPECT_EQ(rows.next(&buffer, &small), (Spans{{0, 100}}));
}

}  // namespace
}  // namespace tr::capture
