#include "tr/base/json.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(JsonRead, RefusesWhatALenientReaderWouldAccept) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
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
  auto r = parse_json(R"({"z":1,"a":1.0,"m":[-2,18446744073709551615]})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  const Json& j = *r;
  EXPECT_EQ(dump_json(j), R"({"z":1,"a":1.0,"m":[-2,18446744073709551615]})");
  EXPECT_EQ(dump_sorted(j), R"({"a":1.0,"m":[-2,18446744073709551615],"z":1})");
  EXPECT_TRUE(read_i64(j, "z").ok());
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
  j["a"] = Json::array({Json::object({{"d", 1}, {"c", 2}})});
  EXPECT_EQ(dump_sorted(j), R"({"a":[{"c":2,"d":1}],"b":{"x":"é","y":1}})");
}

}  // namespace
}  // namespace tr::base
