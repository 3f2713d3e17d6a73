#pragma once
// JSON reading and writing for every component.
//
// Reading is strict: the whole text must be one JSON value, duplicate keys in
// an object are refused, nesting is bounded, and integers stay integers (a
// field that must be an integer refuses 1.0). Objects keep the key order of
// the text; writers choose their key order by building objects in that order
// (Json), or get keys sorted (dump_sorted) where a signature needs one form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr/base/result.hpp"

namespace tr::base {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string text;
  const std::string& message() const { return text; }
};

inline constexpr std::size_t kJsonMaxDepth = 64;

Result<Json, JsonError> parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// A key that appeared twice in one object: the path from the root to that
// object (object keys, array indices in decimal) and the key itself.
struct JsonDuplicate {
  std::vector<std::string> path;
  std::string key;
  bool operator==(const JsonDuplicate&) const = default;
};

// Reads like parse_json, but a repeated key does not end the reading: it is
// noted (in document order) and its first value kept, so that a caller can
// refuse the duplicate where it reads that part and use the rest.
Result<Json, JsonError> parse_json_noting_duplicates(std::string_view text, std::vector<JsonDuplicate>& duplicates,
                                                     std::size_t max_depth = kJsonMaxDepth);

// Numbers for writers: the shortest decimal that reads back as the same
// 32-bit (json_f32) or 64-bit (json_f64) value; null when not finite.
Json json_f32(float v);
Json json_f64(double v);

// Compact text, keys in the object's own order.
std::string dump_json(const Json& value);
// Compact text with every object's keys sorted by byte value, at every depth.
std::string dump_sorted(const Json& value);

// Field readers for strict record parsing. Each fails with a text that names
// the field: "missing field `x`", "field `x` must be a string", ...
Result<const Json*, JsonError> field(const Json& object, std::string_view key);
const Json* optional_field(const Json& object, std::string_view key);  // absent or null -> nullptr

Result<std::string, JsonError> read_string(const Json& object, std::string_view key);
Result<bool, JsonError> read_bool(const Json& object, std::string_view key);
Result<std::int64_t, JsonError> read_i64(const Json& object, std::string_view key);
Result<std::uint64_t, JsonError> read_u64(const Json& object, std::string_view key);
// Accepts integers and floats.
Result<double, JsonError> read_number(const Json& object, std::string_view key);

// Value checks on a field already found.
Result<std::string, JsonError> as_string(const Json& v, std::string_view what);
Result<std::int64_t, JsonError> as_i64(const Json& v, std::string_view what);
Result<std::uint64_t, JsonError> as_u64(const Json& v, std::string_view what);

}  // namespace tr::base
