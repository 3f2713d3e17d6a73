#pragma once
// The recordings folder and what it holds per recording:
//   "<id>.trrec"  the container (its presence is what makes the recording exist)
//   "<id>.meta"   sealed RecordingMeta (associated data: the id text)
//   "<id>.ai/"    sealed attachments, "<kind>.sealed" each
// plus the markers of a recording's timeline and the operations of the
// recording library: list (rebuilding lost metadata from the container),
// storage used, delete, and the MP4 bytes of a recording.
//
// The store holds no lock: every operation works on whole files, which are
// replaced by rename, so concurrent readers see an old or a new file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/container.hpp"
#include "tr/record/error.hpp"
#include "tr/record/mp4.hpp"
#include "tr/record/secret.hpp"

namespace tr::record {

struct RecordingStore {
  std::filesystem::path folder;
  SecretKey master_key;
};

enum class MarkerKind : std::uint8_t {
  Connect,
  Disconnect,
  Reconnect,
  FileTransfer,
  Clipboard,
  AiAction,
  Screenshot,
  Note,
  Mandatory,
};

// "connect", "disconnect", ..., "mandatory".
const char* marker_kind_name(MarkerKind kind);
std::optional<MarkerKind> marker_kind_from_name(std::string_view name);
const char* codec_name(RecordingCodec codec);  // "h264", "hevc"

struct Marker {
  std::uint64_t at_ms = 0;
  MarkerKind kind = MarkerKind::Note;
  std::string label;
  // Absent when null.
  std::optional<tr::base::Json> detail;
  bool operator==(const Marker&) const = default;
};

struct RecordingMeta {
  std::string id;
  std::string session_id;
  std::string device_id;
  std::string device_name;
  RecordingCodec codec = RecordingCodec::H264;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t started_at = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  bool mandatory = false;
  bool finished = false;
  std::vector<Marker> markers;
  std::vector<std::string> ai;
  // Listed only: why its container cannot be read (damaged, another key,
  // another recording's files under its name, no right to read it, a folder
  // in its place), in RecordError's words. Such an entry carries what its
  // metadata says, or its id and size alone when that cannot be read either;
  // it is never stored.
  std::optional<std::string> unreadable;
  // Why the recording stopped by itself (a write failed), in the recorder's
  // words; "stopped" is left out of the JSON when there is none.
  std::optional<std::string> stopped;
  bool operator==(const RecordingMeta&) const = default;
};

// Strict readers: one JSON value (object, or array in field order), duplicate
// and missing required keys refused, unknown keys skipped.
tr::base::Result<Marker, RecordError> parse_marker(std::string_view text);
tr::base::Result<RecordingMeta, RecordError> parse_recording_meta(std::string_view text);
tr::base::Result<Marker, RecordError> marker_from_json(const tr::base::Json& value);
tr::base::Result<RecordingMeta, RecordError> recording_meta_from_json(const tr::base::Json& value);
tr::base::Json marker_to_json(const Marker& marker);
tr::base::Json recording_meta_to_json(const RecordingMeta& meta);
// Compact JSON, keys in field order, "detail" left out when absent.
std::string write_recording_meta_json(const RecordingMeta& meta);

struct RecordingSegment {
  tr::base::Bytes init;
  std::vector<tr::base::Bytes> fragments;
};

// A recording is whole when its End record was read and nothing follows its
// last complete record: a file cut in the middle of a record, one whose
// length field is damaged (0xFFFFFFFF, say) and one that lost its End record
// all still open and play up to where they break, but are not complete.
struct RecordingContent {
  std::vector<RecordingSegment> segments;
  std::vector<Marker> markers;
  std::optional<tr::base::Json> info;
  bool finished = false;
  std::uint64_t trailing_bytes = 0;
  bool complete() const { return finished && trailing_bytes == 0; }
};

// What a container says about its recording, read record by record without
// keeping any of its video.
struct RecordingSummary {
  std::uint64_t start_ms = 0;  // from the header
  std::vector<Marker> markers;
  std::optional<tr::base::Json> info;
  std::uint64_t duration_ms = 0;  // as recording_duration_ms gives it
  bool finished = false;
  std::uint64_t trailing_bytes = 0;
  bool complete() const { return finished && trailing_bytes == 0; }
};

// 32 characters, each a decimal digit or a to f in either case.
bool is_valid_recording_id(std::string_view id);
std::string recording_id_text(const RecordingId& id);

// Creates the folder (and missing parents).
tr::base::Result<RecordingStore, RecordError> open_recording_store(const std::filesystem::path& folder,
                                                                   const SecretKey& master_key);
// What keeps the recordings folder from being read, as the text of Io,
// followed by the system's words ("Permission denied").
inline constexpr std::string_view kUnreadableFolder = "the recordings folder cannot be read: ";
// The container's path; NotFound for an invalid id or when nothing holds the
// container's name; Io when the folder cannot be looked into.
tr::base::Result<std::filesystem::path, RecordError> recording_path(const RecordingStore& store, std::string_view id);
tr::base::Result<RecordingMeta, RecordError> read_recording_meta(const RecordingStore& store, std::string_view id);
tr::base::Result<void, RecordError> write_recording_meta(const RecordingStore& store, const RecordingMeta& meta);
// Holds the whole recording in memory; read_recording_summary and
// stream_recording_mp4 hold one record at a time.
tr::base::Result<RecordingContent, RecordError> open_recording(const RecordingStore& store, std::string_view id);
tr::base::Result<RecordingSummary, RecordError> read_recording_summary(const RecordingStore& store,
                                                                       std::string_view id);
// Video duration in ms from the fragments' tfdt and trun durations of track 1.
std::uint64_t recording_duration_ms(const std::vector<RecordingSegment>& segments);
// The end of one fragment's video in 90 kHz ticks (0 when it has none or
// cannot be decoded), and such an end in ms.
std::uint64_t fragment_video_end(tr::base::ByteView fragment);
std::uint64_t video_end_ms(std::uint64_t end_ticks);
// Appends the marker as a Marker record and flushes the file.
tr::base::Result<void, RecordError> write_marker_record(ContainerWriter& writer, const Marker& marker);
// The metadata as the container alone gives it (header time, Info record,
// contents), or what keeps the container from being read. Writes nothing.
tr::base::Result<RecordingMeta, RecordError> recording_meta_from_container(const RecordingStore& store,
                                                                           std::string_view id);
// Newest first; damaged metadata is rebuilt from the container, and a
// recording whose container cannot be read is listed as unreadable, with
// why (with its metadata, or its id and size alone), so that it can still be
// seen and deleted. A closed recording whose container no
// longer has the size its metadata gives was changed afterwards: it is read
// again, and when it is no longer whole its metadata says "finished" false.
tr::base::Result<std::vector<RecordingMeta>, RecordError> list_recordings(const RecordingStore& store);
tr::base::Result<std::uint64_t, RecordError> storage_used_bytes(const RecordingStore& store);
tr::base::Result<void, RecordError> delete_recording(const RecordingStore& store, std::string_view id);
// One playable fragmented MP4: the segment with the most fragments (the last
// of equals), its init segment followed by its fragments.
tr::base::Result<tr::base::Bytes, RecordError> recording_mp4_bytes(const RecordingStore& store, std::string_view id);
// The same MP4 handed out piece by piece as it is decrypted, so that a player
// can start before the end is read: `begin` first with its whole size, then
// the init segment and each fragment in order to `piece`. Nothing decrypted
// is written anywhere, and one record at a time is held. Either callback
// answering false stops the stream (Io, "the player went away").
struct Mp4Stream {
  std::function<bool(std::uint64_t total_bytes)> begin;
  std::function<bool(tr::base::ByteView piece)> piece;
};
// What was streamed: the MP4's size and whether the recording is whole.
struct Mp4Streamed {
  std::uint64_t bytes = 0;
  bool finished = false;
  std::uint64_t trailing_bytes = 0;
  bool complete() const { return finished && trailing_bytes == 0; }
};
tr::base::Result<Mp4Streamed, RecordError> stream_recording_mp4(const RecordingStore& store, std::string_view id,
                                                                const Mp4Stream& out);

// Attachment kinds: 1 to 32 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_attachment_kind(std::string_view kind);
// The sealed file of an attachment; Policy "invalid attachment kind {}" for a
// kind no reader would accept, so such a file is never written.
tr::base::Result<std::filesystem::path, RecordError> attachment_path(const RecordingStore& store, std::string_view id,
                                                                     std::string_view kind);
// The kinds present in "<id>.ai", sorted by bytes; empty when unreadable.
std::vector<std::string> list_attachments(const std::filesystem::path& folder, std::string_view id);

}  // namespace tr::record
