/*
 * Checks the two steps that turn a typed hardware address into the bytes on the wire: parse_mac
 * with the spellings it takes and the error it gives for each kind of fault, and magic_packet with
 * its layout, compared byte by byte.
 */
#include "tr/wol/magic_packet.hpp"

#include <gtest/gtest.h>

namespace tr::wol {
namespace {

// The first byte is even, so this is a unicast address and gets past the group check.
constexpr MacAddress kMac{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F};

TEST(ParseMac, AcceptsTheUsualSpellings) {
  struct Case {
    const char* text;
    MacAddress expected;
  };
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:0F", kMac},
      {"aa-bb-cc-dd-ee-0f", kMac},
      {"aabb.ccdd.ee0f", kMac},
      {"  aabbccddee0f\t\n", kMac},
      {"a:a:b:b:c:c:d:d:e:e:0:f", kMac},                // separators anywhere are dropped
      {"02:00:00:00:00:01", {0x02, 0, 0, 0, 0, 0x01}},  // locally administered unicast
  };
  for (const auto& c : cases) {
    auto mac = parse_mac(c.text);
    ASSERT_TRUE(mac.ok()) << c.text << ": " << mac.error().text;
    EXPECT_EQ(*mac, c.expected) << c.text;
  }
}

// The length is judged before the digits: blanks inside count as characters and give a length
// error, while twelve characters with a wrong one among them give the hex error.
TEST(ParseMac, RefusesWithTheFirstFault) {
  struct Case {
    const char* what;
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {"blanks inside", "aa bb cc dd ee 0f", kMacWrongLength},
      {"empty", "", kMacWrongLength},
      {"blank", "   ", kMacWrongLength},
      {"five bytes", "aa:bb:cc:dd:ee", kMacWrongLength},
      {"seven bytes", "aa:bb:cc:dd:ee:ff:00", kMacWrongLength},
      {"non-hex letter", "aa:bb:cc:dd:ee:0g", kMacNotHex},
      {"non-ASCII, 12 bytes", "aabbccddee\xc3\xa9", kMacNotHex},
      {"sign", "+abbccddee0f", kMacNotHex},
      {"multicast", "01:00:5e:00:00:01", kMacGroupOrZero},
      {"broadcast", "ff:ff:ff:ff:ff:ff", kMacGroupOrZero},
      {"zero", "00:00:00:00:00:00", kMacGroupOrZero},
  };
  for (const auto& c : cases) {
    auto mac = parse_mac(c.text);
    ASSERT_FALSE(mac.ok()) << c.what;
    EXPECT_EQ(mac.error().text, c.error) << c.what;
  }
}

TEST(MagicPacket, SixFfThenTheAddressSixteenTimes) {
  const MagicPacket p = magic_packet(kMac);
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF) << i;
  // Repeat r starts at 6 + 6 * r, so the last byte checked is 6 + 90 + 5 = 101, the end of the
  // packet.
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + 6 * r + i], kMac[i]) << "repeat " << r << " byte " << i;
}

}  // namespace
}  // namespace tr::wol
