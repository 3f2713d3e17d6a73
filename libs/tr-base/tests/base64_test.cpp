#include "tr/base/base64.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(Base64, Decode) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"empty text is no bytes", "", std::string()},
      {"full group", "YWJj", std::string("abc")},
      {"one pad gives two bytes", "YWI=", std::string("ab")},
      {"two pads give one byte", "YQ==", std::string("a")},
      {"spare bits that are not zero are ignored", "YR==", std::string("a")},
      {"length not a multiple of 4", "YWJ", std::nullopt},
      {"three pads", "Y===", std::nullopt},
      {"padded group followed by another", "YQ==YWJj", std::nullopt},
      {"pad inside a group", "Y=Jj", std::nullopt},
      {"url-safe minus", "YW-j", std::nullopt},
      {"url-safe underscore", "YW_j", std::nullopt},
      {"whitespace", "YW j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.name;
    }
  }
}

TEST(Base64, EncodeRoundTripsEveryTailLength) {
  Bytes data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
  for (std::size_t n = 0; n < 8; ++n) {
    ByteView v(data.data(), n);
    auto text = base64_encode(v);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes(v.begin(), v.end()));
  }
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
  EXPECT_EQ(base64_encode(Bytes(196608, 0)).size(), 262144u);
}

}  // namespace
}  // namespace tr::base
