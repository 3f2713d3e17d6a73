/*
 * Turns the text payload of a command call into checked JSON argument values, or into the error
 * text that says why one was refused. The constructor parses the payload once and keeps the
 * outcome, including a parse failure, so errors surface only when an argument is read. Each read
 * then finds its key, settles absence, looks for repeated keys and checks the value against its
 * spec, in that order. Values come back as JSON, unconverted; the checks only establish that a
 * later conversion will fit. The message builders are shared by these steps so that their wording
 * stays uniform.
 */
#include "tr/ipc/args.hpp"

#include <algorithm>
#include <limits>

#include "tr/base/text.hpp"

namespace tr::ipc {
namespace {

using base::Err;
using base::Json;

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// Names the kind of a value for error texts, with the value itself where it is short: 70000 gives
// "integer `70000`". A string is shown through dump, so it carries JSON quotes and escapes rather
// than backticks; arrays and objects are named by kind alone.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean " + backticked(v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer " + backticked(v.dump());
    case Json::value_t::number_float: return "floating point " + backticked(v.dump());
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Accepts integers from lo to hi inclusive. A number written with a fraction, such as 5.0, is a
// float in the JSON type and gets the type error, while 70000 for u16 gets the value error.
base::Result<void, std::string> check_integer(const Json& v, std::string_view name, std::int64_t lo, std::uint64_t hi) {
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // reading one above the int64 maximum as signed would turn it negative.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > hi) return Err{"invalid value: " + describe(v) + ", expected " + std::string(name)};
    return base::ok_result;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, since a negative number cast to unsigned becomes huge
    // and would fail the hi test even where lo allows it, as for i64.
    if (i < lo || (i >= 0 && static_cast<std::uint64_t>(i) > hi))
      return Err{"invalid value: " + describe(v) + ", expected " + std::string(name)};
    return base::ok_result;
  }
  return Err{invalid_type_message(v, name)};
}

// A variant may be given as a string or as an object whose one key is the variant and whose value
// is null: "a" and {"a": null} pass alike. The value is not normalised here, so whoever reads it
// afterwards must handle both forms.
base::Result<void, std::string> check_enum(const Json& v, const ArgSpec& spec) {
  const auto variants = enum_variants(spec.type_name);
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object()) {
    // Also keeps begin() below from being used on an empty object.
    if (v.size() != 1) return Err{"invalid value: map, expected map with a single key"};
    text = v.begin().key();
    if (!v.begin().value().is_null()) return Err{invalid_type_message(v.begin().value(), "unit variant")};
  } else {
    return Err{invalid_type_message(v, "string or map")};
  }
  if (std::find(variants.begin(), variants.end(), text) == variants.end())
    return Err{unknown_variant_message(text, variants)};
  return base::ok_result;
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args " + backticked(key) + " for command " + backticked(command) + ": " + std::string(message);
}

std::string state_missing_text(std::string_view field, std::string_view command) {
  return "state not managed for field " + backticked(field) + " on command " + backticked(command) +
         ". You must call `.manage()` before using this command";
}

std::string missing_field_message(std::string_view field) { return "missing field " + backticked(field); }
std::string duplicate_field_message(std::string_view field) { return "duplicate field " + backticked(field); }

std::string invalid_type_message(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> variants) {
  std::string list;
  for (std::size_t i = 0; i < variants.size(); ++i) list += (i ? ", " : "") + backticked(variants[i]);
  if (variants.empty()) return "unknown variant " + backticked(text) + ", there are no variants";
  return "unknown variant " + backticked(text) + ", expected one of " + list;
}

