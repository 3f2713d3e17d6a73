/*
 * Keeps recordings in one folder, where an id names a .trrec container, a sealed .meta file and an
 * .ai folder of attachments. The container decides what exists: listing goes by it, and metadata
 * that cannot be read is rebuilt from its records. Reading runs through recording_path,
 * open_container and walk_records, which hands media to a callback and parses markers and info
 * itself. Playback walks the container twice, first for sizes and then for the bytes. Failures
 * travel up as RecordError values.
 */
#include "tr/record/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json_record.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/record/moof.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::Err;
using tr::base::Json;

// Indexed by the numeric value of MarkerKind, so the order must follow the enum: value 3 is
// written as "fileTransfer" and read back as 3. A new kind needs its name at the matching place,
// and changing a name makes markers already stored under it fail to parse.
constexpr const char* kMarkerKindNames[] = {"connect",  "disconnect", "reconnect", "fileTransfer", "clipboard",
                                            "aiAction", "screenshot", "note",      "mandatory"};
constexpr std::size_t kMaxAttachmentKind = 32;

RecordError json_error(const tr::base::JsonError& e) { return RecordError::json(e.text); }

// Gives the word used in "invalid type" messages. Signed and unsigned numbers both read as
// "integer", since the JSON library's split between them means nothing to a reader of the message.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

using tr::base::JsonRecord;

// The pointer handed back refers into the parsed JSON, so that document must outlive it. A key
// that is present with a null value is not caught here unless get itself hides it; the typed
// readers below judge the value.
tr::base::Result<const Json*, RecordError> required(const JsonRecord& s, std::string_view key) {
  const Json* f = s.get(key);
  if (f == nullptr) return Err{RecordError::json("missing field `" + std::string(key) + "`")};
  return f;
}

tr::base::Result<std::string, RecordError> req_string(const JsonRecord& s, std::string_view key) {
  auto f = required(s, key);
  if (!f) return Err{std::move(f).error()};
  auto v = tr::base::as_string(**f, key);
  if (!v) return Err{json_error(v.error())};
  return std::move(*v);
}

tr::base::Result<std::uint64_t, RecordError> req_u64(const JsonRecord& s, std::string_view key) {
  auto f = required(s, key);
  if (!f) return Err{std::move(f).error()};
  auto v = tr::base::as_u64(**f, key);
  if (!v) return Err{json_error(v.error())};
  return *v;
}

// Refuses a number that is too large instead of cutting it down: 65535 passes, 65536 is an error.
tr::base::Result<std::uint16_t, RecordError> req_u16(const JsonRecord& s, std::string_view key) {
  auto v = req_u64(s, key);
  if (!v) return Err{std::move(v).error()};
  if (*v > 0xFFFF) return Err{RecordError::json("field `" + std::string(key) + "` must fit in 16 bits")};
  return static_cast<std::uint16_t>(*v);
}

// Takes a JSON boolean and nothing else, so 0, 1 or "true" is an error.
tr::base::Result<bool, RecordError> req_bool(const JsonRecord& s, std::string_view key) {
  auto f = required(s, key);
  if (!f) return Err{std::move(f).error()};
  if (!(*f)->is_boolean()) return Err{RecordError::json("field `" + std::string(key) + "` must be true or false")};
  return (*f)->get<bool>();
}

// The array form holds at least `min_len` values (its fields after that may be left off).
tr::base::Result<JsonRecord, RecordError> open_record(const Json& v, const char* what,
                                                      std::span<const std::string_view> keys, std::size_t min_len) {
  // The last argument is the text for a value of the wrong shape: a string given for a marker
  // yields "invalid type: string, expected struct Marker".
  auto r = JsonRecord::open(v, keys, min_len);
  if (!r) {
    return Err{RecordError::json(
        r.error().message(what, keys.size(), "invalid type: " + type_name(v) + ", expected " + what))};
  }
  return *r;
}

tr::base::Result<Json, RecordError> parse(std::string_view text) {
  auto j = tr::base::parse_json(text);
  if (!j) return Err{json_error(j.error())};
  return std::move(*j);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Joins the id as it stands. read_recording_meta and delete_recording send the id through
// recording_path first, which turns away one that is not plain hex digits.
std::filesystem::path meta_path(const RecordingStore& store, std::string_view id) {
  return store.folder / (std::string(id) + ".meta");
}

// errno of a std::filesystem error, EIO when it has none.
RecordError fs_error(const std::error_code& ec) { return RecordError::io(ec.message()); }

// For a folder that cannot be looked into. Keeping this apart from not_found lets a caller tell a
// recording that is gone from one that cannot be reached.
RecordError folder_error(const std::string& system_text) {
  return RecordError::io(std::string(kUnreadableFolder) + system_text);
}

}  // namespace

