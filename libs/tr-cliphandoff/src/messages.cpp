/*
 * Turns hand-off records into JSON and back, and decides which file names are acceptable. On the
 * way in, a body passes through parse_body, then a RecordReader picks its fields by index; pull
 * messages are instead told apart by a tag. The stream functions add framing: writers hand their
 * JSON to write_json_frame, and readers go through read_record, which turns parse failures into
 * IoError. Parsing checks shape and types only, so counts, totals and names are left to separate
 * checks such as check_file_handoff and check_handoff_name.
 */
#include "tr/cliphandoff/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include "tr/base/hex.hpp"
#include "tr/base/json_record.hpp"
#include "tr/cliphandoff/share_ask.hpp"
#include "tr/files/path_safety.hpp"

namespace tr::cliphandoff {

using base::Err;
using base::Json;

namespace {

// One record as an object or as the array of its values in field order.
// `required` leading fields must be there in the array form; optional ones
// may be left off its end.
class RecordReader {
 public:
  // The order of `fields` fixes the indexes the other methods take. With ok and error as fields
  // and `required` at 1, both [true] and [true,null] open.
  static base::Result<RecordReader, std::string> open(const Json& v, std::string_view record,
                                                      std::span<const std::string_view> fields, std::size_t required) {
    auto r = base::JsonRecord::open(v, fields, required);
    if (!r) {
      return Err{r.error().message(record, fields.size(),
                                   "invalid type: expected " + std::string(record) + " as an object or an array")};
    }
    return RecordReader(*r, required);
  }

  // nullptr when an optional field is absent.
  base::Result<const Json*, std::string> get(std::size_t index) const {
    // From required_ on, a missing field is a successful result holding nullptr, so the caller
    // must test the pointer; below it, a missing field is an error.
    if (index >= required_) return record_.get(index);
    auto v = record_.required(index);
    if (!v) return Err{v.error().text};
    return *v;
  }

  // For required indexes only, since the pointer from get is dereferenced without a null test;
  // u64_at has the same limit. Optional text goes through get and then as_text, as in parse_reply.
  base::Result<std::string, std::string> string_at(std::size_t index) const {
    auto f = get(index);
    if (!f) return Err{f.error()};
    return as_text(**f, index);
  }

  base::Result<std::uint64_t, std::string> u64_at(std::size_t index) const {
    auto f = get(index);
    if (!f) return Err{f.error()};
    auto u = base::as_u64(**f, record_.key(index));
    if (!u) return Err{u.error().text};
    return *u;
  }

  base::Result<std::string, std::string> as_text(const Json& v, std::size_t index) const {
    if (!v.is_string()) return Err{"field `" + std::string(record_.key(index)) + "` must be a string"};
    return v.get<std::string>();
  }

 private:
  RecordReader(base::JsonRecord record, std::size_t required) : record_(record), required_(required) {}