// Checks shape and range only. For records, the fields inside are not looked at, so their reader
// still has to report missing or mistyped ones.
base::Result<void, std::string> check_arg_value(const ArgSpec& spec, const Json& v) {
  switch (spec.type) {
    case ArgType::Text:
      if (!v.is_string()) return Err{invalid_type_message(v, "a string")};
      return base::ok_result;
    case ArgType::Bool:
      if (!v.is_boolean()) return Err{invalid_type_message(v, "a boolean")};
      return base::ok_result;
    case ArgType::U8: return check_integer(v, "u8", 0, 0xff);
    case ArgType::U16: return check_integer(v, "u16", 0, 0xffff);
    case ArgType::U32: return check_integer(v, "u32", 0, 0xffffffffu);
    case ArgType::U64: return check_integer(v, "u64", 0, std::numeric_limits<std::uint64_t>::max());
    case ArgType::I64:
      return check_integer(v, "i64", std::numeric_limits<std::int64_t>::min(),
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case ArgType::Any: return base::ok_result;
    case ArgType::TextList:
      if (!v.is_array()) return Err{invalid_type_message(v, "a sequence")};
      for (const Json& e : v)
        if (!e.is_string()) return Err{invalid_type_message(e, "a string")};
      return base::ok_result;
    case ArgType::ByteList:
      if (!v.is_array()) return Err{invalid_type_message(v, "a sequence")};
      // Stops at the first bad element; the error describes that element, not its position.
      for (const Json& e : v) {
        auto r = check_integer(e, "u8", 0, 0xff);
        if (!r) return r;
      }
      return base::ok_result;
    case ArgType::Record:
      if (!v.is_object() && !v.is_array()) return Err{invalid_type_message(v, "struct " + std::string(spec.type_name))};
      return base::ok_result;
    case ArgType::RecordList:
      if (!v.is_array()) return Err{invalid_type_message(v, "a sequence")};
      for (const Json& e : v)
        if (!e.is_object() && !e.is_array()) return Err{invalid_type_message(e, std::string(spec.type_name))};
      return base::ok_result;
    case ArgType::Enum: return check_enum(v, spec);
  }
  return base::ok_result;
}

Args::Args(std::string_view command, std::string_view payload) : command_(command) {
  // A blank payload counts as a call without arguments: optional ones read as null and required
  // ones as missing.
  if (base::trim(payload).empty()) {
    payload_ = Json(nullptr);
    return;
  }
  auto parsed = base::parse_json_noting_duplicates(payload, duplicates_);
  if (!parsed) {
    // Text that does not parse as JSON is remembered as a bytes payload, which makes every later
    // read fail, even of an optional argument.
    bytes_ = true;
    return;
  }
  payload_ = std::move(*parsed);
}

base::Result<Json, ArgError> Args::read(const ArgSpec& spec) const {
  if (bytes_) return Err{ArgError{bytes_payload_text(command_, spec.key)}};
  const Json* value = nullptr;
  // A payload that is valid JSON but no object has no keys to find, so it is treated like an empty
  // one.
  if (payload_.is_object()) {
    auto it = payload_.find(std::string(spec.key));
    if (it != payload_.end()) value = &*it;
  }
  // Null stands for absence only when the argument is optional. For a required one it goes on to
  // the type check, which refuses it for every type but Any.
  if (value == nullptr || (spec.optional && value->is_null())) {
    if (spec.optional) return Json(nullptr);
    return Err{ArgError{missing_key_text(command_, spec.key)}};
  }
  // A key repeated anywhere in this argument (or the argument's own key
  // repeated) is refused; the earliest one is named.
  for (const auto& d : duplicates_) {
    // An empty path means the repeat is among the payload's own keys; otherwise the path's first
    // entry is the argument that contains it. Repeats inside other arguments do not affect this
    // one.
    if (d.path.empty() && d.key == spec.key)
      return Err{ArgError{invalid_args_text(spec.key, command_, duplicate_field_message(d.key))}};
    if (!d.path.empty() && d.path.front() == spec.key)
      return Err{ArgError{invalid_args_text(spec.key, command_, duplicate_field_message(d.key))}};
  }
  auto checked = check_arg_value(spec, *value);
  if (!checked) return Err{ArgError{invalid_args_text(spec.key, command_, checked.error())}};
  return *value;
}

base::Result<std::vector<Json>, ArgError> Args::read_all(const CommandSpec& spec) const {
  std::vector<Json> values;
  values.reserve(spec.args.size());
  // Values keep the order of the spec, and an absent optional still takes its place as null, so a
  // handler can index them by position. The first argument that fails ends the read, and keys the
  // spec does not name are never looked at.
  for (const ArgSpec& a : spec.args) {
    auto v = read(a);
    if (!v) return Err{std::move(v).error()};
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace tr::ipc
