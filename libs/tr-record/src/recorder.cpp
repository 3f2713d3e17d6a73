/*
 * Keeps one live recording per session: start_recording creates the container file and metadata,
 * the video and audio calls queue samples in the session's writer, and write_fragment is called to
 * put them on disk. A stop, a frame write failure and the destructor all end in
 * finalize_recording, which closes the file, completes the metadata and applies the quota. mutex_
 * guards the maps of running and failed recordings, and methods ending in _locked expect the
 * caller to hold it. Video must come first, since the first kept frame sets t0, the time origin
 * for audio and markers.
 */
#include "tr/record/recorder.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/base/json_record.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/record/names.hpp"

namespace tr::record {
namespace {

using base::Err;
using base::Json;

constexpr std::uint16_t kDefaultHostWidth = 1920;
constexpr std::uint16_t kDefaultHostHeight = 1080;
constexpr std::string_view kIncomingNameFormat = " (incoming)";
// The write failures of this run whose reason the list can still give.
constexpr std::size_t kStoppedRecordingsKept = 64;

std::uint16_t cap_u16(std::uint32_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }

std::string invalid_arg(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Describes the offending value for an error message. Strings and numbers go through dump_json, so
// a string appears quoted and escaped; an object falls to the default.
std::string type_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + std::string(v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + base::dump_json(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + base::dump_json(v) + "`";
    case Json::value_t::number_float: return "floating point `" + base::dump_json(v) + "`";
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

using base::JsonRecord;

base::Result<std::string, std::string> text_field(const JsonRecord& f, std::string_view key) {
  const Json* v = f.get(key);
  if (v == nullptr) return Err{"missing field `" + std::string(key) + "`"};
  if (!v->is_string()) return Err{"invalid type: " + type_text(*v) + ", expected a string"};
  return v->get<std::string>();
}

// 70000 and -1 are reported as invalid values, while 5.0 or a string is an invalid type. The sign
// is tested before the conversion to unsigned, which would turn -1 into a huge number.
base::Result<std::uint16_t, std::string> u16_field(const JsonRecord& f, std::string_view key) {
  const Json* v = f.get(key);
  if (v == nullptr) return Err{"missing field `" + std::string(key) + "`"};
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n > 0xFFFF) return Err{"invalid value: integer `" + std::to_string(n) + "`, expected u16"};
    return static_cast<std::uint16_t>(n);
  }
  if (v->is_number_integer()) return Err{"invalid value: integer `" + base::dump_json(*v) + "`, expected u16"};
  return Err{"invalid type: " + type_text(*v) + ", expected u16"};
}

// Fills gaps in record_audio_packet. Only the first byte depends on whether there is more than one
// channel.
std::vector<std::uint8_t> silence_packet(std::uint8_t channels) {
  return {static_cast<std::uint8_t>(channels > 1 ? 0xFC : 0xF8), 0xFF, 0xFE};
}

Json stats_json(const RecordingStats& s) {
  Json j = Json::object();
  j["videoSamples"] = s.video_samples;
  j["audioSamples"] = s.audio_samples;
  j["fragments"] = s.fragments;
  j["bytes"] = s.bytes;
  j["durationMs"] = s.duration_ms;
  j["skippedBeforeKeyframe"] = s.skipped_before_keyframe;
  j["audioFilled"] = s.audio_filled;
  j["audioDropped"] = s.audio_dropped;
  return j;
}

}  // namespace

// Fields are checked in a fixed order and the first bad one decides the error text. The strings
// are moved into the request only after the last check has passed.
base::Result<StartRequest, std::string> start_request_from_json(const Json& value) {
  static constexpr std::string_view kNames[] = {"sessionId", "deviceId", "deviceName", "codec",
                                                "width",     "height",   "mandatory"};
  // The last field may be left off the array form.
  auto record = JsonRecord::open(value, kNames, 6);
  if (!record) {
    return Err{record.error().message("struct StartRequest", 7,
                                      "invalid type: " + type_text(value) + ", expected struct StartRequest")};
  }
  const JsonRecord& f = *record;
  StartRequest r;
  auto session = text_field(f, "sessionId");
  if (!session) return Err{session.error()};
  auto device = text_field(f, "deviceId");
  if (!device) return Err{device.error()};
  auto name = text_field(f, "deviceName");
  if (!name) return Err{name.error()};
  auto codec = text_field(f, "codec");
  if (!codec) return Err{codec.error()};
  if (*codec == "h264") {
    r.codec = RecordingCodec::H264;
  } else if (*codec == "hevc") {
    r.codec = RecordingCodec::Hevc;
  } else {
    return Err{"unknown variant `" + *codec + "`, expected `h264` or `hevc`"};
  }
  auto width = u16_field(f, "width");
  if (!width) return Err{width.error()};
  auto height = u16_field(f, "height");
  if (!height) return Err{height.error()};
  // An explicit null counts as absent and leaves the default of StartRequest in place.
  if (const Json* m = f.get("mandatory"); m != nullptr && !m->is_null()) {
    if (!m->is_boolean()) return Err{"invalid type: " + type_text(*m) + ", expected a boolean"};
    r.mandatory = m->get<bool>();
  }
  r.session_id = std::move(*session);
  r.device_id = std::move(*device);
  r.device_name = std::move(*name);
  r.width = *width;
  r.height = *height;
  return r;
}

// All five keys are present in the result; a missing id, set of stats or stop reason is written as
// null, so readers can tell the cases apart without testing for keys.
Json recording_status_to_json(const RecordingStatus& status) {
  Json j = Json::object();
  j["recording"] = status.recording;
  j["recordingId"] = status.recording_id ? Json(*status.recording_id) : Json(nullptr);
  j["mandatory"] = status.mandatory;
  j["stats"] = status.stats ? stats_json(*status.stats) : Json(nullptr);
  j["stopped"] = status.stopped ? Json(*status.stopped) : Json(nullptr);
  return j;
}

LiveRecorder::LiveRecorder(RecorderEnv env) : env_(std::move(env)) {}

LiveRecorder::~LiveRecorder() {
  // Recordings still running when the program ends are finished as a stop
  // would finish them; no window is left to tell.
  env_.emit_changed = nullptr;
  // Swapping the map out under the lock leaves recordings_ empty, so the entries belong to this
  // function alone and can be finished without holding mutex_.
  Map left;
  {
    std::lock_guard lock(mutex_);
    left.swap(recordings_);
  }
  // None of them is the quota's to delete while the others are finished.
  std::vector<std::string> ids;
  for (const auto& [session, entry] : left) ids.push_back(entry.meta.id);
  for (auto& [session, entry] : left) finalize_recording(std::move(entry), std::nullopt, ids);
}

std::uint64_t LiveRecorder::uptime_now() const { return env_.uptime_us ? env_.uptime_us() : base::uptime_us(); }

// A system clock set before the Unix epoch reads as 0 instead of wrapping to a huge unsigned
// value.
std::uint64_t LiveRecorder::wall_now_ms() const {
  if (env_.now_ms) return env_.now_ms();
  const std::int64_t ms = base::unix_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Without a policy file object the defaults of RecordingPolicy apply.
RecordingPolicy LiveRecorder::read_policy() const {
  return env_.policy ? env_.policy->load_policy() : RecordingPolicy{};
}

void LiveRecorder::report(const std::string& line) const {
  if (env_.report) {
    env_.report("tovak-remote: " + line);
  } else {
    base::diag(line);
  }
}

void LiveRecorder::emit_changed() const {
  if (env_.emit_changed) env_.emit_changed();
}

// Milliseconds since the first kept video frame, or 0 before there is one. t0 is taken from a
// frame's time_us, so frames must be stamped with the same clock as uptime_now. With t0 at
// 5,000,000 and now at 7,500,000 the result is 2500; a time earlier than t0 gives 0.
std::uint64_t LiveRecorder::marker_time_ms(const RecordingWriter& writer) const {
  if (!writer.t0) return 0;
  return base::saturating_sub(uptime_now(), *writer.t0) / 1000;
}

// The caller holds mutex_. For a session that is not recording, stopped carries the reason its
// last recording broke off, until a later stop or successful start for that session clears it.
RecordingStatus LiveRecorder::status_locked(std::string_view session_id) const {
  RecordingStatus s;
  auto it = recordings_.find(session_id);
  if (it == recordings_.end()) {
    if (auto stopped = stopped_.find(session_id); stopped != stopped_.end()) s.stopped = stopped->second;
    return s;
  }
  const RecordingWriter& w = *it->second.writer;
  s.recording = true;
  s.recording_id = it->second.meta.id;
  s.mandatory = it->second.meta.mandatory;
  s.stats = RecordingStats{w.video_samples, w.audio_samples,           w.fragments,    w.container.bytes_written(),
                           w.duration_ms,   w.skipped_before_keyframe, w.audio_filled, w.audio_dropped};
  return s;
}

// A start for a session that is already recording changes nothing: the new request is ignored and
// the status of the running recording is returned.
base::Result<RecordingStatus, std::string> LiveRecorder::start_recording(const StartRequest& request) {
  if (!env_.store) return Err{std::string(kStorageUnavailable)};
  const RecordingStore& store = *env_.store;
  RecordingStatus status;
  {
    // The lock is held from the lookup to the insert, so two starts for one session cannot both
    // create a file. read_policy takes the mutex of PolicyFile inside this one; code that took the
    // two in the opposite order could deadlock.
    std::lock_guard lock(mutex_);
    if (recordings_.find(request.session_id) == recordings_.end()) {
      const RecordingPolicy policy = read_policy();
      // The same random id names the file, is handed to the container and, as text, identifies the
      // recording in its metadata.
      const RecordingId id = base::random_array<16>();
      const std::string id_text = recording_id_text(id);

      Json info = Json::object();
      info["codec"] = codec_name(request.codec);
      info["deviceId"] = request.device_id;
      info["deviceName"] = request.device_name;
      info["height"] = request.height;
      info["mandatory"] = request.mandatory;
      info["sessionId"] = request.session_id;
      info["width"] = request.width;

      const std::filesystem::path path = store.folder / (id_text + ".trrec");
      auto container = create_recording_file(path, store.master_key, id, info);
      if (!container) return Err{container.error().message()};
      WriterConfig config;
      config.width = request.width;
      config.height = request.height;
      config.codec = request.codec;
      // The audio setting is copied into the writer here, so a policy change during the recording
      // affects only later ones.
      config.include_audio = policy.include_audio;
      config.pre_skip = kOpusPreSkip;
      config.channels = kRecordedAudioChannels;
      config.fragment_duration_ms = kFragmentDurationMs;
      auto writer = std::make_unique<RecordingWriter>(std::move(*container), path, std::move(info), config);

      // Both markers come before t0 is known, so both sit at 0 ms.
      if (auto r = write_marker_record(writer->container, Marker{0, MarkerKind::Connect, request.device_name, {}}); !r)
        return Err{r.error().message()};
      if (request.mandatory) {
        Marker m{0, MarkerKind::Mandatory, std::string(kMandatoryMarkerLabel), {}};
        if (auto r = write_marker_record(writer->container, m); !r) return Err{r.error().message()};
      }

      RecordingMeta meta;
      meta.id = id_text;
      meta.session_id = request.session_id;
      meta.device_id = request.device_id;
      meta.device_name = request.device_name;
      meta.codec = request.codec;
      meta.width = request.width;
      meta.height = request.height;
      meta.started_at = wall_now_ms();
      meta.mandatory = request.mandatory;
      if (auto r = write_recording_meta(store, meta); !r) return Err{r.error().message()};
      // The entry is added only after the file, its first markers and the metadata have been
      // written. An earlier error therefore returns with no entry for the session, and frames sent
      // for it are ignored.
      recordings_.emplace(request.session_id, ActiveRecording{std::move(writer), std::move(meta)});
      if (auto stopped = stopped_.find(request.session_id); stopped != stopped_.end()) stopped_.erase(stopped);
    }
    status = status_locked(request.session_id);
  }
  // Called once the lock is released, so the listener can query the recorder from here. It also
  // runs when the session was already recording.
  emit_changed();
  return status;
}

// A mandatory recording refuses to stop unless the session has ended. A session with no recording
// is not an error and simply gets its idle status.
base::Result<RecordingStatus, std::string> LiveRecorder::stop_recording(std::string_view session_id,
                                                                        bool session_ended) {
  std::optional<ActiveRecording> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto stopped = stopped_.find(session_id); stopped != stopped_.end()) stopped_.erase(stopped);
    auto it = recordings_.find(session_id);
    if (it != recordings_.end()) {
      if (!session_ended && it->second.meta.mandatory) return Err{std::string(kMandatoryStopRefused)};
      // Taking the entry out of the map under the lock makes this call its only owner. Frames that
      // arrive afterwards find no recording and return, and the slow disk work below runs without
      // blocking other sessions.
      entry = std::move(it->second);
      recordings_.erase(it);
    }
  }
  if (entry) {
    if (session_ended) {
      // The marker has to be written before finalize_recording appends the End record. Its result
      // is ignored so that a failed marker does not keep the recording from being finished.
      Marker m{marker_time_ms(*entry->writer), MarkerKind::Disconnect, std::string(kSessionEndedLabel), {}};
      (void)write_marker_record(entry->writer->container, m);
    }
    std::vector<std::string> active;
    {
      std::lock_guard lock(mutex_);
      // The recording being stopped has already left the map, so this list names only the others
      // that are still running.
      active = active_ids_locked();
    }
    finalize_recording(std::move(*entry), std::nullopt, active);
  }
  std::lock_guard lock(mutex_);
  return status_locked(session_id);
}

// Takes the entry by value and so owns it. It never locks mutex_ itself: stop_recording and the
// destructor call it unlocked, write_failed_locked calls it with the lock held. For that reason
// the active ids come in as an argument, and the emit_changed hook can run in either state.
void LiveRecorder::finalize_recording(ActiveRecording entry, std::optional<std::string> error,
                                      const std::vector<std::string>& active_ids) {
  RecordingWriter& w = *entry.writer;
  bool synced = false;
  // The chain stops at the first failure, so an End record is not appended after a fragment that
  // could not be written. No frame follows the last one, hence false and 0 where
  // record_video_frame passes true and the time of the next frame.
  if (write_fragment(w, false, 0) && append_record(w.container, RecordKind::End, {}) && flush_recording(w.container)) {
    w.finished = true;
    synced = true;
  }
  // Closes the file and wipes the data key; an unfinished writer first tries
  // once more to write what is pending.
  entry.writer.reset();

  if (env_.store) {
    // The summary is read and the size taken only after the writer is gone, so both describe the
    // closed file.
    const RecordingStore& store = *env_.store;
    RecordingMeta& meta = entry.meta;
    // Duration and markers are read back from the file and not collected while recording. If the
    // summary cannot be read, the metadata keeps the values it had from the start.
    if (auto summary = read_recording_summary(store, meta.id)) {
      meta.duration_ms = summary->duration_ms;
      meta.markers = std::move(summary->markers);
    }
    // A recording cut short by a write error stays unfinished even if the final records could be
    // written after all; stopped then holds the reason.
    meta.finished = synced && !error;
    meta.stopped = error;
    std::error_code ec;
    const auto size = std::filesystem::file_size(store.folder / (meta.id + ".trrec"), ec);
    // The error code overload does not throw; an unreadable size is stored as 0.
    meta.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    (void)write_recording_meta(store, meta);
    // The recordings still being written are never the quota's to delete.
    enforce_recording_quota(store, read_policy(), wall_now_ms(), active_ids);
  }
  emit_changed();
}

// The caller holds mutex_ and must not use the iterator afterwards, which is why the frame methods
// return straight from this call. The session id and recording id are copied out before the entry
// is moved and erased. The reason is kept twice: by session for status_locked and by recording id
// for stopped_by_itself.
void LiveRecorder::write_failed_locked(Map::iterator it, const RecordError& error) {
  const std::string text = error.message();
  report("recording write failed, stopping: " + text);
  stopped_.insert_or_assign(it->first, text);
  stopped_recordings_.emplace_back(it->second.meta.id, text);
  // The oldest reason is dropped when a 65th arrives, which bounds the memory used.
  if (stopped_recordings_.size() > kStoppedRecordingsKept) stopped_recordings_.pop_front();
  ActiveRecording entry = std::move(it->second);
  recordings_.erase(it);
  finalize_recording(std::move(entry), text, active_ids_locked());
}

std::vector<std::string> LiveRecorder::active_ids_locked() const {
  std::vector<std::string> ids;
  for (const auto& [session, entry] : recordings_) ids.push_back(entry.meta.id);
  return ids;
}

RecordingStatus LiveRecorder::recording_status(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  return status_locked(session_id);
}

bool LiveRecorder::recording_active(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  return recordings_.find(session_id) != recordings_.end();
}

// There are three outcomes: the marker as written, an empty optional when the session is not
// recording, and an error when the write fails. A failed write here leaves the recording in the
// map, unlike a failed video fragment.
base::Result<std::optional<Marker>, std::string> LiveRecorder::add_recording_marker(std::string_view session_id,
                                                                                    MarkerKind kind,
                                                                                    std::string_view label,
                                                                                    std::optional<Json> detail) {
  std::lock_guard lock(mutex_);
  auto it = recordings_.find(session_id);
  if (it == recordings_.end()) return std::optional<Marker>{};
  if (detail && detail->is_null()) detail.reset();
  // The returned marker holds the shortened label, cut by code points, so callers see exactly what
  // was passed to the writer.
  Marker m{marker_time_ms(*it->second.writer), kind, take_chars(label, kMaxMarkerLabelChars), std::move(detail)};
  if (auto r = write_marker_record(it->second.writer->container, m); !r) return Err{r.error().message()};
  return std::optional<Marker>(std::move(m));
}

// Splits the unit into parameter sets and a sample, applies the sets, then queues the sample. The
// lock is held throughout, including fragment writes, so frames of different sessions wait for
// each other. Unknown sessions are ignored.
void LiveRecorder::record_video_frame(std::string_view session_id, base::ByteView annexb, std::uint64_t time_us) {
  std::lock_guard lock(mutex_);
  auto it = recordings_.find(session_id);
  if (it == recordings_.end()) return;
  RecordingWriter& w = *it->second.writer;
  AccessUnit au = split_access_unit(w.config.codec, annexb);
  if (au.sample.empty() && !au.sps && !au.pps && !au.vps) return;
  // New sets are applied only when both the SPS and PPS are in the same unit; the VPS is passed
  // along if there is one. A failure here ends the recording.
  if (au.sps && au.pps) {
    ParameterSets sets{*au.sps, *au.pps, au.vps, w.config.codec};
    if (auto r = apply_parameter_sets(w, std::move(sets)); !r) return write_failed_locked(it, r.error());
  }
  // A recording has to open with a keyframe, and nothing can be kept without parameter sets. Until
  // both are there, frames are only counted, and because this comes before t0 is set they do not
  // shift the time origin.
  if (!w.parameter_sets || (w.pending_video.empty() && w.fragments == 0 && !au.keyframe)) {
    ++w.skipped_before_keyframe;
    return;
  }
  // A unit with parameter sets but no sample has done its work by this point and must not set t0.
  if (au.sample.empty()) return;
  if (!w.t0) w.t0 = time_us;
  const std::uint64_t v = base::saturating_sub(time_us, *w.t0);
  // A repeated or late timestamp drops the frame, which keeps the queued times strictly
  // increasing.
  if (!w.pending_video.empty() && v <= w.pending_video.back().time) return;
  if (!w.pending_video.empty() &&
      (au.keyframe || base::saturating_sub(v, w.fragment_start) >= w.config.fragment_duration_ms * 1000)) {
    // The fragment closes before the new frame is queued, so a keyframe always begins a fresh one.
    // v tells write_fragment when the next frame starts. If fragment_duration_ms were 2000, a
    // frame 2,000,000 microseconds after fragment_start would close the fragment even without a
    // keyframe.
    if (auto r = write_fragment(w, true, v); !r) return write_failed_locked(it, r.error());
    w.fragment_start = v;
  } else if (w.pending_video.empty()) {
    w.fragment_start = v;
  }
  // The third value is the duration in the audio queue; here it is 0, as a frame's length is
  // unknown until the next frame arrives.
  w.pending_video.push_back({std::move(au.sample), v, 0, au.keyframe});
  w.duration_ms = v / 1000;
}

// Places packets on a gapless timeline of 48 ticks per millisecond. Packets only wait in
// pending_audio here; nothing is written, so this method has no failure path. duration is in the
// same ticks.
void LiveRecorder::record_audio_packet(std::string_view session_id, std::uint64_t time_us, std::uint32_t duration,
                                       base::ByteView packet) {
  std::lock_guard lock(mutex_);
  auto it = recordings_.find(session_id);
  if (it == recordings_.end()) return;
  RecordingWriter& w = *it->second.writer;
  // Audio from before the first kept video frame has no place on the timeline and is dropped
  // without being counted. Refusing a zero duration also protects the division by l below.
  if (!w.t0 || !w.config.include_audio || packet.empty() || duration == 0 || time_us < *w.t0) return;
  const std::uint64_t l = duration;
  // Microseconds become ticks: a packet 20,000 microseconds after t0 lands at 20,000 * 48 / 1000 =
  // 960.
  const std::uint64_t g = (time_us - *w.t0) * 48 / 1000;
  if (!w.audio_started) {
    w.audio_next = g;
  } else if (g < w.audio_last + l / 2) {
    ++w.audio_dropped;
    return;
  }
  // The queued timeline may run ahead of the packet's own time by at most three quarters of a
  // packet, 720 ticks for l at 960. Beyond that, dropping the packet lets real time catch up.
  if (w.audio_next > g && w.audio_next - g > 3 * l / 4) {
    ++w.audio_dropped;
    return;
  }
  const std::uint64_t gap = base::saturating_sub(g, w.audio_next);
  if (gap > kMaxAudioGapTicks) {
    ++w.audio_dropped;
    return;
  }
  // A gap is filled once it reaches three quarters of a packet. With l at 960, a gap of 719 gives
  // 959 / 960 = 0 packets, 720 gives 1 and 1680 gives 2. Smaller gaps count as jitter.
  const std::uint64_t fill = (gap + l / 4) / l;
  for (std::uint64_t i = 0; i < fill; ++i) {
    w.pending_audio.push_back({silence_packet(w.config.channels), w.audio_next, duration, true});
    ++w.audio_filled;
    w.audio_next += l;
  }
  // The packet is stored at audio_next and not at its own time g, so the queue stays free of holes
  // and overlaps. audio_last keeps g, because the repeat check above compares real arrival
  // positions.
  w.pending_audio.push_back({base::Bytes(packet.begin(), packet.end()), w.audio_next, duration, true});
  w.audio_next += l;
  w.audio_last = g;
  w.audio_started = true;
}

// Records an incoming session when the policy demands it on the host side. The recording is marked
// mandatory, so only the end of the session can stop it through stop_recording. A failed start is
// reported and nothing is returned to the caller.
void LiveRecorder::on_session_start(const HostSessionStart& session) {
  if (!read_policy().host_mandatory) return;
  StartRequest r;
  r.session_id = session.session_id;
  r.device_id = session.peer_device_id;
  r.device_name = session.peer_name + std::string(kIncomingNameFormat);
  r.codec = RecordingCodec::H264;
  // Display sizes above the 16-bit range are capped, so 70000 becomes 65535; without a first
  // display the default size is used.
  r.width = session.first_display ? cap_u16(session.first_display->first) : kDefaultHostWidth;
  r.height = session.first_display ? cap_u16(session.first_display->second) : kDefaultHostHeight;
  r.mandatory = true;
  if (auto started = start_recording(r); !started) {
    report("host-side recording failed to start: " + started.error());
  }
}

// Passing true lets mandatory recordings end as well and adds the disconnect marker.
void LiveRecorder::on_session_end(std::string_view session_id) { (void)stop_recording(session_id, true); }

std::vector<LiveFigures> LiveRecorder::live_figures() {
  std::vector<LiveFigures> out;
  std::lock_guard lock(mutex_);
  for (const auto& [session, entry] : recordings_)
    out.push_back({entry.meta.id, entry.writer->duration_ms, entry.writer->container.bytes_written()});
  return out;
}

// Gives the write error that ended a recording, looked up by recording id. Recordings that ended
// normally, and failures pushed out by the size limit, give nothing.
std::optional<std::string> LiveRecorder::stopped_by_itself(std::string_view recording_id) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, text] : stopped_recordings_)
    if (id == recording_id) return text;
  return std::nullopt;
}

