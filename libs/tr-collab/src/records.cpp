/*
 * Turns collaboration records (ops with their kinds, attachments, settings, presence and pair
 * lists) into compact JSON text and reads them back from parsed JSON. The writers append to a
 * string the caller owns; the readers return a ReadResult and stop at the first error, which
 * TR_TRY passes up. For an op the path is write_op, write_op_kind, KindWriter, and on the way back
 * read_op, read_op_kind, read_kind_tag, read_kind_fields. Both directions rest on one numbering: a
 * kind's index in the OpKind variant is also its place in the name tables and its case in
 * read_kind_fields, so these must change together.
 */
#include "tr/collab/records.hpp"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include "json_read.hpp"
#include "tr/base/json_text.hpp"

namespace tr::collab {

using detail::Fields;
using tr::base::Err;
using tr::base::Json;

namespace {

// In this and the next three tables an entry's position is the numeric value of its enumerator:
// layer_name and its siblings index by the value, and read_enum casts the found position back.
// Reordering a table without its enum would swap meanings with no compile error.
constexpr std::array<std::string_view, 2> kLayerNames = {"screen", "board"};
constexpr std::array<std::string_view, 5> kToolNames = {"pen", "highlighter", "arrow", "rect", "text"};
constexpr std::array<std::string_view, 3> kRoleNames = {"presenter", "viewer", "viewOnly"};
constexpr std::array<std::string_view, 3> kSettingNames = {"viewOnly", "whiteboard", "viewerInk"};
// Ordered as the alternatives of OpKind, since kind_tag looks up k.index() here. For example
// "undo" is entry 6, which case 6 of read_kind_fields reads. If kOpKindCount grew without a new
// entry, the code would still compile and the last tag would be an empty string.
constexpr std::array<std::string_view, kOpKindCount> kKindTags = {
    "join",  "leave",   "chat",          "shapeBegin", "shapeAppend", "shapeEnd", "undo",
    "clear", "setRole", "setController", "raiseHand",  "setSetting",  "recording"};
// Used just for error texts such as "struct variant OpKind::Undo", in the same order as kKindTags.
constexpr std::array<std::string_view, kOpKindCount> kKindNames = {
    "Join",  "Leave",   "Chat",          "ShapeBegin", "ShapeAppend", "ShapeEnd", "Undo",
    "Clear", "SetRole", "SetController", "RaiseHand",  "SetSetting",  "Recording"};

// ---- writing ----

void put_u64(std::string& out, u64 v) { out += std::to_string(v); }
void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void put_str(std::string& out, std::string_view s) { tr::base::append_json_string(out, s); }
void key(std::string& out, std::string_view k) {
  put_str(out, k);
  out += ':';
}
void put_point(std::string& out, const Point& p) {
  out += '[';
  tr::base::append_json_f32(out, p.x);
  out += ',';
  tr::base::append_json_f32(out, p.y);
  out += ']';
}
void put_points(std::string& out, const std::vector<Point>& pts) {
  out += '[';
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i) out += ',';
    put_point(out, pts[i]);
  }
  out += ']';
}

