/*
 * Parses JSON under strict rules, writes it back as text, and reads typed fields out of it with
 * errors that name the field. Parsing feeds the library's SAX events to a builder, which tracks
 * the open containers on a stack and attaches each value to the innermost one. Repeated keys
 * either fail the parse or are noted for the caller, with the first value kept. The field readers
 * first find the member and then check its type, returning an error instead of throwing on a
 * mismatch.
 */
#include "tr/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace tr::base {
namespace {

// Builds an ordered_json value from SAX events, refusing duplicate keys and
// nesting deeper than the limit.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // A null duplicates pointer selects the refusing mode; otherwise repeats are appended to that
  // vector, which must outlive the builder.
  explicit StrictBuilder(std::size_t max_depth, std::vector<JsonDuplicate>* duplicates = nullptr)
      : max_depth_(max_depth), duplicates_(duplicates) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    // A hash set per open object: searching the object itself would make an
    // object of n keys cost n^2, which a peer could use to stall a reader.
    if (!keys_.back().insert(k).second) {
      if (!duplicates_) return fail("duplicate key \"" + k + "\"");
      // Noted, and its value read into a place of its own: the first value stays.
      duplicates_->push_back(JsonDuplicate{path_, k});
      // The next value event consumes this flag. If that value is a container, its whole subtree
      // grows inside discarded_, because the stack then points there.
      discard_next_ = true;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Returning false ends the parse, and the first message is the one kept.
    if (error_.empty()) error_ = e.what();
    return false;
  }

  Json& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }
  // Places a finished value into its parent (or as the root) and returns where it went.
  Json* place(Json v) {
    // Cleared before anything else, so only the repeated key's own value is diverted; the children
    // of a diverted container attach to it as usual.
    if (discard_next_) {
      discard_next_ = false;
      discarded_.push_back(std::move(v));
      return &discarded_.back();
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      // Growing an array may move its earlier elements, but the stack holds no pointer to them: a
      // container gets its next child only after the previous one has closed.
      return &parent.back();
    }
    // The key is known to be new: append without the object's linear search.
    auto& entries = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    entries.emplace_back(std::move(pending_key_), std::move(v));
    return &entries.back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // Counts the containers already open, so a limit of 2 accepts [[1]] and refuses [[[1]]]. A
    // limit of 0 still accepts a bare scalar.
    if (stack_.size() >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
    const bool object = v.is_object();
    // The path step must be taken before place runs, since that moves pending_key_ away and adds
    // the child to the array. In {"a":[1,{}]} the inner object gets the path "a", "1": the array
    // holds one element at that moment, so its size is the new index.
    if (duplicates_ && !stack_.empty()) {
      const Json& parent = *stack_.back();
      path_.push_back(parent.is_array() ? std::to_string(parent.size()) : pending_key_);
    }
    stack_.push_back(place(std::move(v)));
    if (object) keys_.emplace_back();
    return true;
  }
  bool close() {
    // Only objects have a key set, so the type must be read before the container leaves the stack.
    if (stack_.back()->is_object()) keys_.pop_back();
    stack_.pop_back();
    // An empty stack means the root has just closed, and the root never added a path step.
    if (duplicates_ && !stack_.empty()) path_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  // Open containers, outermost first, pointing into root_ or discarded_.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;  // one per open object
  // Key of the member whose value is expected next; it is moved into the object along with that
  // value.
  std::string pending_key_;
  std::string error_;
  std::vector<JsonDuplicate>* duplicates_;
  std::vector<std::string> path_;  // where the open container sits, when noting duplicates
  bool discard_next_ = false;
  std::deque<Json> discarded_;  // values of repeated keys; a deque keeps their addresses
};

void sort_keys_into(const Json& v, nlohmann::json& out) {
  // nlohmann::json keeps object keys in a std::map: sorted by byte value.
  if (v.is_object()) {
    out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) sort_keys_into(it.value(), out[it.key()]);
  } else if (v.is_array()) {
    out = nlohmann::json::array();
    for (const auto& e : v) {
      // A null is added first so that the recursion can fill the element in its final place.
      out.push_back(nullptr);
      sort_keys_into(e, out.back());
    }
  } else {
    // Scalars cross between the two JSON types as text, because their object storage differs.
    out = nlohmann::json::parse(v.dump());
  }
}

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

