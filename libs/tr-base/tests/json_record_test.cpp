/*
 * Checks a reader that finds the same named fields in a JSON object, by key, or in an array, by
 * position. One table opens each form and compares the fields found, or the fault. Shape faults
 * come from open, while a required key left out of an object is reported only when the field is
 * asked for.
 */
#include "tr/base/json_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace tr::base {
namespace {

// The order gives the array positions and the indexes used by get and required. The required
// fields come first, so an array may leave off its tail.
constexpr std::array<std::string_view, 3> kKeys{"id", "size", "note"};

// What a reader of {id, size, note?} finds in each form: the values, in
// field order, or the fault.
TEST(JsonRecord, FindsTheSameFieldsInBothFormsAndRefusesOtherShapes) {
  using Kind = JsonRecord::ShapeError::Kind;
  struct Case {
    const char* name;
    const char* text;
    std::size_t offset;
    std::optional<Kind> fault;
    // Counts the values after the offset: four values with offset 0 give 4. With offset 2 and one
    // value the count is 0, not a wrapped-around 1 - 2.
    std::size_t fault_length;
    const char* id;  // dump of field 0, or "" when left out
    const char* size;
    const char* note;
  };
  const Case cases[] = {
      {"object, every key", R"({"note":"n","size":2,"id":"a"})", 0, {}, 0, R"("a")", "2", R"("n")"},
      {"object, unknown key skipped", R"({"id":"a","size":2,"extra":[1]})", 0, {}, 0, R"("a")", "2", ""},
      {"object, required key left out", R"({"size":2})", 0, {}, 0, "", "2", ""},
      {"object, null kept as a value", R"({"id":null,"size":2})", 0, {}, 0, "null", "2", ""},
      {"array, every value", R"(["a",2,"n"])", 0, {}, 0, R"("a")", "2", R"("n")"},
      {"array, optional tail left off", R"(["a",2])", 0, {}, 0, R"("a")", "2", ""},
      {"array after a tag", R"(["Tag","a",2])", 1, {}, 0, R"("a")", "2", ""},
      {"array, too short", R"(["a"])", 0, Kind::Length, 1, "", "", ""},
      {"array, too long", R"(["a",2,"n",4])", 0, Kind::Length, 4, "", "", ""},
      {"array, offset past the end", R"(["Tag"])", 2, Kind::Length, 0, "", "", ""},
      {"string", R"("a")", 0, Kind::NotRecord, 0, "", "", ""},
      {"null", "null", 0, Kind::NotRecord, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto json = parse_json(c.text);
    ASSERT_TRUE(json) << c.name;
    // The 2 says that id and size are required, so an array must have two or three values after
    // the offset.
    const auto record = JsonRecord::open(*json, kKeys, 2, c.offset);
    if (c.fault) {
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error().kind, *c.fault) << c.name;
      EXPECT_EQ(record.error().length, c.fault_length) << c.name;
      continue;
    }
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->from_array(), json->is_array()) << c.name;
    const char* expected[] = {c.id, c.size, c.note};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const Json* by_index = record->get(i);
      // Compares pointers: both lookups must lead to the same value, or both to null.
      EXPECT_EQ(by_index, record->get(kKeys[i])) << c.name << " " << kKeys[i];
      EXPECT_EQ(by_index ? dump_json(*by_index) : "", expected[i]) << c.name << " " << kKeys[i];
      const auto required = record->required(i);
      // Holds for note as well: required(i) fails for any absent field, even one that open lets
      // go. A JSON null counts as present.
      EXPECT_EQ(required.ok(), by_index != nullptr) << c.name;
      if (!required) {
        EXPECT_EQ(required.error().text, "missing field `" + std::string(kKeys[i]) + "`") << c.name;
      }
    }
    // A key outside kKeys isn't found even when the object has it, and an index past the last key
    // gives null.
    EXPECT_EQ(record->get("extra"), nullptr) << c.name;
    EXPECT_EQ(record->get(kKeys.size()), nullptr) << c.name;
  }
}

// Singular or plural follows the expected count, not the actual length: length 0 still says 1
// element.
TEST(JsonRecord, LengthTextCountsInTheRightNumber) {
  EXPECT_EQ(record_length_text(3, "struct Op", 2), "invalid length 3, expected struct Op with 2 elements");
  EXPECT_EQ(record_length_text(0, "struct Want", 1), "invalid length 0, expected struct Want with 1 element");
}

}  // namespace
}  // namespace tr::base