const char* marker_kind_name(MarkerKind kind) { return kMarkerKindNames[static_cast<int>(kind)]; }

// The reverse of marker_kind_name: the position of the match is the enum value. The comparison is
// exact, case included, and an unknown name gives an empty optional that marker_from_json turns
// into an error.
std::optional<MarkerKind> marker_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kMarkerKindNames); ++i)
    if (name == kMarkerKindNames[i]) return static_cast<MarkerKind>(i);
  return std::nullopt;
}

const char* codec_name(RecordingCodec codec) { return codec == RecordingCodec::Hevc ? "hevc" : "h264"; }

// Fields are read in a fixed order and the first failure is returned, so a marker is never half
// filled. The array form needs all four values, whereas the object form may leave out detail.
tr::base::Result<Marker, RecordError> marker_from_json(const Json& v) {
  static constexpr std::string_view kKeys[] = {"atMs", "kind", "label", "detail"};
  auto opened = open_record(v, "struct Marker", kKeys, 4);
  if (!opened) return Err{std::move(opened).error()};
  const JsonRecord& s = *opened;
  Marker m;
  auto at = req_u64(s, "atMs");
  if (!at) return Err{std::move(at).error()};
  m.at_ms = *at;
  auto kind = req_string(s, "kind");
  if (!kind) return Err{std::move(kind).error()};
  auto k = marker_kind_from_name(*kind);
  if (!k) return Err{RecordError::json("unknown variant `" + *kind + "` for field `kind`")};
  m.kind = *k;
  auto label = req_string(s, "label");
  if (!label) return Err{std::move(label).error()};
  m.label = std::move(*label);
  // A null detail counts as none, and marker_to_json leaves it out likewise, so both spellings end
  // up the same after a round trip.
  if (const Json* d = s.get("detail"); d != nullptr && !d->is_null()) m.detail = *d;
  return m;
}

tr::base::Result<Marker, RecordError> parse_marker(std::string_view text) {
  auto j = parse(text);
  if (!j) return Err{std::move(j).error()};
  return marker_from_json(*j);
}

// The array form needs the first 12 keys, id to finished; markers, ai and stopped may be left off.
// Those three are optional in the object form too, so a new optional key belongs at the end of
// kKeys, where it does not shift the positions of the others.
tr::base::Result<RecordingMeta, RecordError> recording_meta_from_json(const Json& v) {
  static constexpr std::string_view kKeys[] = {"id",        "sessionId", "deviceId",  "deviceName", "codec",
                                               "width",     "height",    "startedAt", "durationMs", "bytes",
                                               "mandatory", "finished",  "markers",   "ai",         "stopped"};
  auto opened = open_record(v, "struct RecordingMeta", kKeys, 12);
  if (!opened) return Err{std::move(opened).error()};
  const JsonRecord& s = *opened;
  RecordingMeta m;
// Returns from the enclosing function on error and otherwise moves the value into target. The
// do/while (0) makes each use a single statement, and the macro is undefined again after the last
// required field.
#define TR_TAKE(expr, target)                   \
  do {                                          \
    auto r_ = (expr);                           \
    if (!r_) return Err{std::move(r_).error()}; \
    target = std::move(*r_);                    \
  } while (0)
  TR_TAKE(req_string(s, "id"), m.id);
  TR_TAKE(req_string(s, "sessionId"), m.session_id);
  TR_TAKE(req_string(s, "deviceId"), m.device_id);
  TR_TAKE(req_string(s, "deviceName"), m.device_name);
  std::string codec;
  TR_TAKE(req_string(s, "codec"), codec);
  if (codec == "h264")
    m.codec = RecordingCodec::H264;
  else if (codec == "hevc")
    m.codec = RecordingCodec::Hevc;
  else
    return Err{RecordError::json("unknown variant `" + codec + "` for field `codec`")};
  TR_TAKE(req_u16(s, "width"), m.width);
  TR_TAKE(req_u16(s, "height"), m.height);
  TR_TAKE(req_u64(s, "startedAt"), m.started_at);
  TR_TAKE(req_u64(s, "durationMs"), m.duration_ms);
  TR_TAKE(req_u64(s, "bytes"), m.bytes);
  TR_TAKE(req_bool(s, "mandatory"), m.mandatory);
  TR_TAKE(req_bool(s, "finished"), m.finished);
#undef TR_TAKE
  // A missing list leaves m.markers empty, but one bad marker fails the whole metadata. In
  // list_recordings that failure leads to a rebuild from the container.
  if (const Json* markers = s.get("markers"); markers != nullptr) {
    if (!markers->is_array()) return Err{RecordError::json("field `markers` must be a list")};
    for (const Json& e : *markers) {
      auto mk = marker_from_json(e);
      if (!mk) return Err{std::move(mk).error()};
      m.markers.push_back(std::move(*mk));
    }
  }
  if (const Json* ai = s.get("ai"); ai != nullptr) {
    if (!ai->is_array()) return Err{RecordError::json("field `ai` must be a list")};
    for (const Json& e : *ai) {
      if (!e.is_string()) return Err{RecordError::json("field `ai` must hold strings")};
      m.ai.push_back(e.get<std::string>());
    }
  }
  // Absent and null both mean that no reason is stored; another type is an error.
  if (const Json* stopped = s.get("stopped"); stopped != nullptr && !stopped->is_null()) {
    if (!stopped->is_string()) return Err{RecordError::json("field `stopped` must be a string")};
    m.stopped = stopped->get<std::string>();
  }
  return m;
}

