/*
 * Turns protocol messages into JSON text and back, and into a readable trace form. Message and
 * record types offer a fields visitor that passes each key with its value, and the write, read and
 * debug templates recurse through it, choosing a branch by the value's type at compile time. A
 * message's tag sits under "t" beside its fields, and its position in the Msg variant links the
 * tag to the type to build. Reading stops at the first error and returns its text instead of a
 * message.
 */
#include "tr/files/messages.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>

namespace tr::files {
namespace {

using tr::base::Err;
using tr::base::Json;
using tr::base::Result;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::kName)>> : std::true_type {};

// Enumerations: wire names and trace names in variant order.
template <class E>
struct EnumNames;
// An enumerator's numeric value is the index into both arrays, in writing and in reading alike.
// Reordering the enumeration without the arrays would silently change what goes over the wire:
// "symlink" at index 2 is read back as the enumerator with value 2.
template <>
struct EnumNames<EntryKind> {
  static constexpr std::array<std::string_view, 4> wire = {"file", "dir", "symlink", "other"};
  static constexpr std::array<std::string_view, 4> debug = {"File", "Dir", "Symlink", "Other"};
};
template <>
struct EnumNames<ConflictPolicy> {
  static constexpr std::array<std::string_view, 4> wire = {"overwrite", "skip", "rename", "newerOnly"};
  static constexpr std::array<std::string_view, 4> debug = {"Overwrite", "Skip", "Rename", "NewerOnly"};
};
template <>
struct EnumNames<VerifyMode> {
  static constexpr std::array<std::string_view, 2> wire = {"chunks", "full"};
  static constexpr std::array<std::string_view, 2> debug = {"Chunks", "Full"};
};
template <>
struct EnumNames<ErrorCode> {
  static constexpr std::array<std::string_view, 8> wire = {"badRequest", "unauthorized", "forbidden",    "pathEscape",
                                                           "notFound",   "exists",       "hashMismatch", "io"};
  static constexpr std::array<std::string_view, 8> debug = {"BadRequest", "Unauthorized", "Forbidden",    "PathEscape",
                                                            "NotFound",   "Exists",       "HashMismatch", "Io"};
};

// ---- writing -------------------------------------------------------------
//
// The writer appends to a text, or to a counter that only adds up the bytes
// (the size of a message without writing it out).

struct SizeCounter {
  // Bytes counted so far. The members mirror the std::string calls the writer makes, so one set of
  // templates serves both outputs and the count matches the written text.
  std::size_t n = 0;
  void push_back(char) { ++n; }
  void append(std::string_view s) { n += s.size(); }
  void append(const char* begin, const char* end) { n += static_cast<std::size_t>(end - begin); }
  SizeCounter& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

template <class Out>
void write_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Plain char may be signed. Without this conversion a UTF-8 byte from 0x80 up could be
    // negative, pass the test for control characters and be escaped instead of copied through.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <class Out, class I>
void write_int(Out& out, I v) {
  // The longest 64-bit decimal, sign included, takes 20 characters, so the conversion always fits
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Declared ahead because records and values call each other: a record writes its values, and a
// value may itself be a record.
template <class Out, class T>
void write_value(Out& out, const T& v);

template <class Out, class R>
void write_record(Out& out, const R& r) {
  out.push_back('{');
  bool first = true;
  // The cast allows the visitor to be called on a const record; the lambda takes each value by
  // const reference and only reads it.
  const_cast<R&>(r).fields([&](std::string_view key, const auto& v) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    // Keys are written without escaping, so a field name must not contain a quote, a backslash or
    // a control character.
    out.append(key);
    out += "\":";
    write_value(out, v);
  });
  out.push_back('}');
}

template <class Out, class T>
void write_value(Out& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Tested before the integral branch below, because bool also counts as an integral type.
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    write_int(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    out.push_back('"');
    out.append(EnumNames<T>::wire[static_cast<std::size_t>(v)]);
    out.push_back('"');
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional is written as null rather than left out; the reader accepts both forms.
    if (v)
      write_value(out, *v);
    else
      out += "null";
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      write_value(out, v[i]);
    }
    out.push_back(']');
  } else {
    write_record(out, v);
  }
}

// ---- reading -------------------------------------------------------------

struct ReadCtx {
  std::string error;
  // Keeps only the first message, which is the one closest to the cause, and returns false so that
  // a caller can report and leave in one statement.
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
};

std::string q(std::string_view key) { return "`" + std::string(key) + "`"; }

template <class T>
bool read_value(ReadCtx& cx, const Json& j, std::string_view what, T& out);

// Looks up the declared fields only, so unknown keys in the object are ignored; that is also how
// the "t" of a message passes through. After a failure the record may be partly filled and must
// not be used.
template <class R>
bool read_record(ReadCtx& cx, const Json& j, std::string_view what, R& r) {
  if (!j.is_object()) return cx.fail("wrong type: " + q(what) + " must be an object");
  bool ok = true;
  r.fields([&](std::string_view key, auto& v) {
    // The visitor cannot be stopped midway, so after a failure the remaining fields are passed
    // over here.
    if (!ok) return;
    using V = std::decay_t<decltype(v)>;
    auto it = j.find(std::string(key));
    if (it == j.end()) {
      if constexpr (IsOptional<V>::value) {
        v.reset();  // an absent optional field reads as null
        return;
      } else {
        ok = cx.fail("missing field " + q(key));
        return;
      }
    }
    ok = read_value(cx, *it, key, v);
  });
  return ok;
}

template <class T>
bool read_value(ReadCtx& cx, const Json& j, std::string_view what, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return cx.fail("wrong type: " + q(what) + " must be a string");
    out = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return cx.fail("wrong type: " + q(what) + " must be true or false");
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Non-negative numbers are held as unsigned, so they are checked against the signed limit
    // first: 9223372036854775808 is refused instead of wrapping to a negative value.
    if (j.is_number_unsigned()) {
      std::uint64_t u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return cx.fail("wrong type: " + q(what) + " is out of range");
      out = static_cast<std::int64_t>(u);
      return true;
    }
    // A number with a fraction or exponent is not an integer here, so 1.0 is refused as well.
    if (!j.is_number_integer()) return cx.fail("wrong type: " + q(what) + " must be an integer");
    out = j.get<std::int64_t>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t u;
    if (j.is_number_unsigned())
      u = j.get<std::uint64_t>();
    else if (j.is_number_integer() && j.get<std::int64_t>() >= 0)
      u = static_cast<std::uint64_t>(j.get<std::int64_t>());
    else
      return cx.fail("wrong type: " + q(what) + " must be a non-negative integer");
    // Refuses what the narrower type cannot hold: 4294967296 for a 32-bit unsigned field would
    // otherwise become 0.
    if (u > std::numeric_limits<T>::max()) return cx.fail("wrong type: " + q(what) + " is out of range");
    out = static_cast<T>(u);
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    if (!j.is_string()) return cx.fail("wrong type: " + q(what) + " must be a string");
    const auto& s = j.get_ref<const std::string&>();
    const auto& names = EnumNames<T>::wire;
    // The comparison is exact, including case, and the position found becomes the enumerator's
    // value.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) {
        out = static_cast<T>(i);
        return true;
      }
    return cx.fail("wrong type: unknown value \"" + s + "\" of " + q(what));
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    // A value must exist before it can be read into. If that read fails, the optional stays
    // filled, which is harmless only because the caller drops the whole result.
    out.emplace();
    return read_value(cx, j, what, *out);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return cx.fail("wrong type: " + q(what) + " must be a list");
    out.clear();
    out.resize(j.size());
    std::size_t i = 0;
    // Elements are read under the list's own name, so an error names the list and not the position
    // in it.
    for (const auto& e : j)
      if (!read_value(cx, e, what, out[i++])) return false;
    return true;
  } else {
    return read_record(cx, j, what, out);
  }
}

