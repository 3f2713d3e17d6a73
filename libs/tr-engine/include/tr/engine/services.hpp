#pragma once
// What the engine shares with its neighbours: the records of a session and of
// a known device, the user interface's event sink, the media state of a
// remote session, the remote-input sink and the process-wide session hook.
// Later subsystems implement these interfaces with their real objects.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/engine/session_shared.hpp"
#include "tr/engine/store.hpp"

namespace tr::engine {

// Phase of a session as the user interface sees it; the number is the phase
// byte of a session's media state.
enum class SessionPhase : std::uint8_t { Connecting = 0, Authenticating = 1, Live = 2, Reconnecting = 3, Ended = 4 };
std::string_view to_string(SessionPhase p);

// A known device as the user interface shows it.
struct DeviceEntry {
  std::string id;
  std::string name;
  DeviceOs os = DeviceOs::Macos;
  bool online = false;
  std::optional<std::uint64_t> last_seen_at;  // ms since the Unix epoch
  std::optional<std::uint32_t> latency_ms;
  bool unattended = false;
  bool operator==(const DeviceEntry&) const = default;
};

struct SessionDisplay {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool operator==(const SessionDisplay&) const = default;
};

// The descriptive record of one session.
struct SessionInfo {
  std::string session_id;
  DeviceEntry peer;
  std::vector<SessionDisplay> displays;
  std::string active_display_id;
  Quality quality = Quality::Balanced;
  CodecPreference codec = CodecPreference::H264;
  std::int64_t connected_at = 0;  // ms since the Unix epoch
  bool operator==(const SessionInfo&) const = default;
};

struct SessionStateEvent {
  std::string session_id;
  SessionPhase phase = SessionPhase::Connecting;
  std::optional<std::string> reason;
  bool recording_required = false;
  bool operator==(const SessionStateEvent&) const = default;
};

struct SessionStatsEvent {
  std::string session_id;
  std::uint64_t at = 0;
  float rtt_ms = 0;
  float fps = 0;
  float bitrate_kbps = 0;
  float loss_pct = 0;
  std::optional<float> pipeline_ms;
};

// The figures of one network path of a session's link.
struct PathStats {
  std::uint64_t index = 0;
  std::string kind;
  std::string remote;
  bool active = false;
  bool standby = false;
  bool alive = false;
  std::optional<double> srtt_ms;
  std::optional<double> min_rtt_ms;
  double fwd_loss_pct = 0;
  double rt_loss_pct = 0;
  std::optional<double> score_ms;
};

struct SessionPathsEvent {
  std::string session_id;
  std::uint64_t at = 0;
  std::vector<PathStats> paths;
};

// The engine's reports to the user interface. Called from any thread; an
// implementation never blocks on the caller's locks.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void session_state(const SessionStateEvent& event) = 0;
  virtual void session_stats(const SessionStatsEvent& event) = 0;
  virtual void devices_changed(const std::vector<DeviceEntry>& devices) = 0;
  virtual void session_paths(const SessionPathsEvent& event) = 0;
};

// Target bit rate per quality, bit/s, indexed by the quality value.
inline constexpr const auto& QualityBitrate = kQualityBitratePresets;
std::uint32_t quality_bitrate(Quality q);

// A new session media state with the quality's target bit rate.
std::shared_ptr<SessionShared> host_session_shared_new(Quality quality);
// Records why the session's media ended and moves its phase to ended.
void end_media_session(SessionShared& shared, std::string reason);

// One remote input event. Kind 0 pointer move (x, y), 1 button (button, down),
// 2 scroll (dx, dy), 3 key (modifiers, down, hid).
struct InputEvent {
  enum class Kind : std::uint8_t { Move = 0, Button = 1, Scroll = 2, Key = 3 };
  Kind kind = Kind::Move;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint8_t button = 0;
  bool down = false;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint8_t modifiers = 0;
  std::uint16_t hid = 0;
  bool operator==(const InputEvent&) const = default;
};

// The host's remote-input injector.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void inject(const InputEvent& event) = 0;
  // Releases every key and button the sink holds pressed.
  virtual void release() = 0;
};

// Used when this computer may not post input events. It keeps counts per kind
// and a short history of the latest events for diagnosis; key events are kept
// without their key or modifiers, so typed text (passwords among it) is never
// held in memory.
class LogOnlyInputSink final : public InputSink {
 public:
  static constexpr std::size_t kHistoryLimit = 64;

  struct Counts {
    std::uint64_t moves = 0;
    std::uint64_t buttons = 0;
    std::uint64_t scrolls = 0;
    std::uint64_t keys = 0;
    std::uint64_t releases = 0;
    bool operator==(const Counts&) const = default;
  };

  void inject(const InputEvent& event) override;
  void release() override;

  Counts counts() const;
  // Oldest first, at most kHistoryLimit events.
  std::vector<InputEvent> recent() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;
  std::deque<InputEvent> history_;
};

// One encoded video frame as the host hands it to recording.
struct RecordedVideoFrame {
  base::ByteView bytes;
  std::uint64_t capture_us = 0;
  std::uint64_t handoff_us = 0;
  std::uint64_t frame_index = 0;
  std::uint32_t last_input_seq = 0;
  bool keyframe = false;
};

// The process-wide observer through which recording learns of sessions.
class SessionHook {
 public:
  virtual ~SessionHook() = default;
  virtual void host_session_started(const SessionInfo& info) = 0;
  virtual bool is_recording(std::string_view session_id) = 0;
  virtual void record_video(std::string_view session_id, const RecordedVideoFrame& frame) = 0;
  virtual void record_audio(std::string_view session_id, std::uint64_t time_us, std::uint32_t samples,
                            base::ByteView packet) = 0;
  virtual void session_ended(std::string_view session_id) = 0;
};

// Installs the hook (replacing and releasing an earlier one); called once at start-up.
void set_session_hook(std::shared_ptr<SessionHook> hook);
// A new reference to the installed hook, or nullptr.
std::shared_ptr<SessionHook> session_hook();

}  // namespace tr::engine