// Appends the fields of one kind after the tag that write_op_kind has already written, which is
// why each field, even the first, starts with a comma. The keys must match the key lists in
// read_kind_fields. std::visit needs an overload for each alternative, so a new kind does not
// compile until it is handled here.
struct KindWriter {
  std::string& out;
  void operator()(const Join& k) {
    out += ',';
    key(out, "name");
    put_str(out, k.name);
    out += ',';
    key(out, "color");
    put_str(out, k.color);
  }
  // With no fields the result is just {"t":"leave"}.
  void operator()(const Leave&) {}
  void operator()(const Chat& k) {
    out += ',';
    key(out, "text");
    put_str(out, k.text);
    out += ',';
    key(out, "attachments");
    out += '[';
    for (std::size_t i = 0; i < k.attachments.size(); ++i) {
      if (i) out += ',';
      write_attachment(out, k.attachments[i]);
    }
    out += ']';
  }
  void operator()(const ShapeBegin& k) {
    out += ',';
    key(out, "layer");
    put_str(out, layer_name(k.layer));
    out += ',';
    key(out, "tool");
    put_str(out, tool_name(k.tool));
    out += ',';
    key(out, "color");
    put_str(out, k.color);
    out += ',';
    key(out, "width");
    tr::base::append_json_f32(out, k.width);
    out += ',';
    key(out, "fade");
    put_bool(out, k.fade);
    out += ',';
    key(out, "points");
    put_points(out, k.points);
    out += ',';
    key(out, "text");
    // The key is written even without a text, as null, which Fields::optional reads the same way
    // as a missing key.
    if (k.text)
      put_str(out, *k.text);
    else
      out += "null";
  }
  void operator()(const ShapeAppend& k) {
    out += ',';
    key(out, "shape_seq");
    put_u64(out, k.shape_seq);
    out += ',';
    key(out, "points");
    put_points(out, k.points);
  }
  void operator()(const ShapeEnd& k) {
    out += ',';
    key(out, "shape_seq");
    put_u64(out, k.shape_seq);
  }
  void operator()(const Undo& k) {
    out += ',';
    key(out, "shape_seq");
    put_u64(out, k.shape_seq);
  }
  void operator()(const Clear& k) {
    out += ',';
    key(out, "layer");
    put_str(out, layer_name(k.layer));
    out += ',';
    key(out, "seen");
    write_pair_list(out, k.seen);
  }
  void operator()(const SetRole& k) {
    out += ',';
    key(out, "actor");
    put_u64(out, k.actor);
    out += ',';
    key(out, "role");
    put_str(out, role_name(k.role));
  }
  void operator()(const SetController& k) {
    out += ',';
    key(out, "actor");
    // No controller is written as null, not as actor 0, so 0 stays usable as an actor number.
    if (k.actor)
      put_u64(out, *k.actor);
    else
      out += "null";
  }
  void operator()(const RaiseHand& k) {
    out += ',';
    key(out, "up");
    put_bool(out, k.up);
  }
  void operator()(const SetSetting& k) {
    out += ',';
    key(out, "setting");
    write_setting(out, k.setting);
  }
  void operator()(const Recording& k) {
    out += ',';
    key(out, "on");
    put_bool(out, k.on);
    // Unlike the text of ShapeBegin, an empty reason leaves the whole key out, so a plain
    // recording op is {"t":"recording","on":true}.
    if (k.stopped) {
      out += ',';
      key(out, "stopped");
      put_str(out, *k.stopped);
    }
  }
};

// ---- reading ----

template <class E, std::size_t N>
ReadResult<E> read_enum(const Json& v, const std::array<std::string_view, N>& names, std::string_view what) {
  // read_name takes the plain string as well as {"name": null} and {"name": {}}. The position it
  // returns is below N, so the cast is valid as long as the table lists the enumerators from 0 in
  // order.
  auto i = detail::read_name(v, names, what);
  if (!i) return Err{std::move(i).error()};
  return static_cast<E>(*i);
}

// Takes exactly two numbers, integers included, so [1, 2.5] is valid. A value too large for a
// float becomes infinity in read_f32 instead of an error.
ReadResult<Point> read_point(const Json& v) {
  if (!v.is_array()) return Err{ReadError{"invalid type: " + describe_json(v) + ", expected an array of length 2"}};
  if (v.size() != 2)
    return Err{ReadError{"invalid length " + std::to_string(v.size()) + ", expected an array of length 2"}};
  auto x = detail::read_f32(v[0]);
  if (!x) return Err{std::move(x).error()};
  auto y = detail::read_f32(v[1]);
  if (!y) return Err{std::move(y).error()};
  return Point{*x, *y};
}

// One bad point fails the whole list; no partial list is returned. An empty array gives an empty
// vector.
ReadResult<std::vector<Point>> read_points(const Json& v) {
  if (!v.is_array()) return Err{ReadError{"invalid type: " + describe_json(v) + ", expected a sequence"}};
  std::vector<Point> pts;
  pts.reserve(v.size());
  for (const auto& e : v) {
    auto p = read_point(e);
    if (!p) return Err{std::move(p).error()};
    pts.push_back(*p);
  }
  return pts;
}