// ---- debug ---------------------------------------------------------------

std::string debug_key(std::string_view key) {
  // The trace form spells these two keys differently from the wire; other keys are printed
  // unchanged.
  if (key == "mtimeMs") return "mtime_ms";
  if (key == "chunkSize") return "chunk_size";
  return std::string(key);
}

void debug_string(std::string& out, std::string_view s) { write_string(out, s); }

template <class T>
void debug_value(std::string& out, const T& v);

template <class R>
void debug_record(std::string& out, const R& r) {
  out.append(R::kName);
  bool first = true;
  const_cast<R&>(r).fields([&](std::string_view key, const auto& v) {
    // The opening brace comes with the first field, so a record without fields prints as its bare
    // name.
    out += first ? " { " : ", ";
    first = false;
    out += debug_key(key);
    out += ": ";
    debug_value(out, v);
  });
  if (!first) out += " }";
}

template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    debug_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    write_int(out, v);
  } else if constexpr (std::is_enum_v<T>) {
    out.append(EnumNames<T>::debug[static_cast<std::size_t>(v)]);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      out += "Some(";
      debug_value(out, *v);
      out += ")";
    } else {
      out += "None";
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_value(out, v[i]);
    }
    out.push_back(']');
  } else {
    debug_record(out, v);
  }
}

