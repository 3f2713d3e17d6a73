#pragma once
// Field access shared by the record and message readers: one record read from
// either its object form (keys in any order, unknown keys skipped) or its
// array form (the field values in declared order, the count exact).

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "tr/base/json_record.hpp"
#include "tr/collab/records.hpp"

// Assigns the value of a ReadResult to `var`, or returns its error.
#define TR_TRY(var, expr)                                           \
  auto var##_r = (expr);                                            \
  if (!var##_r) return ::tr::base::Err{std::move(var##_r).error()}; \
  auto var = std::move(*var##_r)

namespace tr::collab::detail {

using tr::base::Err;
using tr::base::Json;

inline ReadError type_error(const Json& found, std::string_view expected) {
  return ReadError{"invalid type: " + describe_json(found) + ", expected " + std::string(expected)};
}

inline std::string one_of(std::span<const std::string_view> names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += q(names[i]);
  }
  return s;
}

inline ReadResult<std::size_t> lookup_name(std::string_view given, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == given) return i;
  return Err{ReadError{"unknown variant `" + std::string(given) + "`, expected " + one_of(names)}};
}

inline ReadResult<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return Err{ReadError{"invalid value: " + describe_json(v) + ", expected u64"}};
  return Err{type_error(v, "u64")};
}

inline ReadResult<float> read_f32(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Halfway between the largest float and 2^128 rounds up to infinity.
    constexpr double kOverflow = 3.4028235677973366e38;
    if (std::fabs(d) >= kOverflow)
      return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  }
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  return Err{type_error(v, "f32")};
}

inline ReadResult<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return Err{type_error(v, "a boolean")};
}

inline ReadResult<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return Err{type_error(v, "a string")};
}

inline ReadResult<std::size_t> read_name(const Json& v, std::span<const std::string_view> names,
                                         std::string_view what) {
  if (v.is_object()) {
    // {"name": null} or {"name": {}}
    if (v.size() != 1) return Err{type_error(v, what)};
    const Json& inner = v.begin().value();
    if (!inner.is_null() && !(inner.is_object() && inner.empty())) return Err{type_error(inner, "unit variant")};
    return lookup_name(v.begin().key(), names);
  }
  if (!v.is_string()) return Err{type_error(v, what)};
  return lookup_name(v.get_ref<const std::string&>(), names);
}

// The fields of one record, from its object or array form.
class Fields {
 public:
  // `expecting` names the record ("struct Op"); array-form values start at `offset`.
  static ReadResult<Fields> open(const Json& v, std::string expecting, std::span<const std::string_view> keys,
                                 std::size_t offset = 0) {
    return open(v, std::move(expecting), keys, keys.size(), offset);
  }
  // The array form may hold as few as `min_values` values (the later fields left out).
  static ReadResult<Fields> open(const Json& v, std::string expecting, std::span<const std::string_view> keys,
                                 std::size_t min_values, std::size_t offset) {
    auto record = tr::base::JsonRecord::open(v, keys, min_values, offset);
    if (!record) return Err{ReadError{record.error().message(expecting, keys.size(), type_error(v, expecting).text)}};
    return Fields(*record);
  }

  // The value of field i; absent is "missing field".
  ReadResult<const Json*> required(std::size_t i) const {
    auto p = record_.required(i);
    if (!p) return Err{ReadError{std::move(p).error().text}};
    return *p;
  }
  // Absent or null -> nullptr.
  ReadResult<const Json*> optional(std::size_t i) const {
    const Json* p = record_.get(i);
    return (p && !p->is_null()) ? p : nullptr;
  }
  ReadResult<std::uint64_t> u64(std::size_t i) const {
    TR_TRY(p, required(i));
    return read_u64(*p);
  }
  ReadResult<bool> boolean(std::size_t i) const {
    TR_TRY(p, required(i));
    return read_bool(*p);
  }
  ReadResult<std::string> string(std::size_t i) const {
    TR_TRY(p, required(i));
    return read_string(*p);
  }

 private:
  explicit Fields(tr::base::JsonRecord record) : record_(record) {}

  tr::base::JsonRecord record_;
};

}  // namespace tr::collab::detail