// Reads the fields of the kind numbered index. The offset is where the fields start in the array
// form: 1 there, to step over the tag, and 0 for an object, where "t" is skipped as an unknown
// key. For example ["undo", 42] arrives with index 6 and offset 1, so field 0 is 42 and the result
// is Undo{42}.
ReadResult<OpKind> read_kind_fields(std::size_t index, const Json& v, std::size_t offset) {
  static constexpr std::array<std::string_view, 2> kJoin = {"name", "color"};
  static constexpr std::array<std::string_view, 2> kChat = {"text", "attachments"};
  // The order of each key list is the order of values in the array form and also the numbering
  // used by calls such as f.string(2) below. Moving a key changes both.
  static constexpr std::array<std::string_view, 7> kShapeBegin = {"layer", "tool",   "color", "width",
                                                                  "fade",  "points", "text"};
  static constexpr std::array<std::string_view, 2> kShapeAppend = {"shape_seq", "points"};
  static constexpr std::array<std::string_view, 1> kShapeSeq = {"shape_seq"};
  static constexpr std::array<std::string_view, 2> kClear = {"layer", "seen"};
  static constexpr std::array<std::string_view, 2> kSetRole = {"actor", "role"};
  static constexpr std::array<std::string_view, 1> kActor = {"actor"};
  static constexpr std::array<std::string_view, 1> kUp = {"up"};
  static constexpr std::array<std::string_view, 1> kSetting = {"setting"};
  static constexpr std::array<std::string_view, 2> kRecording = {"on", "stopped"};
  static constexpr std::array<std::string_view, 0> kNone = {};

  const std::string expecting = "struct variant OpKind::" + std::string(kKindNames[index]);
  // This overload of Fields::open asks the array form for all keys, so even a field read with
  // optional must be present there, as null if it has no value. The object form may leave such a
  // key out.
  auto open = [&](std::span<const std::string_view> keys) { return Fields::open(v, expecting, keys, offset); };

  switch (index) {
    // Each case needs its own braces: TR_TRY declares locals, and a jump to a later case label
    // past their initialisation does not compile.
    case 0: {
      TR_TRY(f, open(kJoin));
      TR_TRY(name, f.string(0));
      TR_TRY(color, f.string(1));
      return OpKind{Join{std::move(name), std::move(color)}};
    }
    case 1: {
      // Opened although there is nothing to read, because this still checks the shape: ["leave",
      // 1] is refused for its extra value.
      TR_TRY(f, open(kNone));
      (void)f;
      return OpKind{Leave{}};
    }
    case 2: {
      TR_TRY(f, open(kChat));
      TR_TRY(text, f.string(0));
      // Points into v rather than copying the list, so it is valid only while v lives.
      TR_TRY(list, f.required(1));
      if (!list->is_array()) return Err{ReadError{"invalid type: " + describe_json(*list) + ", expected a sequence"}};
      std::vector<Attachment> atts;
      for (const auto& e : *list) {
        TR_TRY(a, read_attachment(e));
        atts.push_back(std::move(a));
      }
      return OpKind{Chat{std::move(text), std::move(atts)}};
    }
    case 3: {
      TR_TRY(f, open(kShapeBegin));
      ShapeBegin s;
      TR_TRY(layer_v, f.required(0));
      TR_TRY(layer, (read_enum<Layer>(*layer_v, kLayerNames, "enum Layer")));
      TR_TRY(tool_v, f.required(1));
      TR_TRY(tool, (read_enum<Tool>(*tool_v, kToolNames, "enum Tool")));
      TR_TRY(color, f.string(2));
      TR_TRY(width_v, f.required(3));
      TR_TRY(width, detail::read_f32(*width_v));
      TR_TRY(fade, f.boolean(4));
      TR_TRY(points_v, f.required(5));
      TR_TRY(points, read_points(*points_v));
      // Success here can still hold nullptr, for a text that is absent or null, so the pointer
      // needs its own test before use.
      TR_TRY(text_v, f.optional(6));
      s.layer = layer;
      s.tool = tool;
      s.color = std::move(color);
      s.width = width;
      s.fade = fade;
      s.points = std::move(points);
      if (text_v) {
        if (!text_v->is_string())
          return Err{ReadError{"invalid type: " + describe_json(*text_v) + ", expected a string"}};
        s.text = text_v->get<std::string>();
      }
      return OpKind{std::move(s)};
    }
    case 4: {
      TR_TRY(f, open(kShapeAppend));
      TR_TRY(seq, f.u64(0));
      TR_TRY(points_v, f.required(1));
      TR_TRY(points, read_points(*points_v));
      return OpKind{ShapeAppend{seq, std::move(points)}};
    }
    case 5:
    // Both kinds carry a single shape_seq and differ only in the type built at the end.
    case 6: {
      TR_TRY(f, open(kShapeSeq));
      TR_TRY(seq, f.u64(0));
      if (index == 5) return OpKind{ShapeEnd{seq}};
      return OpKind{Undo{seq}};
    }
    case 7: {
      TR_TRY(f, open(kClear));
      TR_TRY(layer_v, f.required(0));
      TR_TRY(layer, (read_enum<Layer>(*layer_v, kLayerNames, "enum Layer")));
      TR_TRY(seen_v, f.required(1));
      TR_TRY(seen, read_pair_list(*seen_v));
      return OpKind{Clear{layer, std::move(seen)}};
    }
    case 8: {
      TR_TRY(f, open(kSetRole));
      TR_TRY(actor, f.u64(0));
      TR_TRY(role_v, f.required(1));
      TR_TRY(role, (read_enum<Role>(*role_v, kRoleNames, "enum Role")));
      return OpKind{SetRole{actor, role}};
    }
    case 9: {
      TR_TRY(f, open(kActor));
      TR_TRY(actor_v, f.optional(0));
      // Starts without an actor and stays so when the field is null or absent. In the array form
      // the null must be written: ["setController", null].
      SetController c;
      if (actor_v) {
        TR_TRY(actor, detail::read_u64(*actor_v));
        c.actor = actor;
      }
      return OpKind{c};
    }
    case 10: {
      TR_TRY(f, open(kUp));
      TR_TRY(up, f.boolean(0));
      return OpKind{RaiseHand{up}};
    }
    case 11: {
      TR_TRY(f, open(kSetting));
      TR_TRY(setting_v, f.required(0));
      TR_TRY(setting, read_setting(*setting_v));
      return OpKind{SetSetting{setting}};
    }
    // Stands for index 12, Recording, the last of the tags listed above. read_kind_tag lets
    // through indexes below kOpKindCount, so a further kind without its own case would land here
    // and be read as a Recording.
    default: {
      // The array form may leave the reason out.
      TR_TRY(f, Fields::open(v, expecting, kRecording, 1, offset));
      // With a minimum of one value, ["recording", true] and ["recording", true, "full"] are both
      // accepted; the first leaves stopped empty.
      TR_TRY(on, f.boolean(0));
      TR_TRY(stopped_v, f.optional(1));
      Recording r{on, std::nullopt};
      if (stopped_v) {
        TR_TRY(stopped, detail::read_string(*stopped_v));
        r.stopped = std::move(stopped);
      }
      return OpKind{std::move(r)};
    }
  }
}

