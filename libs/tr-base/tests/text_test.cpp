#include "tr/base/text.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(EscapeDisplayText, ControlBidiAndInvalidBytesAreShownNotObeyed) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text and non-ASCII letters stay", "Büro-PC 42", "Büro-PC 42"},
      {"line feed and escape sequence", "a\nb\x1b[2J", "a\\u{a}b\\u{1b}[2J"},
      {"DEL and a C1 control", "x\x7f\xc2\x85y", "x\\u{7f}\\u{85}y"},
      {"right-to-left override", "evil\xe2\x80\xaegnp.exe", "evil\\u{202e}gnp.exe"},
      {"isolates and marks",
       "\xe2\x81\xa6"
       "a"
       "\xe2\x81\xa9\xe2\x80\x8f",
       "\\u{2066}a\\u{2069}\\u{200f}"},
      {"backslash doubled so escapes stay unambiguous", "a\\u{a}", "a\\\\u{a}"},
      {"invalid UTF-8 replaced",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_display_text(c.input), c.expected) << c.what;
}

// Unlike escape_display_text, this function keeps line feeds, tabs and single backslashes, so its
// output can hold several lines; invalid bytes still become U+FFFD.
TEST(EscapeBidiControls, ShownAsEverywhereElseWhileLinesAndBackslashesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc \u202Edcba\u202C", "abc \\u{202e}dcba\\u{202c}"},
      {"\u2066a\u2069 \u200F \u061C", "\\u{2066}a\\u{2069} \\u{200f} \\u{61c}"},
      {"C:\\Users\\ann\nline two\ttab", "C:\\Users\\ann\nline two\ttab"},
      {"שלום a\xff", "שלום a\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_bidi_controls(in), out) << in;
}

}  // namespace
}  // namespace tr::base

namespace tr::base {
namespace {

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n abc \n", "abc"},
      {"\xc2\xa0"
       "a b"
       "\xe3\x80\x80",
       "a b"},  // no-break space, ideographic space
      {"\xe2\x80\xa8"
       "x"
       "\xc2\x85",
       "x"},  // line separator, next line
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},  // zero-width space is not white space
      {"   ", ""},
      {"a\xc2", "a\xc2"},  // a cut sequence is left alone
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
  // The end-only form keeps leading space; text of nothing but white space becomes empty.
  EXPECT_EQ(trim_unicode_space_end(" a \xe3\x80\x80\t"), " a");
  EXPECT_EQ(trim_unicode_space_end(" \xc2\xa0 "), "");
}

}  // namespace
}  // namespace tr::base
