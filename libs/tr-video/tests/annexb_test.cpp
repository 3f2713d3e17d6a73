/*
 * Table-driven checks of the two conversions into Annex B: length-prefixed units rewritten with
 * start codes, and start codes of mixed length brought to four bytes. Each row says what it shows,
 * and that text is printed when the row fails.
 */
#include "tr/video/annexb.hpp"

#include <gtest/gtest.h>

namespace tr::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AvccToAnnexb, ConvertsOnlyExactlyCoveredBuffers) {
  struct Case {
    const char* shows;
    Bytes input;
    bool ok;
    Bytes expected;
  } const cases[] = {
      {"empty buffer", {}, true, {}},
      {"one unit", {0, 0, 0, 2, 0x65, 0x88}, true, {0, 0, 0, 1, 0x65, 0x88}},
      {"two units", {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}, true, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}},
      {"zero-length unit gives a bare start code",
       {0, 0, 0, 0, 0, 0, 0, 1, 0x41},
       true,
       {0, 0, 0, 1, 0, 0, 0, 1, 0x41}},
      {"trailing bytes after the last unit", {0, 0, 0, 1, 0x65, 0, 0}, false, {}},
      {"unit runs past the end", {0, 0, 0, 5, 0x65, 0x88}, false, {}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false, {}},
      {"prefix cut short", {0, 0, 1}, false, {}},
  };
  for (const auto& c : cases) {
    // The byte already in the buffer shows that output goes after what the caller has there. A
    // failing row expects just this byte back, even when a good unit came before the fault: in {0,
    // 0, 0, 1, 0x65, 0, 0} one whole unit is followed by two bytes, too few for a prefix.
    Bytes out = {0xAA};
    EXPECT_EQ(avcc_to_annexb(c.input, out), c.ok) << c.shows;
    Bytes expected = {0xAA};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.shows << ": output is appended, and untouched on failure";
  }
}

TEST(NormalizeAnnexb, EveryUnitGetsAFourByteStartCode) {
  struct Case {
    const char* shows;
    Bytes input;
    Bytes expected;
  } const cases[] = {
      {"already four-byte", {0, 0, 0, 1, 0x67, 0x42}, {0, 0, 0, 1, 0x67, 0x42}},
      {"three-byte codes", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}},
      {"mixed codes", {0, 0, 0, 1, 0x67, 0, 0, 1, 0x65, 0x11}, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65, 0x11}},
      {"trailing zeros dropped", {0, 0, 1, 0x65, 0x11, 0, 0}, {0, 0, 0, 1, 0x65, 0x11}},
      {"no start code at all", {0x65, 0x11}, {}},
  };
  // Bytes without a start code hold no unit, so the result is empty rather than the input passed
  // through.
  for (const auto& c : cases) EXPECT_EQ(normalize_annexb(c.input), c.expected) << c.shows;
}

}  // namespace
}  // namespace tr::video