// The tag of a kind: its text or its number.
ReadResult<std::size_t> read_kind_tag(const Json& t) {
  // Tag names are matched exactly, including case, so "Undo" is unknown while "undo" gives 6.
  if (t.is_string()) return detail::lookup_name(t.get_ref<const std::string&>(), kKindTags);
  if (t.is_number_unsigned() || t.is_number_integer()) {
    // The bound is tested on the full 64-bit value before the cast, so a large number cannot be
    // cut down to a valid index. Negative numbers fall through to the same error; a float such as
    // 6.0 gets the one for a wrong type.
    if (t.is_number_unsigned() && t.get<std::uint64_t>() < kOpKindCount)
      return static_cast<std::size_t>(t.get<std::uint64_t>());
    return Err{ReadError{"invalid value: " + describe_json(t) + ", expected variant index 0 <= i < " +
                         std::to_string(kOpKindCount)}};
  }
  return Err{ReadError{"invalid type: " + describe_json(t) + ", expected variant identifier"}};
}

}  // namespace

std::string to_string(const OpId& id) {
  return "OpId { actor: " + std::to_string(id.actor) + ", seq: " + std::to_string(id.seq) + " }";
}

// This and the next three lookups do not check bounds, so the value must be a real enumerator. The
// views refer to string literals and stay valid for the whole run.
std::string_view layer_name(Layer l) { return kLayerNames[static_cast<std::size_t>(l)]; }
std::string_view tool_name(Tool t) { return kToolNames[static_cast<std::size_t>(t)]; }
std::string_view role_name(Role r) { return kRoleNames[static_cast<std::size_t>(r)]; }
std::string_view setting_name(SettingName s) { return kSettingNames[static_cast<std::size_t>(s)]; }
std::string_view kind_tag(const OpKind& k) { return kKindTags[k.index()]; }