  base::JsonRecord record_;
  std::size_t required_;
};

base::Result<Json, std::string> parse_body(std::string_view body) {
  auto j = base::parse_json(body);
  if (!j) return Err{j.error().text};
  return std::move(*j);
}

// Leaves path at its default, since the JSON form has none; it must be set before
// verify_handoff_sources can open the source.
base::Result<FileHandoffEntry, std::string> read_entry(const Json& v) {
  static constexpr std::string_view kFields[] = {"name", "size", "blake3"};
  auto r = RecordReader::open(v, "struct FileHandoffEntry", kFields, 3);
  if (!r) return Err{r.error()};
  FileHandoffEntry e;
  auto name = r->string_at(0);
  if (!name) return Err{name.error()};
  auto size = r->u64_at(1);
  if (!size) return Err{size.error()};
  auto digest = r->string_at(2);
  if (!digest) return Err{digest.error()};
  e.name = std::move(*name);
  e.size = *size;
  e.blake3 = std::move(*digest);
  return e;
}

// Takes a parsed value so that it serves both a bare manifest and the one nested in an OfferMsg.
// One bad entry fails the whole manifest, but an empty entries array or a wrong total gets through
// to check_file_handoff.
base::Result<FileHandoff, std::string> read_handoff(const Json& v) {
  static constexpr std::string_view kFields[] = {"kind", "entries", "total_bytes"};
  auto r = RecordReader::open(v, "struct FileHandoff", kFields, 3);
  if (!r) return Err{r.error()};
  FileHandoff m;
  auto kind = r->string_at(0);
  if (!kind) return Err{kind.error()};
  m.kind = std::move(*kind);
  auto entries = r->get(1);
  if (!entries) return Err{entries.error()};
  if (!(*entries)->is_array()) return Err{std::string("field `entries` must be an array")};
  m.entries.reserve((*entries)->size());
  for (const auto& item : **entries) {
    auto e = read_entry(item);
    if (!e) return Err{e.error()};
    m.entries.push_back(std::move(*e));
  }
  auto total = r->u64_at(2);
  if (!total) return Err{total.error()};
  m.total_bytes = *total;
  return m;
}

// Hands the frame's bytes to parse as a view that is valid only until this function returns, so T
// must own its strings. A frame error passes through, while a parse error becomes an IoError of
// kind Other with the parser's text.
template <class T, class F>
base::Result<T, IoError> read_record(HandoffStream& s, F parse) {
  auto body = read_handoff_frame(s);
  if (!body) return Err{std::move(body).error()};
  auto rec = parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!rec) return Err{IoError(stream::IoErrorKind::Other, std::move(rec).error())};
  return std::move(*rec);
}

}  // namespace

// ---------------------------------------------------------------------------

OfferSummary offer_summary(std::string_view offer_id, const FileHandoff& manifest) {
  // Digests and local paths stay out of the summary. The total is copied from the manifest, not
  // added up again.
  OfferSummary s;
  s.offer_id = std::string(offer_id);
  s.files.reserve(manifest.entries.size());
  for (const auto& e : manifest.entries) s.files.push_back({e.name, e.size});
  s.total_bytes = manifest.total_bytes;
  return s;
}

// The keys must stay in step with the field tables in read_handoff and read_entry, or
// parse_file_handoff rejects the result. An entry's path is left out, so the JSON does not show
// where the source lies.
Json file_handoff_json(const FileHandoff& m) {
  Json entries = Json::array();
  for (const auto& e : m.entries) {
    Json j = Json::object();
    j["name"] = e.name;
    j["size"] = e.size;
    j["blake3"] = e.blake3;
    entries.push_back(std::move(j));
  }
  Json j = Json::object();
  j["kind"] = m.kind;
  j["entries"] = std::move(entries);
  j["total_bytes"] = m.total_bytes;
  return j;
}

Json offer_msg_json(const OfferMsg& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["manifest"] = file_handoff_json(m.manifest);
  return j;
}

Json pull_req_json(const PullReq& r) {
  Json j = Json::object();
  j["offerId"] = r.offer_id;
  j["pasteId"] = r.paste_id;
  j["token"] = r.token;
  j["dest"] = r.dest;
  return j;
}

// A missing error is written as null rather than dropped, so the key is present in each reply;
// parse_reply reads both forms as no error.
Json reply_json(const Reply& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return j;
}

Json pull_msg_json(const PullMsg& m) {
  Json j = Json::object();
  switch (m.kind) {
    case PullMsg::Kind::Progress: j["t"] = "progress"; break;
    case PullMsg::Kind::Done: j["t"] = "done"; break;
    case PullMsg::Kind::Error:
      j["t"] = "error";
      j["message"] = m.message;
      break;
  }
  return j;
}

