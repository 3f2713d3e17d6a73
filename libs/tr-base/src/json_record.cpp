/*
 * Reads a record that may be written either as a JSON object or as an array of its values in key
 * order. Opening checks the shape, and afterwards the getters hide which form was used: an index
 * picks an array position or looks up the key of that number.
 */
#include "tr/base/json_record.hpp"

#include <algorithm>

namespace tr::base {

Result<JsonRecord, JsonRecord::ShapeError> JsonRecord::open(const Json& value, std::span<const std::string_view> keys,
                                                            std::size_t min_values, std::size_t offset) {
  if (value.is_array()) {
    // The first offset elements are not part of the record: with offset 1, an array of 3 holds 2
    // values. A shorter array counts as 0, which avoids unsigned wrap-around.
    const std::size_t n = value.size() >= offset ? value.size() - offset : 0;
    if (n < min_values || n > keys.size()) return Err{ShapeError{ShapeError::Kind::Length, n}};
  } else if (!value.is_object()) {
    // For an object, missing or unknown keys are not checked here; required reports a missing one
    // later.
    return Err{ShapeError{ShapeError::Kind::NotRecord, 0}};
  }
  return JsonRecord(value, keys, offset);
}

const Json* JsonRecord::get(std::size_t i) const {
  if (i >= keys_.size()) return nullptr;
  if (value_->is_array()) return offset_ + i < value_->size() ? &(*value_)[offset_ + i] : nullptr;
  auto it = value_->find(std::string(keys_[i]));
  return it == value_->end() ? nullptr : &*it;
}

const Json* JsonRecord::get(std::string_view key) const {
  const auto it = std::find(keys_.begin(), keys_.end(), key);
  return it == keys_.end() ? nullptr : get(static_cast<std::size_t>(it - keys_.begin()));
}

// The index must be below the number of keys, as the error text reads keys_[i]. A null value
// counts as present.
Result<const Json*, JsonError> JsonRecord::required(std::size_t i) const {
  const Json* v = get(i);
  if (v == nullptr) return Err{JsonError{"missing field `" + std::string(keys_[i]) + "`"}};
  return v;
}

std::string JsonRecord::ShapeError::message(std::string_view record, std::size_t fields, std::string not_record) const {
  return kind == Kind::Length ? record_length_text(length, record, fields) : not_record;
}

std::string record_length_text(std::size_t found, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(record) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace tr::base