// Names the found value for error texts, for example "integer `5`" or "floating point `1.5`".
// Arrays and objects are given by shape only, so a large one does not swell the message.
std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + tr::base::dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void write_op_id(std::string& out, const OpId& id) {
  out += "{\"actor\":";
  put_u64(out, id.actor);
  out += ",\"seq\":";
  put_u64(out, id.seq);
  out += '}';
}

// The tag goes first, then KindWriter adds its comma-led fields. Undo with shape_seq 7 builds up
// as {"t":"undo" then ,"shape_seq":7 then the closing brace.
void write_op_kind(std::string& out, const OpKind& kind) {
  out += "{\"t\":";
  put_str(out, kind_tag(kind));
  std::visit(KindWriter{out}, kind);
  out += '}';
}

// The keys must stay the same as kKeys in read_op. A Leave by actor 1 gives
// {"id":{"actor":1,"seq":2},"lamport":3,"ts_ms":4,"kind":{"t":"leave"}}.
void write_op(std::string& out, const Op& op) {
  out += "{\"id\":";
  write_op_id(out, op.id);
  out += ",\"lamport\":";
  put_u64(out, op.lamport);
  out += ",\"ts_ms\":";
  put_u64(out, op.ts_ms);
  out += ",\"kind\":";
  write_op_kind(out, op.kind);
  out += '}';
}

void write_ops(std::string& out, const std::vector<Op>& ops) {
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ',';
    write_op(out, ops[i]);
  }
  out += ']';
}

void write_attachment(std::string& out, const Attachment& a) {
  out += "{\"blob\":";
  put_str(out, a.blob);
  out += ",\"name\":";
  put_str(out, a.name);
  out += ",\"mime\":";
  put_str(out, a.mime);
  out += ",\"size\":";
  put_u64(out, a.size);
  out += '}';
}

void write_setting(std::string& out, const Setting& s) {
  out += "{\"k\":";
  put_str(out, setting_name(s.name));
  out += ",\"v\":";
  put_bool(out, s.value);
  out += '}';
}

// The time key here is "tsMs", while ops use "ts_ms"; read_presence expects this spelling.
void write_presence(std::string& out, const Presence& p) {
  out += "{\"actor\":";
  put_u64(out, p.actor);
  out += ",\"pos\":";
  if (p.pos)
    put_point(out, *p.pos);
  else
    out += "null";
  out += ",\"layer\":";
  put_str(out, layer_name(p.layer));
  out += ",\"laser\":";
  put_bool(out, p.laser);
  out += ",\"tsMs\":";
  put_u64(out, p.ts_ms);
  out += '}';
}

// Written as an array of two-number arrays, since JSON object keys can only be strings. Keys 1 and
// 2 with values 5 and 7 give [[1,5],[2,7]], and an empty list gives [].
void write_pair_list(std::string& out, const PairList& pairs) {
  out += '[';
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += ',';
    first = false;
    out += '[';
    put_u64(out, k);
    out += ',';
    put_u64(out, v);
    out += ']';
  }
  out += ']';
}

ReadResult<OpId> read_op_id(const Json& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"actor", "seq"};
  TR_TRY(f, Fields::open(v, "struct OpId", kKeys));
  TR_TRY(actor, f.u64(0));
  TR_TRY(seq, f.u64(1));
  return OpId{actor, seq};
}

// The tag is read before the fields because it decides which key list applies. It comes from the
// key "t" in an object and from element 0 in an array.
ReadResult<OpKind> read_op_kind(const Json& v) {
  if (v.is_object()) {
    auto t = v.find("t");
    if (t == v.end()) return Err{ReadError{"missing field `t`"}};
    TR_TRY(index, read_kind_tag(*t));
    return read_kind_fields(index, v, 0);
  }
  if (v.is_array()) {
    // Must come before v[0], as indexing past the end of a const array is undefined.
    if (v.empty()) return Err{ReadError{"invalid length 0, expected internally tagged enum OpKind"}};
    TR_TRY(index, read_kind_tag(v[0]));
    return read_kind_fields(index, v, 1);
  }
  return Err{ReadError{"invalid type: " + describe_json(v) + ", expected internally tagged enum OpKind"}};
}

// Nested records may each use either form, so [[1,2],3,4,["leave"]] is a complete op: id 1/2,
// lamport 3, ts_ms 4 and a Leave.
ReadResult<Op> read_op(const Json& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "lamport", "ts_ms", "kind"};
  TR_TRY(f, Fields::open(v, "struct Op", kKeys));
  TR_TRY(id_v, f.required(0));
  TR_TRY(id, read_op_id(*id_v));
  TR_TRY(lamport, f.u64(1));
  TR_TRY(ts, f.u64(2));
  TR_TRY(kind_v, f.required(3));
  TR_TRY(kind, read_op_kind(*kind_v));
  return Op{id, lamport, ts, std::move(kind)};
}