// The total is spelled totalBytes here but total_bytes in file_handoff_json, so the two objects
// are not interchangeable.
Json offer_summary_json(const OfferSummary& s) {
  Json files = Json::array();
  for (const auto& f : s.files) {
    Json j = Json::object();
    j["name"] = f.name;
    j["size"] = f.size;
    files.push_back(std::move(j));
  }
  Json j = Json::object();
  j["offerId"] = s.offer_id;
  j["files"] = std::move(files);
  j["totalBytes"] = s.total_bytes;
  return j;
}

base::Result<FileHandoff, std::string> parse_file_handoff(std::string_view body) {
  auto j = parse_body(body);
  if (!j) return Err{j.error()};
  return read_handoff(*j);
}

base::Result<OfferMsg, std::string> parse_offer_msg(std::string_view body) {
  auto j = parse_body(body);
  if (!j) return Err{j.error()};
  static constexpr std::string_view kFields[] = {"id", "manifest"};
  auto r = RecordReader::open(*j, "struct OfferMsg", kFields, 2);
  if (!r) return Err{r.error()};
  OfferMsg m;
  auto id = r->string_at(0);
  if (!id) return Err{id.error()};
  m.id = std::move(*id);
  auto manifest = r->get(1);
  if (!manifest) return Err{manifest.error()};
  auto h = read_handoff(**manifest);
  if (!h) return Err{h.error()};
  m.manifest = std::move(*h);
  return m;
}

base::Result<PullReq, std::string> parse_pull_req(std::string_view body) {
  auto j = parse_body(body);
  if (!j) return Err{j.error()};
  static constexpr std::string_view kFields[] = {"offerId", "pasteId", "token", "dest"};
  auto r = RecordReader::open(*j, "struct PullReq", kFields, 4);
  if (!r) return Err{r.error()};
  PullReq p;
  auto offer = r->string_at(0);
  if (!offer) return Err{offer.error()};
  auto paste = r->string_at(1);
  if (!paste) return Err{paste.error()};
  auto token = r->string_at(2);
  if (!token) return Err{token.error()};
  auto dest = r->get(3);
  if (!dest) return Err{dest.error()};
  if (!(*dest)->is_array()) return Err{std::string("field `dest` must be an array")};
  for (const auto& d : **dest) {
    if (!d.is_string()) return Err{std::string("field `dest` must hold strings")};
    p.dest.push_back(d.get<std::string>());
  }
  p.offer_id = std::move(*offer);
  p.paste_id = std::move(*paste);
  p.token = std::move(*token);
  return p;
}

base::Result<Reply, std::string> parse_reply(std::string_view body) {
  auto j = parse_body(body);
  if (!j) return Err{j.error()};
  static constexpr std::string_view kFields[] = {"ok", "error"};
  auto r = RecordReader::open(*j, "struct Reply", kFields, 1);
  if (!r) return Err{r.error()};
  Reply out;
  auto ok = r->get(0);
  if (!ok) return Err{ok.error()};
  if (!(*ok)->is_boolean()) return Err{std::string("field `ok` must be a boolean")};
  out.ok = (*ok)->get<bool>();
  auto error = r->get(1);
  if (!error) return Err{error.error()};
  // The pointer is tested first because an absent error yields nullptr. Absent and null both leave
  // out.error empty, so {"ok":false} parses as a failure without text.
  if (*error && !(*error)->is_null()) {
    auto text = r->as_text(**error, 1);
    if (!text) return Err{text.error()};
    out.error = std::move(*text);
  }
  return out;
}

