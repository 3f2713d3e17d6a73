#pragma once
// One record read from either form a writer may give it: an object (keys in
// any order, keys the reader does not know skipped) or an array of the
// field values in declared order. The array form may leave off trailing
// fields the reader can do without, never hold more values than there are
// fields, and may start after a tag the caller has already read.
//
// The reader only finds values; what a value must be, and the display text
// of a fault, stay with the caller, whose texts its peers and tests know.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::base {

class JsonRecord {
 public:
  struct ShapeError {
    enum class Kind {
      NotRecord,  // neither an object nor an array
      Length,     // an array with too few or too many values
    };
    Kind kind = Kind::NotRecord;
    std::size_t length = 0;  // Length: the values the array held (after the offset)

    // The length fault as record_length_text gives it; `not_record` for the other.
    std::string message(std::string_view record, std::size_t fields, std::string not_record) const;
  };

  // `keys` in declared order (it must outlive the record); `min_values`: the
  // fewest values the array form may hold; `offset`: where the values start
  // in the array form.
  static Result<JsonRecord, ShapeError> open(const Json& value, std::span<const std::string_view> keys,
                                             std::size_t min_values, std::size_t offset = 0);
  // Every field present in the array form.
  static Result<JsonRecord, ShapeError> open(const Json& value, std::span<const std::string_view> keys) {
    return open(value, keys, keys.size());
  }

  std::size_t size() const { return keys_.size(); }
  std::string_view key(std::size_t i) const { return keys_[i]; }
  bool from_array() const { return value_->is_array(); }

  // Field i's value (null included), or nullptr when the record leaves it out.
  const Json* get(std::size_t i) const;
  // The same by key; nullptr as well for a key that is not one of the fields.
  const Json* get(std::string_view key) const;
  // Field i's value; left out is "missing field `key`".
  Result<const Json*, JsonError> required(std::size_t i) const;

 private:
  JsonRecord(const Json& value, std::span<const std::string_view> keys, std::size_t offset)
      : value_(&value), keys_(keys), offset_(offset) {}

  const Json* value_;
  std::span<const std::string_view> keys_;
  std::size_t offset_;
};

// "invalid length 3, expected struct Op with 2 elements" ("1 element" for one).
std::string record_length_text(std::size_t found, std::string_view record, std::size_t fields);

}  // namespace tr::base
