/*
 * Checks the UTF-8 helpers against tables of bytes: the lossy cleaner, the decoder to code points
 * and the encoder back. All of them put U+FFFD, the bytes EF BF BD, where something cannot be
 * represented, so no input makes them fail.
 */
#include "tr/base/utf8.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(Utf8LossyTest, ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A valid beginning that is cut off counts as one sequence: E2 82 gives one replacement. ED A0
  // 80 gives three, because A0 may not follow ED and each byte then stands alone. The zero-byte
  // case passes a length, since the literal would otherwise end at the zero.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"overlong lead bytes", "\xC0\xAF", r + r},
      {"truncated three-byte sequence is one replacement",
       "\xE2\x82"
       "x",
       r + "x"},
      {"truncated at the end", "x\xF0\x9F\x98", "x" + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"byte FF", "\xFF", r},
      {"zero byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(Utf8CodePointsTest, DecodesAndEncodesEveryLength) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string chars;
    std::string back;  // what the characters encode to again
  };
  // Decoding invalid input loses the original bytes, so the way back yields encoded replacement
  // characters instead of the input.
  const Case cases[] = {
      {"one to four bytes", "a\xC3\xA9\xE4\xBC\x9A\xF0\x9F\x98\x80", U"a\u00E9\u4F1A\U0001F600",
       "a\xC3\xA9\xE4\xBC\x9A\xF0\x9F\x98\x80"},
      {"invalid bytes read as replacement characters", "x\xFF\xE2\x82", U"x\uFFFD\uFFFD", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", U"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_code_points(c.in), c.chars);
    EXPECT_EQ(utf8_from_code_points(c.chars), c.back);
  }
  std::string out;
  append_utf8(out, 0xD800);  // a surrogate cannot be encoded
  // One past the last code point, U+10FFFF.
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tr::base