base::Result<PullMsg, std::string> parse_pull_msg(std::string_view body) {
  auto j = parse_body(body);
  if (!j) return Err{j.error()};
  // Only the object form is read, because the tag is looked up by name and decides which other key
  // is needed. Extra keys are ignored, but an unknown tag is an error.
  if (!j->is_object()) return Err{std::string("invalid type: expected a tagged object")};
  auto t = j->find("t");
  if (t == j->end()) return Err{std::string("missing field `t`")};
  if (!t->is_string()) return Err{std::string("field `t` must be a string")};
  const auto tag = t->get<std::string>();
  if (tag == "progress") return PullMsg{PullMsg::Kind::Progress, {}};
  if (tag == "done") return PullMsg{PullMsg::Kind::Done, {}};
  if (tag == "error") {
    auto m = j->find("message");
    if (m == j->end()) return Err{std::string("missing field `message`")};
    if (!m->is_string()) return Err{std::string("field `message` must be a string")};
    return PullMsg{PullMsg::Kind::Error, m->get<std::string>()};
  }
  return Err{"unknown variant `" + tag + "`, expected one of `progress`, `done`, `error`"};
}

// ---------------------------------------------------------------------------

base::Result<void, IoError> write_reply(HandoffStream& s, bool ok, std::optional<std::string> error) {
  return write_json_frame(s, reply_json(Reply{ok, std::move(error)}));
}

base::Result<Reply, IoError> read_reply(HandoffStream& s) { return read_record<Reply>(s, parse_reply); }

base::Result<void, IoError> write_pull_msg(HandoffStream& s, const PullMsg& m) {
  return write_json_frame(s, pull_msg_json(m));
}

base::Result<PullMsg, IoError> read_pull_msg(HandoffStream& s) { return read_record<PullMsg>(s, parse_pull_msg); }

Json share_reply_json(const ShareReply& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["token"] = r.token ? Json(*r.token) : Json(nullptr);
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return j;
}

base::Result<ShareReply, std::string> parse_share_reply(std::string_view body) {
  auto j = parse_body(body);
  if (!j) return Err{j.error()};
  static constexpr std::string_view kFields[] = {"ok", "token", "error"};
  auto r = RecordReader::open(*j, "struct ShareReply", kFields, 1);
  if (!r) return Err{r.error()};
  ShareReply out;
  auto ok = r->get(0);
  if (!ok) return Err{ok.error()};
  if (!(*ok)->is_boolean()) return Err{std::string("field `ok` must be a boolean")};
  out.ok = (*ok)->get<bool>();
  // Index 1 is token and 2 is error, as in kFields; reordering that table means changing the
  // choice at the end of the loop. An absent or null field is skipped, whatever ok says.
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    auto f = r->get(i);
    if (!f) return Err{f.error()};
    if (!*f || (*f)->is_null()) continue;
    auto text = r->as_text(**f, i);
    if (!text) return Err{text.error()};
    (i == 1 ? out.token : out.error) = std::move(*text);
  }
  return out;
}

// ---------------------------------------------------------------------------

bool is_reserved_device_name(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" gives "nul", and "con .txt" gives
  // "con" once its trailing space is removed. Without a dot, find returns npos and the whole name
  // is the stem.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // The length test turns away bare COM and LPT, which have no digit. COM7 goes on with "7", while
  // COM10 leaves "10" and is not reserved.
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  std::string_view rest = std::string_view(up).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // The superscript digits one to three count as well; in UTF-8 each takes two bytes, so they miss
  // the one-byte case above.
  return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
}

// Stricter than the name test in check_file_handoff, which accepts a:b, nul.txt or a trailing dot:
// the rules here also cover what Windows forbids. The limit of 255 counts bytes, not characters.
bool check_handoff_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  // The loop variable must be unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative
  // and fail the c < 0x20 test.
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c == '\\') return false;
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') return false;
  }
  if (name.back() == ' ' || name.back() == '.' || name.front() == ' ') return false;
  if (is_reserved_device_name(name)) return false;
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends_with(".trpart") || ends_with(".trpart.log")) return false;
  auto parts = files::split_remote_path(name);
  return parts.ok() && parts->size() == 1;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C1 controls arrive as the two bytes C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(name[i + 1]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string unsafe_name_text(std::string_view name) { return "unsafe file name: " + quoted_name(name); }

}  // namespace tr::cliphandoff