tr::base::Result<RecordingMeta, RecordError> parse_recording_meta(std::string_view text) {
  auto j = parse(text);
  if (!j) return Err{std::move(j).error()};
  return recording_meta_from_json(*j);
}

Json marker_to_json(const Marker& m) {
  Json j = Json::object();
  j["atMs"] = m.at_ms;
  j["kind"] = marker_kind_name(m.kind);
  j["label"] = m.label;
  if (m.detail && !m.detail->is_null()) j["detail"] = *m.detail;
  return j;
}

// Writes the shape that recording_meta_from_json reads, so a key renamed here must be renamed
// there.
Json recording_meta_to_json(const RecordingMeta& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["sessionId"] = m.session_id;
  j["deviceId"] = m.device_id;
  j["deviceName"] = m.device_name;
  j["codec"] = codec_name(m.codec);
  j["width"] = m.width;
  j["height"] = m.height;
  j["startedAt"] = m.started_at;
  j["durationMs"] = m.duration_ms;
  j["bytes"] = m.bytes;
  j["mandatory"] = m.mandatory;
  j["finished"] = m.finished;
  Json markers = Json::array();
  for (const auto& mk : m.markers) markers.push_back(marker_to_json(mk));
  j["markers"] = std::move(markers);
  Json ai = Json::array();
  for (const auto& k : m.ai) ai.push_back(k);
  j["ai"] = std::move(ai);
  // These two keys are not taken back by recording_meta_from_json: whether a recording can be read
  // is worked out anew at each listing and not remembered.
  if (m.unreadable) {
    j["unreadable"] = true;
    j["problem"] = *m.unreadable;
  }
  if (m.stopped) j["stopped"] = *m.stopped;
  return j;
}

std::string write_recording_meta_json(const RecordingMeta& meta) {
  return tr::base::dump_json(recording_meta_to_json(meta));
}

// Ids become file names, so this check also keeps separators and dots out of the paths built from
// them: "../x" fails on both length and characters. Upper and lower case digits pass alike.
bool is_valid_recording_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), is_hex_digit);
}

std::string recording_id_text(const RecordingId& id) { return tr::base::to_hex(id); }

// Nothing in the folder is read here, so a master key that does not fit the recordings shows
// itself only when one of them is opened. A folder that cannot be created fails at once.
tr::base::Result<RecordingStore, RecordError> open_recording_store(const std::filesystem::path& folder,
                                                                   const SecretKey& master_key) {
  // Owner-only like every other folder of the application's data.
  if (auto made = tr::base::create_private_directories(folder); !made) return Err{RecordError::io(made.error().text)};
  return RecordingStore{folder, master_key};
}