// False covers both a session without a recording and a failed write; add_recording_marker tells
// the two apart.
bool LiveRecorder::add_marker(std::string_view session_id, MarkerKind kind, std::string label,
                              std::optional<Json> detail) {
  auto added = add_recording_marker(session_id, kind, label, std::move(detail));
  return added && added->has_value();
}

bool is_recorder_command(std::string_view name) {
  return name == "record_start" || name == "record_stop" || name == "record_status" || name == "record_mark";
}

// recorder may be null when there is no storage. Arguments are checked before that test, so a bad
// argument gives the same error either way. Without a recorder a start fails, stop and status
// answer with an idle status, and a mark answers null.
base::Result<Json, std::string> run_recorder_command(LiveRecorder* recorder, std::string_view name,
                                                     const std::vector<Json>& args) {
  static const Json kNull;
  const auto arg = [&](std::size_t i) -> const Json& { return i < args.size() ? args[i] : kNull; };
  const auto text_arg = [&](std::size_t i, std::string_view key) -> base::Result<std::string, std::string> {
    if (!arg(i).is_string())
      return Err{invalid_arg(name, key, "invalid type: " + type_text(arg(i)) + ", expected a string")};
    return arg(i).get<std::string>();
  };
  if (name == "record_start") {
    auto req = start_request_from_json(arg(0));
    if (!req) return Err{invalid_arg(name, "req", req.error())};
    if (!recorder) return Err{std::string(kStorageUnavailable)};
    auto status = recorder->start_recording(*req);
    if (!status) return Err{std::move(status).error()};
    return recording_status_to_json(*status);
  }
  if (name == "record_stop") {
    auto session = text_arg(0, "sessionId");
    if (!session) return Err{session.error()};
    if (!arg(1).is_boolean())
      return Err{invalid_arg(name, "sessionEnded", "invalid type: " + type_text(arg(1)) + ", expected a boolean")};
    if (!recorder) return recording_status_to_json(RecordingStatus{});
    auto status = recorder->stop_recording(*session, arg(1).get<bool>());
    if (!status) return Err{std::move(status).error()};
    return recording_status_to_json(*status);
  }
  if (name == "record_status") {
    auto session = text_arg(0, "sessionId");
    if (!session) return Err{session.error()};
    if (!recorder) return recording_status_to_json(RecordingStatus{});
    return recording_status_to_json(recorder->recording_status(*session));
  }
  if (name == "record_mark") {
    auto session = text_arg(0, "sessionId");
    if (!session) return Err{session.error()};
    auto kind_text = text_arg(1, "kind");
    if (!kind_text) return Err{kind_text.error()};
    auto kind = marker_kind_from_name(*kind_text);
    if (!kind)
      return Err{invalid_arg(name, "kind",
                             "unknown variant `" + *kind_text +
                                 "`, expected one of `connect`, `disconnect`, `reconnect`, `fileTransfer`, "
                                 "`clipboard`, `aiAction`, `screenshot`, `note`, `mandatory`")};
    auto label = text_arg(2, "label");
    if (!label) return Err{label.error()};
    std::optional<Json> detail;
    if (!arg(3).is_null()) detail = arg(3);
    if (!recorder) return Json(nullptr);
    auto added = recorder->add_recording_marker(*session, *kind, *label, std::move(detail));
    if (!added) return Err{std::move(added).error()};
    // Null tells the caller that the session is not being recorded, so no marker was written.
    if (!added->has_value()) return Json(nullptr);
    return marker_to_json(**added);
  }
  return Err{"Command not found: " + std::string(name)};
}

}  // namespace tr::record
