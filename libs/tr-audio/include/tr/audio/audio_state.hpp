#pragma once
// AudioState: the user interface's record of each session's sound controls
// (mute, volume, microphone mode, push-to-talk, echo cancellation, in-band
// FEC), the defaults new records start from, and the slot of the running
// level meter. A viewed session's audio thread reads one thing of it, without
// a lock: the gain its host's sound plays at, which mute and volume set.
//
// Three locks, "audio sessions", "audio defaults" and "audio meter", each
// held alone and briefly: a command that needs the defaults and a session
// copies the defaults first and lets their lock go. Events are sent after
// every lock is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/audio/device.hpp"
#include "tr/audio/meter.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

enum class MicMode : std::uint8_t { Off, Open, PushToTalk };
enum class ControlLane : std::uint8_t { Host, Mic };

std::string_view mic_mode_name(MicMode mode);

struct AudioDefaults {
  bool host_audio = true;
  float host_volume = 1.0f;
  MicMode mic_mode = MicMode::Off;
  bool echo_cancellation = true;
  bool fec = true;
  std::string ptt_key = "Backquote";
  bool operator==(const AudioDefaults&) const = default;
};

// Whether a viewed session's host sound is heard: it plays, this computer
// has no output (its sound server is gone), or the host sends no sound.
enum class HostSound : std::uint8_t { Playing, NoOutput, NoHostSound };
std::string_view host_sound_name(HostSound sound);

struct SessionAudioState {
  bool host_muted = false;
  float host_volume = 1.0f;
  bool mic_muted = false;
  float mic_volume = 1.0f;
  MicMode mic_mode = MicMode::Off;
  bool ptt_held = false;
  bool echo_cancellation = true;
  bool fec = true;
  bool sidetone = false;
  HostSound sound = HostSound::Playing;  // told by the session's audio thread
  bool operator==(const SessionAudioState&) const = default;
};

// A new session's record.
SessionAudioState session_state_from(const AudioDefaults& defaults);

struct AudioCommand {
  enum class Kind : std::uint8_t { SetMuted, SetVolume, SetMicMode, SetPtt, SetEchoCancellation, SetFec, MuteAll };
  Kind kind = Kind::SetMuted;
  ControlLane lane = ControlLane::Host;
  bool flag = false;  // muted, held or enabled
  float volume = 0.0f;
  MicMode mode = MicMode::Off;
};

void apply_audio_command(SessionAudioState& state, const AudioCommand& command);

// Readers of the page's JSON. The error is the reader's message ("missing
// field `kind`", "unknown variant `x`, expected one of ...", ...).
base::Result<AudioCommand, std::string> read_audio_command(const base::Json& value);
// All six keys are required, in table order; unknown keys are ignored.
base::Result<AudioDefaults, std::string> read_audio_defaults(const base::Json& value);

base::Json audio_defaults_json(const AudioDefaults& defaults);
base::Json session_audio_state_json(const SessionAudioState& state);

struct AudioDeviceEntry {
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDeviceEntry&) const = default;
};
struct AudioDeviceList {
  std::vector<AudioDeviceEntry> outputs;
  std::vector<AudioDeviceEntry> inputs;
  std::string system_capture;
};
inline constexpr std::string_view kUnknownDeviceName = "Unknown device";
// Never fails: no default marks nothing, an unreadable list is empty, an
// unreadable name is "Unknown device". A device counts as the default when
// its name equals the default device's name.
AudioDeviceList audio_devices(AudioDeviceLayer& layer);
base::Json audio_device_list_json(const AudioDeviceList& list);

inline constexpr std::string_view kAudioStateEvent = "audio://state";

// The gain a viewed session's host sound plays at: 0 while muted, else the
// host volume. Shared by the session's record and its audio thread.
using PlaybackGain = std::atomic<float>;
float playback_gain_of(const SessionAudioState& state);

class AudioState {
 public:
  AudioState() = default;

  SessionAudioState get_state(const std::string& session_id);
  // Applies the command and sends "audio://state"; a failed send changes nothing.
  SessionAudioState command(const std::string& session_id, const AudioCommand& cmd, const EmitFn& emit);
  void end_session(const std::string& session_id);
  // The session's audio thread tells whether its host sound is heard; a
  // change is stored and sent as "audio://state".
  void set_sound(const std::string& session_id, HostSound sound, const EmitFn& emit);
  // The session's playback gain, kept up to date by every later command
  // (the record is made from the defaults when it is new).
  std::shared_ptr<PlaybackGain> playback_gain(const std::string& session_id);
  AudioDefaults get_defaults();
  // Clamps the volume and returns what was stored. Existing records keep
  // their values.
  AudioDefaults set_defaults(AudioDefaults defaults);

  // Puts a new meter's stop flag in the slot and raises the one it replaces.
  MeterStopFlag swap_meter(MeterStopFlag flag);
  // Takes the flag out of the slot and raises it.
  void meter_stop();

 private:
  SessionAudioState& record_locked(const std::string& session_id, const AudioDefaults& defaults);

  std::mutex sessions_mutex_;  // "audio sessions"
  std::map<std::string, SessionAudioState> sessions_;
  std::map<std::string, std::shared_ptr<PlaybackGain>> gains_;  // under "audio sessions"
  std::mutex defaults_mutex_;                                   // "audio defaults"
  AudioDefaults defaults_;
  std::mutex meter_mutex_;  // "audio meter"
  MeterStopFlag meter_;
};

// How the meter thread is started; tests swap it.
using MeterThreadStarter = std::function<base::Result<void, std::string>(std::function<void()> body)>;
MeterThreadStarter default_meter_thread_starter();

// The body of audio_meter_start: a fresh flag in the slot, thread
// "tr-audio-meter", then up to `wait` (5 s) for the microphone to open.
// Fails with the open error's text, "microphone did not open within 5 s" or
// the thread error's text.
base::Result<void, std::string> audio_meter_start(AudioState& state, MicOpener open, EmitFn emit,
                                                  const MeterThreadStarter& start = default_meter_thread_starter(),
                                                  std::chrono::milliseconds wait = kMeterOpenWait,
                                                  std::chrono::milliseconds period = kMeterPeriod);

}  // namespace tr::audio
