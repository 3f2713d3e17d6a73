#pragma once
// The records of a collaboration document: one operation (`Op`, named by its
// `OpId`, doing one `OpKind`), the pointer sample `Presence`, and what they
// carry. Their JSON form is the same towards peers and towards the front end.
//
// The writer is exact: compact, keys in declared order, every field present,
// floats in their shortest round-trip form (null when not finite), so one value
// always gives one text. The reader is lenient in fixed ways that are part of
// the format: keys in any order, unknown keys skipped, every record also
// accepted as an array of its field values, kinds by tag or by number, value
// sets also as {"name": null}. It is strict where it matters: repeated keys,
// fractional or negative integers and wrong counts are refused.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::collab {

using u64 = std::uint64_t;

// Actor -> sequence number, ascending by actor ("seen" of a clear, "vv" of a hello).
using PairList = std::map<u64, u64>;

enum class Layer : std::uint8_t { Screen, Board };
enum class Tool : std::uint8_t { Pen, Highlighter, Arrow, Rect, Text };
enum class Role : std::uint8_t { Presenter, Viewer, ViewOnly };
enum class SettingName : std::uint8_t { ViewOnly, Whiteboard, ViewerInk };

struct OpId {
  u64 actor = 0;
  u64 seq = 0;
  auto operator<=>(const OpId&) const = default;
};
// "OpId { actor: 5, seq: 3 }", the form error texts use.
std::string to_string(const OpId& id);

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

struct Attachment {
  std::string blob;
  std::string name;
  std::string mime;
  u64 size = 0;
  bool operator==(const Attachment&) const = default;
};

struct Setting {
  SettingName name = SettingName::ViewOnly;
  bool value = false;
  bool operator==(const Setting&) const = default;
};

struct Join {
  std::string name;
  std::string color;
  bool operator==(const Join&) const = default;
};
struct Leave {
  bool operator==(const Leave&) const = default;
};
struct Chat {
  std::string text;
  std::vector<Attachment> attachments;
  bool operator==(const Chat&) const = default;
};
struct ShapeBegin {
  Layer layer = Layer::Screen;
  Tool tool = Tool::Pen;
  std::string color;
  float width = 0;
  bool fade = false;
  std::vector<Point> points;
  std::optional<std::string> text;
  bool operator==(const ShapeBegin&) const = default;
};
struct ShapeAppend {
  u64 shape_seq = 0;
  std::vector<Point> points;
  bool operator==(const ShapeAppend&) const = default;
};
struct ShapeEnd {
  u64 shape_seq = 0;
  bool operator==(const ShapeEnd&) const = default;
};
struct Undo {
  u64 shape_seq = 0;
  bool operator==(const Undo&) const = default;
};
struct Clear {
  Layer layer = Layer::Screen;
  PairList seen;
  bool operator==(const Clear&) const = default;
};
struct SetRole {
  u64 actor = 0;
  Role role = Role::Viewer;
  bool operator==(const SetRole&) const = default;
};
struct SetController {
  std::optional<u64> actor;
  bool operator==(const SetController&) const = default;
};
struct RaiseHand {
  bool up = false;
  bool operator==(const RaiseHand&) const = default;
};
struct SetSetting {
  Setting setting;
  bool operator==(const SetSetting&) const = default;
};
// The author starts ("on") or stops recording the session: its own state,
// which no chat text can stand for. A recording that stopped by itself (a
// write failed) carries the recorder's reason; "stopped" is left out when
// there is none, and older readers skip it.
struct Recording {
  bool on = false;
  std::optional<std::string> stopped;
  bool operator==(const Recording&) const = default;
};

// The alternative's index is the kind's number on the wire (0 to 12).
using OpKind = std::variant<Join, Leave, Chat, ShapeBegin, ShapeAppend, ShapeEnd, Undo, Clear, SetRole, SetController,
                            RaiseHand, SetSetting, Recording>;
inline constexpr std::size_t kOpKindCount = std::variant_size_v<OpKind>;

struct Op {
  OpId id;
  u64 lamport = 0;
  u64 ts_ms = 0;
  OpKind kind;
  bool operator==(const Op&) const = default;  // floats compared by value
};

struct Presence {
  u64 actor = 0;
  std::optional<Point> pos;
  Layer layer = Layer::Screen;
  bool laser = false;
  u64 ts_ms = 0;  // "tsMs" in JSON
  bool operator==(const Presence&) const = default;
};

std::string_view layer_name(Layer l);
std::string_view tool_name(Tool t);
std::string_view role_name(Role r);
std::string_view setting_name(SettingName s);
std::string_view kind_tag(const OpKind& k);

// A read error: nothing of the record is kept. The text follows the forms
// "missing field `x`", "duplicate field `x`", "unknown variant `x`, expected ...",
// "invalid length n, expected ...", "invalid type: ..., expected ...",
// "invalid value: ..., expected ...".
struct ReadError {
  std::string text;
  const std::string& message() const { return text; }
};

template <class T>
using ReadResult = tr::base::Result<T, ReadError>;

// Writers append compact JSON to `out`; they cannot fail.
void write_op_id(std::string& out, const OpId& id);
void write_op(std::string& out, const Op& op);
void write_ops(std::string& out, const std::vector<Op>& ops);
void write_op_kind(std::string& out, const OpKind& kind);
void write_attachment(std::string& out, const Attachment& a);
void write_setting(std::string& out, const Setting& s);
void write_presence(std::string& out, const Presence& p);
void write_pair_list(std::string& out, const PairList& pairs);

// Readers take an already parsed JSON value.
ReadResult<OpId> read_op_id(const tr::base::Json& v);
ReadResult<Op> read_op(const tr::base::Json& v);
ReadResult<std::vector<Op>> read_ops(const tr::base::Json& v);  // fails whole when one element fails
ReadResult<OpKind> read_op_kind(const tr::base::Json& v);
ReadResult<Attachment> read_attachment(const tr::base::Json& v);
ReadResult<Setting> read_setting(const tr::base::Json& v);
ReadResult<Presence> read_presence(const tr::base::Json& v);
ReadResult<PairList> read_pair_list(const tr::base::Json& v);

// For readers of records that embed these: "integer `5`", "string \"x\"", "map", ...
std::string describe_json(const tr::base::Json& v);

}  // namespace tr::collab