Result<Json, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(max_depth);
  // The final true makes anything but white space after the value an error.
  bool ok = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::detail::input_format_t::json, true);
  if (!ok) return Err{JsonError{builder.error().empty() ? "invalid JSON" : builder.error()}};
  return std::move(builder.result());
}

Result<Json, JsonError> parse_json_noting_duplicates(std::string_view text, std::vector<JsonDuplicate>& duplicates,
                                                     std::size_t max_depth) {
  duplicates.clear();
  StrictBuilder builder(max_depth, &duplicates);
  bool ok = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    // A failed parse leaves no partial notes behind.
    duplicates.clear();
    return Err{JsonError{builder.error().empty() ? "invalid JSON" : builder.error()}};
  }
  return std::move(builder.result());
}

Json json_f32(float v) {
  // JSON has no form for NaN or infinity, so both become null.
  if (!std::isfinite(v)) return Json(nullptr);
  // The shortest text of the float, read back as a double: the writer then
  // prints that same short text instead of the float's full binary expansion.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return Json(static_cast<double>(v));
  // For 0.1f the buffer holds 0.1 and the double prints as 0.1; a plain cast would print
  // 0.10000000149011612.
  double d = 0;
  std::from_chars(buf, end, d);
  return Json(d);
}

Json json_f64(double v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(v);
}

// Compact output with non-ASCII text left as it is. Invalid UTF-8 turns into U+FFFD, where the
// library's default would throw.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_sorted(const Json& value) {
  nlohmann::json sorted;
  sort_keys_into(value, sorted);
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pointer refers into object, so it is valid only while that value lives unchanged. A member
// that is null still counts as present here.
Result<const Json*, JsonError> field(const Json& object, std::string_view key) {
  if (!object.is_object()) return Err{JsonError{"expected an object"}};
  auto it = object.find(std::string(key));
  if (it == object.end()) return Err{JsonError{"missing field " + quoted(key)}};
  return &*it;
}

// A missing member, a null one and a value that is not an object all give nullptr, so callers
// can't tell them apart.
const Json* optional_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string, JsonError> as_string(const Json& v, std::string_view what) {
  if (!v.is_string()) return Err{JsonError{"field " + quoted(what) + " must be a string"}};
  return v.get<std::string>();
}

Result<std::int64_t, JsonError> as_i64(const Json& v, std::string_view what) {
  // The library reports unsigned numbers as integers too, so the signed case has to exclude them;
  // the next test then admits unsigned values up to 2^63 - 1. A float such as 5.0 is refused even
  // though it is whole.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return Err{JsonError{"field " + quoted(what) + " must be an integer"}};
}

Result<std::uint64_t, JsonError> as_u64(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // integer stays signed, so it needs its own test.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return Err{JsonError{"field " + quoted(what) + " must be a non-negative integer"}};
}

Result<std::string, JsonError> read_string(const Json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return Err{f.error()};
  return as_string(**f, key);
}

Result<bool, JsonError> read_bool(const Json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return Err{f.error()};
  if (!(*f)->is_boolean()) return Err{JsonError{"field " + quoted(key) + " must be a boolean"}};
  return (*f)->get<bool>();
}

Result<std::int64_t, JsonError> read_i64(const Json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return Err{f.error()};
  return as_i64(**f, key);
}

Result<std::uint64_t, JsonError> read_u64(const Json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return Err{f.error()};
  return as_u64(**f, key);
}

Result<double, JsonError> read_number(const Json& object, std::string_view key) {
  auto f = field(object, key);
  if (!f) return Err{f.error()};
  if (!(*f)->is_number()) return Err{JsonError{"field " + quoted(key) + " must be a number"}};
  // Integers are accepted as well; beyond 2^53 the conversion to double may round them.
  return (*f)->get<double>();
}

}  // namespace tr::base
