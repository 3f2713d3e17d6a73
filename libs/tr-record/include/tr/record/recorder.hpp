#pragma once
// The live recorder: one recording per session being recorded, fed by the
// viewer's video channel and audio thread, or on the host by the process-wide
// session hook. Each recording is a container of sealed records holding a
// fragmented MP4 and a marker timeline, plus its metadata sidecar.
//
// One lock guards every running recording: each sink call, marker, status
// and start holds it for its whole work, file writes and full syncs
// included, so two starts for one session can never both create a file. A
// stop takes the entry out under the lock and finishes the file after
// releasing it; a write failure finishes the file while still holding it.
//
// Times given to the sinks and marker times are microseconds on one
// monotonic clock (the uptime clock); t0 is the first accepted keyframe.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/library.hpp"
#include "tr/record/mp4.hpp"
#include "tr/record/policy.hpp"
#include "tr/record/store.hpp"

namespace tr::record {

inline constexpr std::string_view kStorageUnavailable = "Recording storage is not available.";
inline constexpr std::string_view kMandatoryStopRefused =
    "This host requires every session to be recorded; the recording stops when the session ends.";
inline constexpr std::string_view kMandatoryMarkerLabel = "Recording required by the host";
inline constexpr std::string_view kSessionEndedLabel = "Session ended";
inline constexpr std::uint64_t kFragmentDurationMs = 1000;
inline constexpr std::uint16_t kOpusPreSkip = 312;
inline constexpr std::uint8_t kRecordedAudioChannels = 2;
// Audio after a longer silence is dropped rather than filled (600 s at 48 kHz).
inline constexpr std::uint64_t kMaxAudioGapTicks = 28'800'000;
inline constexpr std::size_t kMaxMarkerLabelChars = 200;

struct StartRequest {
  std::string session_id;
  std::string device_id;
  std::string device_name;
  RecordingCodec codec = RecordingCodec::H264;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool mandatory = false;
  bool operator==(const StartRequest&) const = default;
};

// An object, or an array in field order; the error is the JSON reader's text.
base::Result<StartRequest, std::string> start_request_from_json(const base::Json& value);

struct RecordingStats {
  std::uint64_t video_samples = 0;
  std::uint64_t audio_samples = 0;
  std::uint64_t fragments = 0;
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t skipped_before_keyframe = 0;
  std::uint64_t audio_filled = 0;
  std::uint64_t audio_dropped = 0;
  bool operator==(const RecordingStats&) const = default;
};

struct RecordingStatus {
  bool recording = false;
  std::optional<std::string> recording_id;
  bool mandatory = false;
  std::optional<RecordingStats> stats;
  // Not recording because the session's recording stopped by itself (a
  // write failed, the disk is full): why, as the recorder reported it.
  std::optional<std::string> stopped;
  bool operator==(const RecordingStatus&) const = default;
};

// {"recording","recordingId","mandatory","stats","stopped"} in that order.
base::Json recording_status_to_json(const RecordingStatus& status);

struct RecorderEnv {
  std::shared_ptr<const RecordingStore> store;   // null: recording storage did not open
  std::shared_ptr<PolicyFile> policy;            // null: the default policy
  std::function<void()> emit_changed;            // "recording://changed"; empty: no window to tell
  std::function<std::uint64_t()> uptime_us;      // empty: the uptime clock
  std::function<std::uint64_t()> now_ms;         // empty: the wall clock
  std::function<void(std::string_view)> report;  // one standard-error line; empty: stderr
};

// What the host side of a session tells the recorder when it starts.
struct HostSessionStart {
  std::string session_id;
  std::string peer_device_id;
  std::string peer_name;
  // The first display's size; nothing when the session lists no display.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first_display;
};

class LiveRecorder final : public LiveRecordings {
 public:
  explicit LiveRecorder(RecorderEnv env);
  ~LiveRecorder() override;
  LiveRecorder(const LiveRecorder&) = delete;
  LiveRecorder& operator=(const LiveRecorder&) = delete;

  // A session already recorded keeps its recording; its status is returned.
  base::Result<RecordingStatus, std::string> start_recording(const StartRequest& request);
  // A mandatory recording stops only with the session. Not recorded: recording false.
  base::Result<RecordingStatus, std::string> stop_recording(std::string_view session_id, bool session_ended);
  RecordingStatus recording_status(std::string_view session_id);
  // Nothing when the session is not recorded; the error text when the marker
  // could not be written (the recording goes on).
  base::Result<std::optional<Marker>, std::string> add_recording_marker(std::string_view session_id, MarkerKind kind,
                                                                        std::string_view label,
                                                                        std::optional<base::Json> detail);
  bool recording_active(std::string_view session_id);

  // One Annex-B access unit and its time.
  void record_video_frame(std::string_view session_id, base::ByteView annexb, std::uint64_t time_us);
  // One Opus packet: its time and its duration in 48 kHz samples.
  void record_audio_packet(std::string_view session_id, std::uint64_t time_us, std::uint32_t duration,
                           base::ByteView packet);

  // Host side: a compliance recording when the policy asks for one.
  void on_session_start(const HostSessionStart& session);
  // Host side: the session's media ended.
  void on_session_end(std::string_view session_id);

  std::vector<LiveFigures> live_figures() override;
  bool add_marker(std::string_view session_id, MarkerKind kind, std::string label,
                  std::optional<base::Json> detail) override;
  std::optional<std::string> stopped_by_itself(std::string_view recording_id) override;

 private:
  struct ActiveRecording {
    std::unique_ptr<RecordingWriter> writer;
    RecordingMeta meta;
  };
  using Map = std::map<std::string, ActiveRecording, std::less<>>;

  RecordingStatus status_locked(std::string_view session_id) const;
  std::uint64_t marker_time_ms(const RecordingWriter& writer) const;
  void write_failed_locked(Map::iterator it, const RecordError& error);
  std::vector<std::string> active_ids_locked() const;
  // Runs without the lock or, on a write failure, under it: it never takes it.
  void finalize_recording(ActiveRecording entry, std::optional<std::string> error,
                          const std::vector<std::string>& active_ids);
  RecordingPolicy read_policy() const;
  void emit_changed() const;
  // One standard-error line ("tovak-remote: " + line).
  void report(const std::string& line) const;
  std::uint64_t uptime_now() const;
  std::uint64_t wall_now_ms() const;

  RecorderEnv env_;
  mutable std::mutex mutex_;
  Map recordings_;
  // Sessions whose recording a write failure stopped, with its text, until
  // the session records again or its recording is stopped or ended.
  std::map<std::string, std::string, std::less<>> stopped_;
  // The recordings a write failure stopped in this run, newest last, with
  // its text: the list says why even where their metadata could not.
  std::deque<std::pair<std::string, std::string>> stopped_recordings_;
};

// The four commands (record_start, record_stop, record_status, record_mark),
// `args` in table order. A null recorder: storage did not open.
bool is_recorder_command(std::string_view name);
base::Result<base::Json, std::string> run_recorder_command(LiveRecorder* recorder, std::string_view name,
                                                           const std::vector<base::Json>& args);

}  // namespace tr::record
