/*
 * Checks reading and writing of JSON. The strict reader refuses duplicate keys and deep nesting,
 * while a second reader keeps the first value and lists the duplicates with their paths. On the
 * writing side, the tests pin key order, the difference between integers and floats, and the
 * shortest text for floats.
 */
#include "tr/base/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tr::base {
namespace {

TEST(JsonRead, RefusesWhatALenientReaderWouldAccept) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
  // In the third row the inner k is no duplicate, as it belongs to another object. The outer k
  // must still be remembered after that object closes. 65 brackets are one more than the limit; a
  // later test shows that 64 are accepted.
  const Case cases[] = {
      {"duplicate key", R"({"a":1,"a":2})", "duplicate key \"a\""},
      {"duplicate nested key", R"({"o":{"k":1,"k":1}})", "duplicate key \"k\""},
      {"duplicate after a nested object", R"({"k":{"k":{}},"k":2})", "duplicate key \"k\""},
      {"trailing text", R"({"a":1} x)", ""},
      {"comment", "{/*c*/}", ""},
      {"empty", "", ""},
      {"too deep", std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << c.name << ": " << r.error().text;
  }
}

TEST(JsonRead, KeepsDocumentOrderAndNumberKinds) {
  // 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit integer, so it must be kept as
  // unsigned to come out unchanged.
  auto r = parse_json(R"({"z":1,"a":1.0,"m":[-2,18446744073709551615]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Json& j = *r;
  EXPECT_EQ(dump_json(j), R"({"z":1,"a":1.0,"m":[-2,18446744073709551615]})");
  EXPECT_EQ(dump_sorted(j), R"({"a":1.0,"m":[-2,18446744073709551615],"z":1})");
  EXPECT_TRUE(read_i64(j, "z").ok());
  // 1.0 is whole but was written as a float, so it is refused as an integer. The other way round
  // is allowed: read_number takes the integer 1.
  EXPECT_EQ(read_i64(j, "a").error().text, "field `a` must be an integer");
  EXPECT_EQ(read_string(j, "q").error().text, "missing field `q`");
  EXPECT_DOUBLE_EQ(*read_number(j, "z"), 1.0);
  EXPECT_TRUE(parse_json(std::string(64, '[') + std::string(64, ']')).ok());
  // The same key in sibling objects is no duplicate.
  EXPECT_EQ(dump_json(*parse_json(R"([{"k":1},{"k":{"k":2}},{"k":3}])")), R"([{"k":1},{"k":{"k":2}},{"k":3}])");
}

TEST(JsonWrite, SortsKeysAtEveryDepth) {
  Json j = Json::object();
  j["b"] = Json::object();
  j["b"]["y"] = 1;
  j["b"]["x"] = "é";
  // Puts an object inside an array, so that sorting has to pass through arrays as well.
  j["a"] = Json::array({Json::object({{"d", 1}, {"c", 2}})});
  EXPECT_EQ(dump_sorted(j), R"({"a":[{"c":2,"d":1}],"b":{"x":"é","y":1}})");
}

TEST(JsonRead, NotesDuplicatesWithWhereTheyAre) {
  struct Case {
    const char* name;
    std::string text;
    // Each entry is the path of the enclosing object and the repeated key. Array elements appear
    // in the path as their index in text form.
    std::vector<JsonDuplicate> expected;
    const char* dump;
  };
  // In the last row the second k of element 1 is dropped, yet its value is still searched. The
  // outer duplicate is listed first, at l, 1, and then the one inside the dropped value, at l, 1,
  // k.
  const Case cases[] = {
      {"none", R"({"a":{"b":[1]}})", {}, R"({"a":{"b":[1]}})"},
      {"top level, first value kept", R"({"a":1,"a":[2,{"b":3}]})", {{{}, "a"}}, R"({"a":1})"},
      {"inside a record",
       R"({"patch":{"quality":"speed","theme":null,"quality":"fidelity"}})",
       {{{"patch"}, "quality"}},
       R"({"patch":{"quality":"speed","theme":null}})"},
      {"inside an array element",
       R"({"l":[{},{"k":1,"k":{"k":2,"k":3}}],"m":{"x":{"y":0,"y":0}}})",
       {{{"l", "1"}, "k"}, {{"l", "1", "k"}, "k"}, {{"m", "x"}, "y"}},
       R"({"l":[{},{"k":1}],"m":{"x":{"y":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JsonDuplicate> dups;
    auto r = parse_json_noting_duplicates(c.text, dups);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(dups, c.expected);
    EXPECT_EQ(dump_json(*r), c.dump);
  }
  // The text fails after a duplicate has gone by; a failed parse must not leave that duplicate in
  // the list.
  std::vector<JsonDuplicate> dups;
  EXPECT_FALSE(parse_json_noting_duplicates(R"({"a":1,"a":2} x)", dups).ok());
  EXPECT_TRUE(dups.empty());
}

TEST(JsonWrite, ShortestFloatsAndNullForNonFinite) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  };
  // 0.1f widened to a double is about 0.10000000149, so json_f32 has to choose digits by float
  // precision to print 0.1. Whole floats keep their .0, and JSON has no form for NaN or infinity.
  const Case cases[] = {
      {"f32 one tenth", json_f32(0.1f), "0.1"},
      {"f32 whole", json_f32(30.0f), "30.0"},
      {"f32 small", json_f32(1.5e-7f), "1.5e-07"},
      {"f32 NaN", json_f32(std::numeric_limits<float>::quiet_NaN()), "null"},
      {"f32 infinity", json_f32(-std::numeric_limits<float>::infinity()), "null"},
      {"f64 one tenth", json_f64(0.1), "0.1"},
      {"f64 third", json_f64(1.0 / 3.0), "0.3333333333333333"},
      {"f64 infinity", json_f64(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(c.value), c.text) << c.name;
  // Reads back as the same float.
  const float f = 16.666666f;
  EXPECT_EQ(static_cast<float>(json_f32(f).get<double>()), f);
}

}  // namespace
}  // namespace tr::base
