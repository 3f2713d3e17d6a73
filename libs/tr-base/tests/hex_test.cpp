/*
 * Checks hex conversion both ways, its refusals, and the form of random hex texts.
 */
#include "tr/base/hex.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tr/base/hex_id.hpp"

namespace tr::base {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  std::vector<std::uint8_t> b = {0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(*from_hex("00ABff"), b);
  // An odd number of digits is refused, and so is a character that is no hex digit, wherever it
  // stands.
  for (const char* bad : {"0", "0g", "zz00"}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  std::uint8_t two[2];
  // Three bytes don't fit a two-byte target; a different length is refused, not cut off.
  EXPECT_FALSE(from_hex_exact("00ab00", two));
}

TEST(HexId, RandomHexIsLowerHexOfTwiceTheLength) {
  std::set<std::string> seen;
  for (std::size_t n : {0u, 8u, 32u, 300u}) {
    const auto text = random_hex(n);
    EXPECT_TRUE(is_lower_hex(text, 2 * n)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 4u);
  // Upper case is refused here although from_hex reads it. The next text has 15 characters where
  // 16 are asked for.
  EXPECT_FALSE(is_lower_hex("ABCDEF0123456789", 16));
  EXPECT_FALSE(is_lower_hex("abcdef012345678", 16));
  EXPECT_TRUE(is_lower_hex("abcdef0123456789", 16));
}

}  // namespace
}  // namespace tr::base
