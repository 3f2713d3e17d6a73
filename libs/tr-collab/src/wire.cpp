/*
 * Converts sync messages to and from JSON text. Decoding parses with a depth limit, finds the tag
 * that names the message type, and reads that type's fields; the first failure ends it and is
 * returned as a WireError. Encoding visits the message with a writer that leaves the object open
 * for the caller to close. Op lists have a second encoder that splits them over several messages
 * and writes the same form by hand, so the two must agree.
 */
#include "tr/collab/wire.hpp"

#include <array>

#include "json_read.hpp"
#include "tr/base/base64.hpp"
#include "tr/base/json_text.hpp"

namespace tr::collab {

using detail::Fields;
using tr::base::Err;
using tr::base::Json;

namespace {

// The index found here also picks the entry in kNames and the case in read_fields, so the three
// must keep one order.
constexpr std::array<std::string_view, 5> kTags = {"hello", "ops", "presence", "blobWant", "blobChunk"};
constexpr std::array<std::string_view, 5> kNames = {"Hello", "Ops", "Presence", "BlobWant", "BlobChunk"};

WireError wire_error(ReadError e) { return WireError{std::move(e.text)}; }

// The strict parser refuses a repeated key; say so in the form of the other field errors.
WireError parse_error(const std::string& text) {
  constexpr std::string_view kDup = "duplicate key \"";
  // The prefix is 15 characters long, so the 18 characters of duplicate key "vv" leave 18 - 15 - 1
  // = 2 for the name, without its closing quote.
  if (text.rfind(kDup, 0) == 0 && text.size() > kDup.size() && text.back() == '"')
    return WireError{"duplicate field `" + text.substr(kDup.size(), text.size() - kDup.size() - 1) + "`"};
  return WireError{text};
}

// Offset is 0 for an object and 1 for an array, where element 0 is the tag. The numbers given to
// the field readers are positions in the key lists here.
ReadResult<Wire> read_fields(std::size_t index, const Json& v, std::size_t offset) {
  static constexpr std::array<std::string_view, 1> kHello = {"vv"};
  static constexpr std::array<std::string_view, 1> kOps = {"ops"};
  static constexpr std::array<std::string_view, 1> kPresence = {"p"};
  static constexpr std::array<std::string_view, 1> kWant = {"id"};
  static constexpr std::array<std::string_view, 4> kChunk = {"id", "off", "total", "data"};
  const std::string expecting = "struct variant Wire::" + std::string(kNames[index]);
  switch (index) {
    case 0: {
      TR_TRY(f, Fields::open(v, expecting, kHello, offset));
      TR_TRY(vv_v, f.required(0));
      TR_TRY(vv, read_pair_list(*vv_v));
      return Wire{Hello{std::move(vv)}};
    }
    case 1: {
      TR_TRY(f, Fields::open(v, expecting, kOps, offset));
      TR_TRY(ops_v, f.required(0));
      TR_TRY(ops, read_ops(*ops_v));
      return Wire{Ops{std::move(ops)}};
    }
    case 2: {
      TR_TRY(f, Fields::open(v, expecting, kPresence, offset));
      TR_TRY(p_v, f.required(0));
      TR_TRY(p, read_presence(*p_v));
      return Wire{PresenceMsg{p}};
    }
    case 3: {
      TR_TRY(f, Fields::open(v, expecting, kWant, offset));
      TR_TRY(id, f.string(0));
      return Wire{BlobWant{std::move(id)}};
    }
    default: {
      TR_TRY(f, Fields::open(v, expecting, kChunk, offset));
      TR_TRY(id, f.string(0));
      TR_TRY(off, f.u64(1));
      TR_TRY(total, f.u64(2));
      TR_TRY(data_text, f.string(3));
      auto data = tr::base::base64_decode(data_text);
      if (!data) return Err{ReadError{"bad base64"}};
      return Wire{BlobChunk{std::move(id), off, total, std::move(*data)}};
    }
  }
}

ReadResult<std::size_t> read_tag(const Json& t) {
  if (!t.is_string()) return Err{detail::type_error(t, "variant identifier")};
  return detail::lookup_name(t.get_ref<const std::string&>(), kTags);
}

// Accepts an object with the tag under w, or an array with the tag first, such as ["blobWant",
// id]. The encoders write the object form only.
ReadResult<Wire> read_wire(const Json& v) {
  if (v.is_object()) {
    auto t = v.find("w");
    if (t == v.end()) return Err{ReadError{"missing field `w`"}};
    TR_TRY(index, read_tag(*t));
    return read_fields(index, v, 0);
  }
  if (v.is_array()) {
    if (v.empty()) return Err{ReadError{"invalid length 0, expected internally tagged enum Wire"}};
    TR_TRY(index, read_tag(v[0]));
    return read_fields(index, v, 1);
  }
  return Err{detail::type_error(v, "internally tagged enum Wire")};
}

struct Writer {
  std::string& out;
  void tag(std::string_view t) {
    out += "{\"w\":";
    tr::base::append_json_string(out, t);
  }
  void operator()(const Hello& m) {
    tag("hello");
    out += ",\"vv\":";
    write_pair_list(out, m.vv);
  }
  void operator()(const Ops& m) {
    tag("ops");
    out += ",\"ops\":";
    write_ops(out, m.ops);
  }
  void operator()(const PresenceMsg& m) {
    tag("presence");
    out += ",\"p\":";
    write_presence(out, m.p);
  }
  void operator()(const BlobWant& m) {
    tag("blobWant");
    out += ",\"id\":";
    tr::base::append_json_string(out, m.id);
  }
  void operator()(const BlobChunk& m) {
    tag("blobChunk");
    out += ",\"id\":";
    tr::base::append_json_string(out, m.id);
    out += ",\"off\":" + std::to_string(m.off);
    out += ",\"total\":" + std::to_string(m.total);
    out += ",\"data\":\"";
    // Base64 text has no quote or backslash, so it needs no JSON escaping as the id does.
    out += tr::base::base64_encode(m.data);
    out += '"';
  }
};

}  // namespace

std::string encode_wire(const Wire& message) {
  std::string out;
  std::visit(Writer{out}, message);
  out += '}';
  return out;
}

// Fills messages greedily and keeps the op order: five small ops with max_ops 2 give messages of
// 2, 2 and 1. An empty list gives none. An op over the byte limit by itself still goes out alone,
// so a size check remains with the code that sends.
std::vector<std::string> encode_ops_messages(const std::vector<Op>& ops, std::size_t max_ops) {
  static constexpr std::string_view kHead = "{\"w\":\"ops\",\"ops\":[";
  static constexpr std::string_view kTail = "]}";
  std::vector<std::string> out;
  std::string current;
  std::size_t count = 0;
  std::string one;
  for (const auto& op : ops) {
    one.clear();
    write_op(one, op);
    // The 1 is for the comma before the op. The tail is counted though it is added last, so a
    // message that reaches the limit exactly still fits.
    const bool fits =
        count > 0 && count < max_ops && current.size() + 1 + one.size() + kTail.size() <= kMaxMessageBytes;
    if (count > 0 && !fits) {
      out.push_back(current + std::string(kTail));
      count = 0;
    }
    if (count == 0)
      current = kHead;
    else
      current += ',';
    current += one;
    ++count;
  }
  if (count > 0) out.push_back(current + std::string(kTail));
  return out;
}

tr::base::Result<Wire, WireError> decode_wire(std::string_view bytes) {
  auto json = tr::base::parse_json(bytes, kMaxMessageDepth);
  if (!json) return Err{parse_error(json.error().text)};
  auto wire = read_wire(*json);
  if (!wire) return Err{wire_error(std::move(wire).error())};
  return std::move(*wire);
}

}  // namespace tr::collab