// Expands the variant's alternatives in order, so entry i is the tag of alternative i. Both the
// tag lookup and the choice of type in reading depend on this.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> tags_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Msg>::kTag...};
}
constexpr auto kTags = tags_of(std::make_index_sequence<std::variant_size_v<Msg>>());

template <std::size_t I = 0>
bool read_variant(ReadCtx& cx, std::size_t index, const Json& j, Msg& out) {
  if constexpr (I < std::variant_size_v<Msg>) {
    if (index == I) {
      // Read into a local first, so that a failed read leaves the output untouched.
      std::variant_alternative_t<I, Msg> m;
      if (!read_record(cx, j, "message", m)) return false;
      out = std::move(m);
      return true;
    }
    return read_variant<I + 1>(cx, index, j, out);
  } else {
    return false;
  }
}

}  // namespace

// The message must hold an alternative; a variant left valueless by an exception has no valid
// index.
std::string_view msg_tag(const Msg& m) { return kTags[m.index()]; }

namespace {

template <class Out>
void write_msg_to(const Msg& m, Out& out) {
  std::visit(
      [&](const auto& v) {
        // The tag always comes first, so every field can start with a comma. A message without
        // fields is just the tag in braces.
        out += "{\"t\":\"";
        out.append(v.kTag);
        out.push_back('"');
        const_cast<std::decay_t<decltype(v)>&>(v).fields([&](std::string_view key, const auto& f) {
          out += ",\"";
          out.append(key);
          out += "\":";
          write_value(out, f);
        });
        out.push_back('}');
      },
      m);
}

}  // namespace

// Appends to the text and does not clear it first.
void write_msg_into(const Msg& m, std::string& out) { write_msg_to(m, out); }

std::size_t msg_json_size(const Msg& m) {
  SizeCounter counter;
  write_msg_to(m, counter);
  return counter.n;
}

// Counts the entry's own object only; a comma between entries in a list is not included.
std::size_t json_size(const FileEntry& e) {
  SizeCounter counter;
  write_record(counter, e);
  return counter.n;
}

std::string write_msg(const Msg& m) {
  std::string out;
  out.reserve(128);
  write_msg_into(m, out);
  return out;
}

tr::base::Result<Msg, MsgReadError> read_msg(std::string_view text) {
  auto doc = tr::base::parse_json(text, 127);
  if (!doc) return Err{MsgReadError{"invalid message: " + doc.error().text}};
  const Json& j = *doc;
  if (!j.is_object()) return Err{MsgReadError{"not an object: a message must be a JSON object"}};
  auto t = j.find("t");
  if (t == j.end()) return Err{MsgReadError{"missing tag: no key \"t\""}};
  if (!t->is_string()) return Err{MsgReadError{"wrong type: \"t\" must be a string"}};
  // Refers into the parsed document, which therefore has to stay alive until the function returns.
  const auto& tag = t->get_ref<const std::string&>();
  // The table's size stands for no match, since valid indexes end one below it.
  std::size_t index = kTags.size();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) index = i;
  if (index == kTags.size()) {
    std::string all;
    for (auto k : kTags) {
      if (!all.empty()) all += ", ";
      all.append(k);
    }
    return Err{MsgReadError{"unknown tag \"" + tag + "\", expected one of " + all}};
  }
  ReadCtx cx;
  Msg out;
  // The tag is put in front of the field error, giving for example: in "x": missing field `path`.
  if (!read_variant(cx, index, j, out)) return Err{MsgReadError{"in \"" + tag + "\": " + cx.error}};
  return out;
}

std::string msg_debug_fmt(const Msg& m) {
  std::string out;
  std::visit([&](const auto& v) { debug_record(out, v); }, m);
  return out;
}

// Cuts after at most n UTF-8 characters, never inside a well-formed one: with n = 2, an "a"
// followed by a two-byte character keeps three bytes.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation or invalid byte counts as one character, so the loop always advances.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text claims more bytes than remain; the limit keeps the
    // index inside.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// The returned view points into a static table, so it stays valid for the whole run. The value
// must be a named enumerator, as it indexes the table unchecked.
std::string_view wire_name(EntryKind v) { return EnumNames<EntryKind>::wire[static_cast<std::size_t>(v)]; }
std::string_view wire_name(ConflictPolicy v) { return EnumNames<ConflictPolicy>::wire[static_cast<std::size_t>(v)]; }
std::string_view wire_name(VerifyMode v) { return EnumNames<VerifyMode>::wire[static_cast<std::size_t>(v)]; }
std::string_view wire_name(ErrorCode v) { return EnumNames<ErrorCode>::wire[static_cast<std::size_t>(v)]; }

}  // namespace tr::files
