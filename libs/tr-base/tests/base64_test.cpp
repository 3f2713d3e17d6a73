/*
 * Checks base64 in both directions: tables pin which texts decode and to what bytes, and encoded
 * output is fed back through the decoder. Two decoding modes are covered. The plain call ignores
 * leftover bits in the last character before the padding, while SpareBits::must_be_zero refuses a
 * text in which those bits are set.
 */
#include "tr/base/base64.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(Base64, Decode) {
  struct Case {
    const char* name;
    std::string_view text;
    // No value means the text must be refused, which is a different outcome from decoding to zero
    // bytes.
    std::optional<std::string> bytes;
  };
  // For YR==, R is 17 (010001) where Q is 16 (010000). Only the top two bits, 01, go into the byte
  // for a, so the low four may differ and the result is the same.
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
    // Each group of up to three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes(v.begin(), v.end()));
  }
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
  EXPECT_EQ(base64_encode(Bytes(196608, 0)).size(), 262144u);
}

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), text) << plain;
    auto back = base64_decode(text, SpareBits::must_be_zero);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, CanonicalFormRefusesEverythingElse) {
  // In Zh== the h is 33 (100001) where the g of Zg== is 32 (100000). The extra low bit belongs to
  // no byte, so the strict mode refuses it. The text -_8= is +/8= written in the other alphabet.
  const std::pair<const char*, std::string> cases[] = {
      {"padding removed", "Zg"},
      {"one pad of two missing", "Zg="},
      {"white space inside", "Zm9v Yg=="},
      {"line break inside", "Zm9v\nYg=="},
      {"surrounding blank", " Zm9v"},
      {"url-safe alphabet", "-_8="},
      {"padding in the middle", "Zg==Zm9v"},
      {"non-zero trailing bits, one pad", "Zm9="},
      {"non-zero trailing bits, two pads", "Zh=="},
      {"only padding", "===="},
      {"three pads", "Z==="},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(base64_decode(text, SpareBits::must_be_zero)) << what;
}

}  // namespace
}  // namespace tr::base