// Gives the container's path for an id that passes the check, after looking whether the name is
// taken. A malformed id is reported as not found, the same as one that no file has. Success does
// not promise a readable file: it may be a folder or a link to nowhere, which fails on opening.
tr::base::Result<std::filesystem::path, RecordError> recording_path(const RecordingStore& store, std::string_view id) {
  if (!is_valid_recording_id(id)) return Err{RecordError::not_found(std::string(id))};
  std::filesystem::path p = store.folder / (std::string(id) + ".trrec");
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return p;
  // Saved because the lstat below may overwrite errno, and the branches after it still need the
  // result of stat.
  const int err = errno;
  // Only a name that nothing holds is no recording: a link to nowhere in its
  // place is a recording that cannot be read, and a folder that cannot be
  // looked into says so rather than that the recording is gone.
  if ((err == ENOENT || err == ENOTDIR) && ::lstat(p.c_str(), &st) != 0)
    return Err{RecordError::not_found(std::string(id))};
  // Reached when lstat found something that stat could not follow, which is a dangling link. The
  // path is returned so that the later open reports why it cannot be read.
  if (err == ENOENT || err == ENOTDIR) return p;
  return Err{folder_error(std::strerror(err))};
}

// Asks for the container first: a .meta file left without its .trrec is reported as not found. The
// id is also given to read_sealed_file, and must be the one write_recording_meta sealed the file
// with.
tr::base::Result<RecordingMeta, RecordError> read_recording_meta(const RecordingStore& store, std::string_view id) {
  if (auto p = recording_path(store, id); !p) return Err{std::move(p).error()};
  auto bytes = read_sealed_file(store.master_key, meta_path(store, id), id);
  if (!bytes) return Err{std::move(bytes).error()};
  return parse_recording_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Both the file name and the sealing use meta.id, so the caller must have set it to the
// recording's own id.
tr::base::Result<void, RecordError> write_recording_meta(const RecordingStore& store, const RecordingMeta& meta) {
  std::string text = write_recording_meta_json(meta);
  return write_sealed_file(store.master_key, meta_path(store, meta.id), meta.id, tr::base::as_bytes(text));
}

namespace {

// Opens a recording's container file for reading record by record.
tr::base::Result<ContainerReader, RecordError> open_container(const RecordingStore& store, std::string_view id,
                                                              std::optional<std::uint64_t> up_to = std::nullopt) {
  // up_to limits how much of the file the reader takes in; stream_recording_mp4 uses it to see the
  // same stretch twice. Without it the limit is left to open_container_file.
  auto path = recording_path(store, id);
  if (!path) return Err{std::move(path).error()};
  auto reader = open_container_file(store.master_key, *path, up_to);
  if (!reader) return reader;
  // Every record is bound to the id in the header, not to the file's name:
  // another recording's container put in this one's place would pass each
  // record's check, so its id must be the name's.
  RecordingId named{};
  // named starts zeroed and is compared only after the hex text has filled it exactly, so a failed
  // conversion can never match a header.
  if (!tr::base::from_hex_exact(id, named) || named != reader->id()) return Err{RecordError::key()};
  return reader;
}

// Hands every verified record to `take` in file order; Marker and Info
// payloads are read here (their failure ends the walk with Json).
struct Walked {
  // What a walk gathers besides media. info keeps the last Info record if there are several.
  // finished says that an End record was met, while trailing_bytes is what the reader reports left
  // over after the last record, so a recording can be finished and still have bytes behind it.
  std::vector<Marker> markers;
  std::optional<Json> info;
  bool finished = false;
  std::uint64_t trailing_bytes = 0;
};
tr::base::Result<Walked, RecordError> walk_records(ContainerReader& reader,
                                                   const std::function<void(VerifiedRecord&)>& take_media) {
  // Reads until next() gives no record, and does not stop at End. A failed read or an unparsable
  // marker or info drops everything gathered so far, though the callback has by then already seen
  // the earlier media.
  Walked w;
  for (;;) {
    auto rec = reader.next();
    if (!rec) return Err{std::move(rec).error()};
    if (!rec->has_value()) break;
    VerifiedRecord& r = **rec;
    // A view into the payload, valid only while the record keeps it. The callback may move the
    // payload away, which is fine because the media cases never use the view.
    std::string_view text(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
    switch (r.kind) {
      case RecordKind::Init:
      case RecordKind::Fragment: take_media(r); break;
      case RecordKind::Marker: {
        auto m = parse_marker(text);
        if (!m) return Err{std::move(m).error()};
        w.markers.push_back(std::move(*m));
        break;
      }
      case RecordKind::Info: {
        auto j = parse(text);
        if (!j) return Err{std::move(j).error()};
        w.info = std::move(*j);
        break;
      }
      case RecordKind::End: w.finished = true; break;
    }
  }
  w.trailing_bytes = reader.trailing_bytes();
  return w;
}

}  // namespace

// Loads all media into memory, moving each payload out of its record instead of copying it. An
// Init record starts a new segment and the fragments after it join that segment; fragments ahead
// of the first Init are dropped. Callers that need only figures should use read_recording_summary,
// which does not keep the media.
tr::base::Result<RecordingContent, RecordError> open_recording(const RecordingStore& store, std::string_view id) {
  auto reader = open_container(store, id);
  if (!reader) return Err{std::move(reader).error()};
  RecordingContent content;
  auto walked = walk_records(*reader, [&](VerifiedRecord& r) {
    if (r.kind == RecordKind::Init) {
      content.segments.push_back({std::move(r.payload), {}});
    } else if (!content.segments.empty()) {
      content.segments.back().fragments.push_back(std::move(r.payload));
    }
  });
  if (!walked) return Err{std::move(walked).error()};
  content.markers = std::move(walked->markers);
  content.info = std::move(walked->info);
  content.finished = walked->finished;
  content.trailing_bytes = walked->trailing_bytes;
  return content;
}

tr::base::Result<RecordingSummary, RecordError> read_recording_summary(const RecordingStore& store,
                                                                       std::string_view id) {
  auto reader = open_container(store, id);
  if (!reader) return Err{std::move(reader).error()};
  RecordingSummary summary;
  summary.start_ms = reader->start_ms();
  bool in_segment = false;
  // The latest end over all fragments, not a sum, because decode times are positions on a
  // timeline: ends of 9000 and 18000 give 18000.
  std::uint64_t end_ticks = 0;
  auto walked = walk_records(*reader, [&](VerifiedRecord& r) {
    // Fragments before the first init segment belong to no segment and count for nothing.
    if (r.kind == RecordKind::Init)
      in_segment = true;
    else if (in_segment)
      end_ticks = std::max(end_ticks, fragment_video_end(r.payload));
  });
  if (!walked) return Err{std::move(walked).error()};
  summary.markers = std::move(walked->markers);
  summary.info = std::move(walked->info);
  summary.duration_ms = video_end_ms(end_ticks);
  summary.finished = walked->finished;
  summary.trailing_bytes = walked->trailing_bytes;
  return summary;
}

// Adds the sample durations to the fragment's start: a decode time of 9000 and three samples of
// 3000 end at 18000. The runs of one track fragment follow one another, so t carries on across
// them. Other tracks are passed over, and the largest end wins if the video track appears more
// than once. A missing time or duration counts as 0, and so does a fragment that cannot be
// decoded.
std::uint64_t fragment_video_end(tr::base::ByteView fragment) {
  auto moof = decode_moof(fragment);
  if (!moof) return 0;
  std::uint64_t end = 0;
  for (const auto& traf : moof->trafs) {
    if (traf.track_id != kVideoTrackId) continue;
    std::uint64_t t = traf.base_media_decode_time.value_or(0);
    for (const auto& trun : traf.truns)
      for (const auto& s : trun.samples) t += s.duration.value_or(0);
    end = std::max(end, t);
  }
  return end;
}

// Converts ticks to milliseconds. Multiplying first keeps the part below a second: with T ticks to
// the second, an end of one and a half T gives 1500, where dividing first would give 1000. The
// branch for huge values divides first because the product would not fit in 64 bits, and so counts
// whole seconds.
std::uint64_t video_end_ms(std::uint64_t end) {
  // Saturating: a damaged tfdt near 2^64 must not wrap into a small figure.
  if (end > UINT64_MAX / 1000) return end / kVideoTimescale * 1000;
  return end * 1000 / kVideoTimescale;
}

// The same figure as in read_recording_summary, for segments already in memory. The maximum is
// taken in ticks and converted once at the end; no fragments give 0.
std::uint64_t recording_duration_ms(const std::vector<RecordingSegment>& segments) {
  std::uint64_t end = 0;
  for (const auto& seg : segments)
    for (const auto& frag : seg.fragments) end = std::max(end, fragment_video_end(frag));
  return video_end_ms(end);
}

// Stores the marker as the JSON text that walk_records later parses with parse_marker. The writer
// is flushed after each marker, and not when the append failed.
tr::base::Result<void, RecordError> write_marker_record(ContainerWriter& writer, const Marker& marker) {
  std::string text = tr::base::dump_json(marker_to_json(marker));
  if (auto r = append_record(writer, RecordKind::Marker, tr::base::as_bytes(text)); !r) return r;
  return flush_recording(writer);
}

// Names the attachments by file name alone, without opening them: "notes.sealed" gives "notes". A
// folder that is missing or cannot be opened gives an empty list and no error, as a recording need
// not have attachments. Names that are not valid UTF-8 are skipped, since they end up in JSON
// text. Sorting makes the result independent of directory order.
std::vector<std::string> list_attachments(const std::filesystem::path& folder, std::string_view id) {
  std::vector<std::string> kinds;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder / (std::string(id) + ".ai"), ec);
  if (ec) return kinds;
  constexpr std::string_view kSuffix = ".sealed";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (tr::base::utf8_lossy(name) != name || name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
    kinds.push_back(name.substr(0, name.size() - kSuffix.size()));
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

bool is_valid_attachment_kind(std::string_view kind) { return tr::base::is_token_text(kind, kMaxAttachmentKind); }

// Checks the kind before it becomes a file name, then that the recording exists. The attachment
// itself is not looked for, so the path can serve for writing a new one as well as for reading.
tr::base::Result<std::filesystem::path, RecordError> attachment_path(const RecordingStore& store, std::string_view id,
                                                                     std::string_view kind) {
  if (!is_valid_attachment_kind(kind)) return Err{RecordError::policy("invalid attachment kind " + std::string(kind))};
  if (auto p = recording_path(store, id); !p) return Err{std::move(p).error()};
  return store.folder / (std::string(id) + ".ai") / (std::string(kind) + ".sealed");
}

// Rebuilds what the .meta file would say from the container, walking all its records. Start time
// comes from the header, duration from the fragments, names and size of the picture from the Info
// record, and bytes from the file system. Without an Info object those descriptive fields keep
// their defaults, so a recording cut short early can still be listed.
tr::base::Result<RecordingMeta, RecordError> recording_meta_from_container(const RecordingStore& store,
                                                                           std::string_view id_text) {
  const std::string id(id_text);
  auto summary = read_recording_summary(store, id);
  if (!summary) return Err{std::move(summary).error()};
  std::filesystem::path path = store.folder / (id + ".trrec");
  RecordingMeta m;
  m.id = id;
  m.started_at = summary->start_ms;
  if (summary->info && summary->info->is_object()) {
    const Json& info = *summary->info;
    // Lenient where recording_meta_from_json is strict: a missing key or one of another type gives
    // an empty string, because a gap in the description should not make the recording unreadable.
    auto text = [&](const char* key) {
      auto it = info.find(key);
      return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing, negative, fractional or non-numeric value gives 0. The signed case is handled
    // apart because the JSON library may hold a non-negative number as a signed integer.
    auto dim = [&](const char* key) -> std::uint16_t {
      auto it = info.find(key);
      if (it == info.end()) return 0;
      if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
      if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
      return 0;
    };
    m.session_id = text("sessionId");
    m.device_id = text("deviceId");
    m.device_name = text("deviceName");
    auto codec = info.find("codec");
    // Any codec text other than "hevc", or none, falls back to H264, whereas the strict parser
    // rejects an unknown name.
    m.codec = codec != info.end() && codec->is_string() && codec->get<std::string>() == "hevc" ? RecordingCodec::Hevc
                                                                                               : RecordingCodec::H264;
    m.width = dim("width");
    m.height = dim("height");
    auto mandatory = info.find("mandatory");
    m.mandatory = mandatory != info.end() && mandatory->is_boolean() && mandatory->get<bool>();
  }
  m.duration_ms = summary->duration_ms;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{RecordError::io_errno(errno)};
  m.bytes = static_cast<std::uint64_t>(st.st_size);
  m.ai = list_attachments(store.folder, id);
  m.markers = std::move(summary->markers);
  // Whole, not merely ended: a container cut or damaged after its End record
  // is not a recording closed in order any more.
  m.finished = summary->complete();
  return m;
}

namespace {

// Rebuilds a recording's metadata from its container and stores it; one
// whose container cannot be read either is listed as unreadable, with why.
RecordingMeta rebuild_meta(const RecordingStore& store, const std::string& id) {
  // This walks the whole container, so it is much dearer than reading the .meta file. Storing the
  // result spares the next listing the same work.
  auto rebuilt = recording_meta_from_container(store, id);
  if (rebuilt) {
    // Listed from its container even when the new metadata file cannot be written.
    (void)write_recording_meta(store, *rebuilt);
    return std::move(*rebuilt);
  }
  RecordingMeta m;
  m.id = id;
  // Not written to disk, so the container is tried again at the next listing. The size is filled
  // in only for a regular file; for a folder or a dangling link it stays at its default.
  m.unreadable = rebuilt.error().message();
  struct stat st {};
  if (::stat((store.folder / (id + ".trrec")).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    m.bytes = static_cast<std::uint64_t>(st.st_size);
  return m;
}

// Why a recording's container cannot be read, when it cannot: its header is
// read and its key opened, which is what every reading of it begins with.
std::optional<std::string> container_problem(const RecordingStore& store, std::string_view id) {
  // Walks no records, which keeps the check cheap enough to run for each recording in a listing.
  auto reader = open_container(store, id);
  if (reader) return std::nullopt;
  return reader.error().message();
}

// A closed recording's metadata gives the size its container had when it
// was closed (a running one's says finished false, and is left alone). A
// container of another size was cut or added to since: it is read again (one
// record at a time) and, when it is not whole any more, it no longer passes
// for finished.
void recheck_closed_recording(const RecordingStore& store, RecordingMeta& meta) {
  // Equal sizes end the check without reading a record. If the metadata says 1000 bytes and the
  // file now has 800, the container is walked and finished becomes whether it is still complete.
  if (!meta.finished) return;
  struct stat st {};
  if (::stat((store.folder / (meta.id + ".trrec")).c_str(), &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == meta.bytes) return;
  auto summary = read_recording_summary(store, meta.id);
  meta.finished = summary && summary->complete();
  // The duration that is there now, not the one it had when it was closed.
  if (summary) meta.duration_ms = summary->duration_ms;
  // Stored with the new size so that the next listing finds the sizes equal and skips the walk. If
  // the walk failed, the old duration stays and finished is false.
  meta.bytes = size;
  (void)write_recording_meta(store, meta);
}

}  // namespace

// Lists by .trrec name, newest first, with equal start times kept in directory order. One bad
// recording does not fail the listing: it is listed with its problem, and only trouble with the
// folder itself is an error. Listing can also write, as rebuilt or corrected metadata is stored on
// the way.
tr::base::Result<std::vector<RecordingMeta>, RecordError> list_recordings(const RecordingStore& store) {
  std::error_code ec;
  std::filesystem::directory_iterator it(store.folder, ec);
  if (ec) return Err{folder_error(ec.message())};
  std::vector<RecordingMeta> metas;
  constexpr std::string_view kExt = ".trrec";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Err{fs_error(ec)};
    std::string name = it->path().filename().string();
    if (tr::base::utf8_lossy(name) != name || !name.ends_with(kExt)) continue;
    std::string id = name.substr(0, name.size() - kExt.size());
    if (!is_valid_recording_id(id)) continue;
    if (auto meta = read_recording_meta(store, id)) {
      // Readable metadata beside a container that cannot be read is no
      // recording that plays: listed with what its metadata says, and why.
      meta->unreadable = container_problem(store, id);
      if (meta->unreadable) {
        // Changed for this listing only: the stored metadata is left alone, so the recording
        // counts as finished again once its container can be opened.
        meta->finished = false;
      } else {
        recheck_closed_recording(store, *meta);
      }
      metas.push_back(std::move(*meta));
    } else {
      metas.push_back(rebuild_meta(store, id));
    }
  }
  // A failed increment can leave the iterator at its end, and the loop then stops without reaching
  // its own check. Without this one a partial list would pass for the whole.
  if (ec) return Err{fs_error(ec)};
  std::stable_sort(metas.begin(), metas.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.started_at > b.started_at; });
  return metas;
}

// Adds up the containers alone; metadata and attachments are not counted. It is looser than
// list_recordings, as any name before .trrec counts, though a bare ".trrec" does not. lstat
// measures a link itself and not the file it points to. A file that vanishes during the walk makes
// the call fail.
tr::base::Result<std::uint64_t, RecordError> storage_used_bytes(const RecordingStore& store) {
  std::error_code ec;
  std::filesystem::directory_iterator it(store.folder, ec);
  if (ec) return Err{folder_error(ec.message())};
  std::uint64_t total = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Err{fs_error(ec)};
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "trrec") != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return Err{RecordError::io_errno(errno)};
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return Err{fs_error(ec)};
  return total;
}

// Removes the container first. If that fails, the metadata and attachments are still there and the
// recording stays listed as before. Once it is gone, errors in removing the rest are ignored,
// because listing goes by the container and the recording no longer appears. lstat is used so that
// a link to a folder is unlinked and the folder behind it is kept.
tr::base::Result<void, RecordError> delete_recording(const RecordingStore& store, std::string_view id) {
  auto path = recording_path(store, id);
  if (!path) return Err{std::move(path).error()};
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder in the container's place is listed as a recording that cannot
    // be read; deleting that recording takes the folder away with it.
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    if (ec) return Err{fs_error(ec)};
  } else if (::unlink(path->c_str()) != 0) {
    return Err{RecordError::io_errno(errno)};
  }
  (void)::unlink(meta_path(store, id).c_str());
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points to.
  std::filesystem::remove_all(store.folder / (std::string(id) + ".ai"), ec);
  return tr::base::ok_result;
}

// Collects the stream in memory. begin runs once before the first piece, so the buffer is reserved
// at full size and need not grow. An error halfway discards what was gathered.
tr::base::Result<Bytes, RecordError> recording_mp4_bytes(const RecordingStore& store, std::string_view id) {
  Bytes out;
  Mp4Stream into;
  into.begin = [&](std::uint64_t total) {
    out.reserve(static_cast<std::size_t>(total));
    return true;
  };
  into.piece = [&](tr::base::ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  };
  auto streamed = stream_recording_mp4(store, id, into);
  if (!streamed) return Err{std::move(streamed).error()};
  return out;
}

// Sends one segment as an MP4: its Init payload followed by its fragments, in file order. begin
// learns the exact length before any piece is sent, which is why the sizes are counted in a pass
// of their own. Either callback may be empty, and one that returns false ends the call with an
// error. An error in the second pass can come after pieces were already handed out.
tr::base::Result<Mp4Streamed, RecordError> stream_recording_mp4(const RecordingStore& store, std::string_view id,
                                                                const Mp4Stream& out) {
  // First pass, keeping only sizes: which segment plays (the most fragments,
  // the last of equals), how long its MP4 is, and whether the file is whole.
  struct Sizes {
    std::size_t fragments = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Sizes> segments;
  auto first = open_container(store, id);
  if (!first) return Err{std::move(first).error()};
  // Limits the second pass to what the first one saw, so a recording still being written cannot
  // add fragments beyond the length given to begin.
  const std::uint64_t read_size = first->size();
  auto walked = walk_records(*first, [&](VerifiedRecord& r) {
    if (r.kind == RecordKind::Init) {
      segments.push_back({0, r.payload.size()});
    } else if (!segments.empty()) {
      ++segments.back().fragments;
      segments.back().bytes += r.payload.size();
    }
  });
  if (!walked) return Err{std::move(walked).error()};
  if (segments.empty()) return Err{RecordError::no_parameter_sets()};
  std::size_t best = 0;
  // The >= lets a later segment win a tie: fragment counts of 3, 5 and 5 choose index 2.
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i].fragments >= segments[best].fragments) best = i;
  // The length is that of the chosen segment, but finished and trailing_bytes describe the whole
  // container.
  Mp4Streamed streamed{segments[best].bytes, walked->finished, walked->trailing_bytes};

  const auto gone = [] { return Err{RecordError::io("the player went away")}; };
  if (out.begin && !out.begin(streamed.bytes)) return gone();
  // Second pass over the same bytes: that segment's records, each let go
  // once handed on.
  auto reader = open_container(store, id, read_size);
  if (!reader) return Err{std::move(reader).error()};
  std::size_t segment = 0;
  bool inside = false;
  for (;;) {
    auto rec = reader->next();
    if (!rec) return Err{std::move(rec).error()};
    if (!rec->has_value()) break;
    const VerifiedRecord& r = **rec;
    if (r.kind == RecordKind::Init) {
      // segment counts the Init records met so far. With best at 1, the first Init leaves inside
      // false, the second sets it, and the third clears it and brings the count to 3, above best +
      // 1, so the loop ends without reading the remaining segments. Markers and info lying between
      // the fragments are not sent.
      inside = segment++ == best;
      if (!inside && segment > best + 1) break;
    }
    if (inside && (r.kind == RecordKind::Init || r.kind == RecordKind::Fragment) && out.piece &&
        !out.piece(tr::base::ByteView(r.payload.data(), r.payload.size())))
      return gone();
  }
  return streamed;
}

}  // namespace tr::record