// All or nothing: the first bad op ends the read with its error, and the ops already read are
// dropped. The error does not tell which element failed.
ReadResult<std::vector<Op>> read_ops(const Json& v) {
  if (!v.is_array()) return Err{ReadError{"invalid type: " + describe_json(v) + ", expected a sequence"}};
  std::vector<Op> ops;
  ops.reserve(v.size());
  for (const auto& e : v) {
    TR_TRY(op, read_op(e));
    ops.push_back(std::move(op));
  }
  return ops;
}

ReadResult<Attachment> read_attachment(const Json& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"blob", "name", "mime", "size"};
  TR_TRY(f, Fields::open(v, "struct Attachment", kKeys));
  TR_TRY(blob, f.string(0));
  TR_TRY(name, f.string(1));
  TR_TRY(mime, f.string(2));
  TR_TRY(size, f.u64(3));
  return Attachment{std::move(blob), std::move(name), std::move(mime), size};
}

// Finds the name and value by hand instead of through Fields, then checks them in one place for
// both forms. {"k":"whiteboard","v":true} and ["whiteboard",true] give the same Setting. A null
// value counts as present and is then refused by read_bool.
ReadResult<Setting> read_setting(const Json& v) {
  const Json* name_v = nullptr;
  const Json* value_v = nullptr;
  if (v.is_object()) {
    auto k = v.find("k");
    if (k == v.end()) return Err{ReadError{"missing field `k`"}};
    auto val = v.find("v");
    if (val == v.end()) return Err{ReadError{"missing field `v`"}};
    name_v = &*k;
    value_v = &*val;
  } else if (v.is_array()) {
    if (v.size() != 2)
      return Err{ReadError{"invalid length " + std::to_string(v.size()) + ", expected adjacently tagged enum Setting"}};
    name_v = &v[0];
    value_v = &v[1];
  } else {
    return Err{ReadError{"invalid type: " + describe_json(v) + ", expected adjacently tagged enum Setting"}};
  }
  TR_TRY(name, (read_enum<SettingName>(*name_v, kSettingNames, "enum Setting")));
  TR_TRY(value, detail::read_bool(*value_v));
  return Setting{name, value};
}

ReadResult<Presence> read_presence(const Json& v) {
  static constexpr std::array<std::string_view, 5> kKeys = {"actor", "pos", "layer", "laser", "tsMs"};
  TR_TRY(f, Fields::open(v, "struct Presence", kKeys));
  Presence p;
  TR_TRY(actor, f.u64(0));
  p.actor = actor;
  // A null position leaves p.pos empty. The array form still needs all five values, as in
  // [1,null,"board",false,9].
  TR_TRY(pos_v, f.optional(1));
  if (pos_v) {
    TR_TRY(pos, read_point(*pos_v));
    p.pos = pos;
  }
  TR_TRY(layer_v, f.required(2));
  TR_TRY(layer, (read_enum<Layer>(*layer_v, kLayerNames, "enum Layer")));
  p.layer = layer;
  TR_TRY(laser, f.boolean(3));
  p.laser = laser;
  TR_TRY(ts, f.u64(4));
  p.ts_ms = ts;
  return p;
}

// Inverse of write_pair_list. Repeated keys are not an error, so the result can be smaller than
// the input: [[1,5],[1,7]] gives the single pair 1 and 7.
ReadResult<PairList> read_pair_list(const Json& v) {
  if (!v.is_array()) return Err{ReadError{"invalid type: " + describe_json(v) + ", expected a sequence"}};
  PairList pairs;
  for (const auto& e : v) {
    if (!e.is_array()) return Err{ReadError{"invalid type: " + describe_json(e) + ", expected a tuple of size 2"}};
    if (e.size() != 2)
      return Err{ReadError{"invalid length " + std::to_string(e.size()) + ", expected a tuple of size 2"}};
    TR_TRY(k, detail::read_u64(e[0]));
    TR_TRY(val, detail::read_u64(e[1]));
    pairs[k] = val;  // of equal keys the later pair wins
  }
  return pairs;
}

}  // namespace tr::collab
