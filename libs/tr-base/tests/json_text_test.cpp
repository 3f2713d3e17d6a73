/*
 * Checks the functions that append JSON strings and floats directly to a text.
 */
#include "tr/base/json_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tr::base {
namespace {

TEST(JsonText, StringEscapes) {
  std::string out;
  // The length is given because the text ends in a zero byte, which a view made from the bare
  // literal would leave out. Control characters below 0x20 are escaped; 0x7f and the two UTF-8
  // bytes pass through unchanged.
  append_json_string(out, std::string_view("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\0", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
}

TEST(JsonText, F32ShortestRoundTrip) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {-2.0f, "-2.0"},
      {0.1f, "0.1"},
      {0.25f, "0.25"},
      {1.5f, "1.5"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f32(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  // Whatever the form, it reads back as the same float.
  for (float v : {3.4028235e38f, 1e-45f, 16777217.0f, 0.333333343f, 1e20f}) {
    std::string out;
    append_json_f32(out, v);
    float back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, v) << out;
  }
}

}  // namespace
}  // namespace tr::base
