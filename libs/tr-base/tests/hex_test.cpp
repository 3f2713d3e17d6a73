#include "tr/base/hex.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  std::vector<std::uint8_t> b = {0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "00abff");
  EXPECT_EQ(*from_hex("00ABff"), b);
  for (const char* bad : {"0", "0g", "zz00"}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  std::uint8_t two[2];
  EXPECT_FALSE(from_hex_exact("00ab00", two));
}

}  // namespace
}  // namespace tr::base
