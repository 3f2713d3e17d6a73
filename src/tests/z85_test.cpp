/*
 * Checks the Z85 codec in both directions against fixed pairs of bytes and text, then the input
 * each direction must refuse, and finally the random keys built on it. A refusal shows as an empty
 * optional.
 */
#include "z85.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tr::app {
namespace {

TEST(Z85, EncodesAndDecodesTheKnownVectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {"reference HelloWorld", {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},
      {"empty", {}, ""},
      {"zero word", {0, 0, 0, 0}, "00000"},
      {"largest word", {0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
      {"big-endian words", {0, 0, 0, 1}, "00001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(z85_encode(c.bytes), c.text) << c.name;
    EXPECT_EQ(z85_decode(c.text), c.bytes) << c.name;
  }
}

TEST(Z85, RefusesWhatIsNotZ85) {
  const std::vector<std::uint8_t> three{1, 2, 3};
  EXPECT_FALSE(z85_encode(three)) << "length not a multiple of 4";
  struct Case {
    const char* name;
    const char* text;
  };
  // "%nSc0" is 0xFFFFFFFF, so "%nSc1" has valid characters and a valid length but stands for 2^32,
  // one more than a word holds.
  const Case cases[] = {
      {"length not a multiple of 5", "Hell"},
      {"character outside the alphabet", "Hel~o"},
      {"quote is not in the alphabet", "Hel\"o"},
      {"group above 32 bits", "%nSc1"},
      {"six characters", "HelloW"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(z85_decode(c.text)) << c.name;
  }
}

TEST(Z85, InvokeKeysAreTwentyCharactersAndNewEachTime) {
  // A set drops repeats, so 64 entries at the end mean that no two keys were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string key = new_invoke_key();
    EXPECT_EQ(key.size(), kInvokeKeyLength);
    auto bytes = z85_decode(key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kInvokeKeyBytes);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tr::app
