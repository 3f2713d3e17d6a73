/*
 * Runs Args over small JSON payloads and checks the value or the exact error text that comes back.
 * The first test reads one argument per payload from a table of cases, each with its own ArgSpec;
 * the second reads all the arguments of a real command, to show which of several faults is
 * reported. The error texts are compared whole, so a change of wording in the argument reader has
 * to be made here as well.
 */
#include "tr/ipc/args.hpp"

#include <gtest/gtest.h>

namespace tr::ipc {
namespace {

TEST(ArgsTest, ReadsEachArgumentByItsRules) {
  // One payload, one argument rule and one outcome. When value is empty the case expects a
  // failure, and error then holds the whole text; otherwise error stays unused.
  struct Case {
    const char* name;
    const char* payload;
    ArgSpec spec;
    std::optional<const char*> value;  // compact JSON of the value, or nothing for an error
    const char* error = "";
  };
  // The number cases sit at the edges of their types: 255 fits a u8 and 256 does not, and
  // 9223372036854775808 is one more than an i64 can hold. A number out of range is called an
  // invalid value, while JSON of another kind, 1.5 for a u32 included, is called an invalid type.
  // An optional argument turns an absent key and a null alike into null, but still refuses a wrong
  // type. A repeated key counts when it is the argument's own or lies inside its value, not when
  // it lies under another key.
  const Case cases[] = {
      {"text", R"({"k":"v"})", {"k", ArgType::Text}, R"("v")"},
      {"unknown keys are ignored", R"({"k":true,"other":[1]})", {"k", ArgType::Bool}, "true"},
      {"u8 at its top", R"({"k":255})", {"k", ArgType::U8}, "255"},
      {"u8 above",
       R"({"k":256})",
       {"k", ArgType::U8},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid value: integer `256`, expected u8"},
      {"u32 negative",
       R"({"k":-1})",
       {"k", ArgType::U32},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {"u32 float",
       R"({"k":1.5})",
       {"k", ArgType::U32},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
      {"u64 largest", R"({"k":18446744073709551615})", {"k", ArgType::U64}, "18446744073709551615"},
      {"i64 too large",
       R"({"k":9223372036854775808})",
       {"k", ArgType::I64},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {"null for a required text",
       R"({"k":null})",
       {"k", ArgType::Text},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {"optional absent", R"({})", {"k", ArgType::Text, "", true}, "null"},
      {"optional null", R"({"k":null})", {"k", ArgType::U64, "", true}, "null"},
      {"optional of the wrong type",
       R"({"k":"1"})",
       {"k", ArgType::U64, "", true},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: string \"1\", expected u64"},
      {"any value", R"({"k":{"a":[1,{"b":null}]}})", {"k", ArgType::Any}, R"({"a":[1,{"b":null}]})"},
      {"byte list", R"({"k":[0,255]})", {"k", ArgType::ByteList}, "[0,255]"},
      {"byte list out of range",
       R"({"k":[0,-1]})",
       {"k", ArgType::ByteList},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u8"},
      {"text list",
       R"({"k":["a",false]})",
       {"k", ArgType::TextList},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: boolean `false`, expected a string"},
      {"enum as object", R"({"k":{"speed":null}})", {"k", ArgType::Enum, "Quality"}, R"({"speed":null})"},
      {"enum as object with a value",
       R"({"k":{"speed":1}})",
       {"k", ArgType::Enum, "Quality"},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: integer `1`, expected unit variant"},
      {"enum as number",
       R"({"k":2})",
       {"k", ArgType::Enum, "Quality"},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: integer `2`, expected string or map"},
      {"record as map or sequence", R"({"k":[1]})", {"k", ArgType::Record, "R"}, "[1]"},
      {"record list element",
       R"({"k":[{},7]})",
       {"k", ArgType::RecordList, "InputMsg"},
       std::nullopt,
       "invalid args `k` for command `cmd`: invalid type: integer `7`, expected InputMsg"},
      {"key given twice",
       R"({"k":"a","k":"b"})",
       {"k", ArgType::Text},
       std::nullopt,
       "invalid args `k` for command `cmd`: duplicate field `k`"},
      {"key twice deep inside",
       R"({"k":{"x":[{"y":1,"y":2}]}})",
       {"k", ArgType::Any},
       std::nullopt,
       "invalid args `k` for command `cmd`: duplicate field `y`"},
      {"a duplicate elsewhere does not matter", R"({"o":{"y":1,"y":2},"k":"v"})", {"k", ArgType::Text}, R"("v")"},
      {"payload an array", R"(["v"])", {"k", ArgType::Text}, std::nullopt, "command cmd missing required key k"},
      {"empty payload", "", {"k", ArgType::Text}, std::nullopt, "command cmd missing required key k"},
      {"raw bytes",
       "\xff\xfe",
       {"k", ArgType::Text},
       std::nullopt,
       "command cmd expected a value for key k but the IPC call used a bytes payload"},
      {"truncated JSON",
       R"({"k":)",
       {"k", ArgType::Text},
       std::nullopt,
       "command cmd expected a value for key k but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all the cases share the checks below.
    SCOPED_TRACE(c.name);
    const Args args("cmd", c.payload);
    auto r = args.read(c.spec);
    if (c.value) {
      // Stops the test here on an error, because the next line dereferences the result.
      ASSERT_TRUE(r.ok()) << r.error().text;
      // Comparing the dumped text also checks the kind of value: the number 255 dumps as 255, a
      // text of the same digits would dump with quotes.
      EXPECT_EQ(base::dump_json(*r), *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(ArgsTest, TheFirstFailingArgumentInTableOrderAnswers) {
  const CommandSpec* spec = find_command("display_virtual_add");
  ASSERT_NE(spec, nullptr);
  // Three of the four arguments are at fault: width is missing, height is negative and refreshHz
  // is a text. The two wrong ones are given in the payload ahead of the valid sessionId, so an
  // answer that followed the payload's order would name refreshHz.
  const Args args("display_virtual_add", R"({"refreshHz":"x","height":-1,"sessionId":"s"})");
  auto r = args.read_all(*spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "command display_virtual_add missing required key width");
}

}  // namespace
}  // namespace tr::ipc
