/*
 * Keeps one audio record per session and the defaults new records start from, and converts both to
 * and from JSON. A command is parsed by read_audio_command, applied to its session's record under
 * a lock, and announced as an event from a copy once the lock is released. A record comes into
 * being the first time its session is mentioned. Sessions, defaults and the meter's stop flag have
 * a mutex each, and no function here holds two of them at once. The level meter runs on its own
 * thread and is told to end through a shared flag.
 */
#include "tr/audio/audio_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "tr/base/thread.hpp"

namespace tr::audio {
namespace {

using base::Err;
using base::Json;

// The position in these three tables is the enum's numeric value: the readers cast the index found
// to the enum, and mic_mode_name indexes by it. Reordering a table or its enum alone would
// silently swap meanings.
constexpr std::array<std::string_view, 3> kMicModes = {"off", "open", "pushToTalk"};
constexpr std::array<std::string_view, 2> kLanes = {"host", "mic"};
constexpr std::array<std::string_view, 7> kCommandKinds = {
    "setMuted", "setVolume", "setMicMode", "setPtt", "setEchoCancellation", "setFec", "muteAll"};

float clamp_volume(float v) {
  // NaN is no volume: it reads as silence rather than poisoning the record.
  if (std::isnan(v)) return 0.0f;
  // std::clamp hands a NaN back unchanged, because comparisons with it are false, hence the test
  // above. Here 1.5 becomes 1 and -0.2 becomes 0.
  return std::clamp(v, 0.0f, 1.0f);
}

// Lists the accepted names in table order, so a wrong lane is answered with host and mic as the
// choices.
template <std::size_t N>
std::string unknown_variant(std::string_view text, const std::array<std::string_view, N>& variants) {
  std::string s = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) s += ", ";
    s += "`" + std::string(variants[i]) + "`";
  }
  return s;
}

// The index of `key`'s string value among `variants`.
template <std::size_t N>
base::Result<std::size_t, std::string> read_variant(const Json& object, std::string_view key,
                                                    const std::array<std::string_view, N>& variants) {
  auto text = base::read_string(object, key);
  if (!text) return Err{text.error().text};
  for (std::size_t i = 0; i < N; ++i)
    if (*text == variants[i]) return i;
  return Err{unknown_variant(*text, variants)};
}

base::Result<bool, std::string> read_flag(const Json& object, std::string_view key) {
  auto v = base::read_bool(object, key);
  if (!v) return Err{v.error().text};
  return *v;
}

// The range is not checked here: apply_audio_command, set_defaults and session_state_from clamp
// later, so a volume of 3 is accepted and ends up as 1.
base::Result<float, std::string> read_volume(const Json& object, std::string_view key) {
  auto v = base::read_number(object, key);
  if (!v) return Err{v.error().text};
  return static_cast<float>(*v);
}

}  // namespace

std::string_view mic_mode_name(MicMode mode) { return kMicModes[static_cast<std::size_t>(mode)]; }

// The defaults say whether host sound is on while the record says whether it is muted, so the flag
// is inverted. Fields the defaults do not cover, such as the microphone's mute and volume, keep
// the record's initial values.
SessionAudioState session_state_from(const AudioDefaults& d) {
  SessionAudioState s;
  s.host_muted = !d.host_audio;
  s.host_volume = clamp_volume(d.host_volume);
  s.mic_mode = d.mic_mode;
  s.echo_cancellation = d.echo_cancellation;
  s.fec = d.fec;
  return s;
}

void apply_audio_command(SessionAudioState& s, const AudioCommand& c) {
  using K = AudioCommand::Kind;
  switch (c.kind) {
    case K::SetMuted: (c.lane == ControlLane::Host ? s.host_muted : s.mic_muted) = c.flag; break;
    case K::SetVolume: (c.lane == ControlLane::Host ? s.host_volume : s.mic_volume) = clamp_volume(c.volume); break;
    case K::SetMicMode:
      s.mic_mode = c.mode;
      // Otherwise a key held while the microphone is switched off would still count as held when
      // another mode is chosen later.
      if (c.mode == MicMode::Off) s.ptt_held = false;
      break;
    case K::SetPtt: s.ptt_held = c.flag; break;
    case K::SetEchoCancellation: s.echo_cancellation = c.flag; break;
    case K::SetFec: s.fec = c.flag; break;
    case K::MuteAll:
      s.host_muted = c.flag;
      s.mic_muted = c.flag;
      break;
  }
}

// The kind decides which other fields are required; the rest are neither read nor checked, and
// stay at their initial values in the command. The two helpers below write straight into the
// command and return only success or the error text.
base::Result<AudioCommand, std::string> read_audio_command(const Json& value) {
  if (!value.is_object()) return Err{std::string("invalid type: expected an object tagged by `kind`")};
  auto kind = read_variant(value, "kind", kCommandKinds);
  if (!kind) return Err{kind.error()};
  AudioCommand c;
  c.kind = static_cast<AudioCommand::Kind>(*kind);
  using K = AudioCommand::Kind;
  auto lane = [&]() -> base::Result<void, std::string> {
    auto l = read_variant(value, "lane", kLanes);
    if (!l) return Err{l.error()};
    c.lane = static_cast<ControlLane>(*l);
    return base::ok_result;
  };
  auto flag = [&](std::string_view key) -> base::Result<void, std::string> {
    auto f = read_flag(value, key);
    if (!f) return Err{f.error()};
    c.flag = *f;
    return base::ok_result;
  };
  base::Result<void, std::string> r = base::ok_result;
  switch (c.kind) {
    case K::SetMuted:
      r = lane();
      // The flag is read only after a good lane, so the lane's error is not overwritten when both
      // fields are wrong.
      if (r) r = flag("muted");
      break;
    case K::SetVolume: {
      r = lane();
      if (!r) break;
      auto v = read_volume(value, "volume");
      if (!v) return Err{v.error()};
      c.volume = *v;
      break;
    }
    case K::SetMicMode: {
      auto m = read_variant(value, "mode", kMicModes);
      if (!m) return Err{m.error()};
      c.mode = static_cast<MicMode>(*m);
      break;
    }
    case K::SetPtt: r = flag("held"); break;
    case K::SetEchoCancellation:
    case K::SetFec: r = flag("enabled"); break;
    case K::MuteAll: r = flag("muted"); break;
  }
  if (!r) return Err{r.error()};
  return c;
}

// Every field is required and the first bad one, in the order read, gives the error. The volume is
// returned as sent; set_defaults clamps it.
base::Result<AudioDefaults, std::string> read_audio_defaults(const Json& value) {
  if (!value.is_object()) return Err{std::string("invalid type: expected an object of audio defaults")};
  AudioDefaults d;
  auto host = read_flag(value, "hostAudio");
  if (!host) return Err{host.error()};
  auto volume = read_volume(value, "hostVolume");
  if (!volume) return Err{volume.error()};
  auto mode = read_variant(value, "micMode", kMicModes);
  if (!mode) return Err{mode.error()};
  auto echo = read_flag(value, "echoCancellation");
  if (!echo) return Err{echo.error()};
  auto fec = read_flag(value, "fec");
  if (!fec) return Err{fec.error()};
  auto key = base::read_string(value, "pttKey");
  if (!key) return Err{key.error().text};
  d.host_audio = *host;
  d.host_volume = *volume;
  d.mic_mode = static_cast<MicMode>(*mode);
  d.echo_cancellation = *echo;
  d.fec = *fec;
  d.ptt_key = std::move(*key);
  return d;
}

Json audio_defaults_json(const AudioDefaults& d) {
  Json j = Json::object();
  j["hostAudio"] = d.host_audio;
  j["hostVolume"] = base::json_f32(d.host_volume);
  j["micMode"] = std::string(mic_mode_name(d.mic_mode));
  j["echoCancellation"] = d.echo_cancellation;
  j["fec"] = d.fec;
  j["pttKey"] = d.ptt_key;
  return j;
}

Json session_audio_state_json(const SessionAudioState& s) {
  Json j = Json::object();
  j["hostMuted"] = s.host_muted;
  j["hostVolume"] = base::json_f32(s.host_volume);
  j["micMuted"] = s.mic_muted;
  j["micVolume"] = base::json_f32(s.mic_volume);
  j["micMode"] = std::string(mic_mode_name(s.mic_mode));
  j["pttHeld"] = s.ptt_held;
  j["echoCancellation"] = s.echo_cancellation;
  j["fec"] = s.fec;
  j["sidetone"] = s.sidetone;
  j["sound"] = std::string(host_sound_name(s.sound));
  return j;
}

AudioDeviceList audio_devices(AudioDeviceLayer& layer) {
  // A null device, or one that gives no name, is shown under the placeholder name.
  auto name_of = [](const std::shared_ptr<AudioDevice>& d) {
    auto n = d ? d->name() : std::nullopt;
    return n ? *n : std::string(kUnknownDeviceName);
  };
  AudioDeviceList list;
  list.system_capture = layer.system_capture_method();
  // The default is told by the server's own name for it: two devices may
  // share the name shown.
  std::optional<std::string> default_out;
  if (auto d = layer.default_output_device()) default_out = d->server_name();
  std::optional<std::string> default_in;
  if (auto d = layer.default_input_device()) default_in = d->server_name();
  auto devices = layer.devices();
  // When the devices cannot be listed, the capture method is still reported, beside two empty
  // lists.
  if (!devices) return list;
  for (const auto& d : *devices) {
    if (!d) continue;
    const std::string name = name_of(d);
    const std::string id = d->server_name();
    // A device that can do both appears in both lists, and may be the default in one only. With no
    // default device the optional is empty and equals no name, so nothing is marked.
    if (d->has_output()) list.outputs.push_back({name, default_out == id});
    if (d->has_input()) list.inputs.push_back({name, default_in == id});
  }
  return list;
}

Json audio_device_list_json(const AudioDeviceList& list) {
  auto entries = [](const std::vector<AudioDeviceEntry>& v) {
    Json a = Json::array();
    for (const auto& e : v) {
      Json j = Json::object();
      j["name"] = e.name;
      j["isDefault"] = e.is_default;
      a.push_back(std::move(j));
    }
    return a;
  };
  Json j = Json::object();
  j["outputs"] = entries(list.outputs);
  j["inputs"] = entries(list.inputs);
  j["systemCapture"] = list.system_capture;
  return j;
}

// The caller must hold sessions_mutex_ and use the reference only while holding it, since
// end_session may erase the record. The defaults are passed in so that their mutex is not taken
// inside this one. They count only when the record is created: changing them later leaves existing
// sessions as they are.
SessionAudioState& AudioState::record_locked(const std::string& id, const AudioDefaults& defaults) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) it = sessions_.emplace(id, session_state_from(defaults)).first;
  return it->second;
}

// Muting leaves the stored volume alone: a session at 0.4 plays at 0 while muted and at 0.4 again
// afterwards.
float playback_gain_of(const SessionAudioState& state) {
  return state.host_muted ? 0.0f : clamp_volume(state.host_volume);
}

// Repeated calls for a session return the same object, which command() updates in place, so a
// holder sees a new volume without asking again. After end_session a holder keeps its object
// alive, but later commands no longer reach it; the next call makes a new one.
std::shared_ptr<PlaybackGain> AudioState::playback_gain(const std::string& id) {
  const AudioDefaults defaults = get_defaults();
  std::lock_guard lock(sessions_mutex_);
  const SessionAudioState& s = record_locked(id, defaults);
  auto& gain = gains_[id];
  if (!gain) gain = std::make_shared<PlaybackGain>(playback_gain_of(s));
  return gain;
}

SessionAudioState AudioState::get_state(const std::string& id) {
  const AudioDefaults defaults = get_defaults();
  std::lock_guard lock(sessions_mutex_);
  return record_locked(id, defaults);
}

std::string_view host_sound_name(HostSound sound) {
  switch (sound) {
    case HostSound::Playing: return "playing";
    case HostSound::NoOutput: return "noOutput";
    case HostSound::NoHostSound: return "noHostSound";
  }
  return "playing";
}

void AudioState::set_sound(const std::string& id, HostSound sound, const EmitFn& emit) {
  const AudioDefaults defaults = get_defaults();
  SessionAudioState copy;
  {
    std::lock_guard lock(sessions_mutex_);
    SessionAudioState& s = record_locked(id, defaults);
    // An unchanged value returns before anything is emitted, so repeated reports of the same state
    // raise no events.
    if (s.sound == sound) return;
    s.sound = sound;
    copy = s;
  }
  // Emitting from the copy with the lock released means a slow receiver holds up no other session
  // call, and one that calls back into this state does not meet a lock held by its own thread.
  if (emit) {
    Json payload = Json::object();
    payload["sessionId"] = id;
    payload["state"] = session_audio_state_json(copy);
    (void)emit(kAudioStateEvent, base::dump_json(payload));
  }
}

// Unlike set_sound, this emits even when the command changes nothing, and it returns the same copy
// that the event carries.
SessionAudioState AudioState::command(const std::string& id, const AudioCommand& cmd, const EmitFn& emit) {
  const AudioDefaults defaults = get_defaults();
  SessionAudioState copy;
  {
    std::lock_guard lock(sessions_mutex_);
    SessionAudioState& s = record_locked(id, defaults);
    apply_audio_command(s, cmd);
    copy = s;
    // The gain exists only once playback_gain has been called. Storing it under the lock keeps it
    // in step with the record when two commands arrive together; relaxed order is enough because
    // the number publishes no other data.
    if (auto it = gains_.find(id); it != gains_.end())
      it->second->store(playback_gain_of(s), std::memory_order_relaxed);
  }
  if (emit) {
    Json payload = Json::object();
    payload["sessionId"] = id;
    payload["state"] = session_audio_state_json(copy);
    (void)emit(kAudioStateEvent, base::dump_json(payload));
  }
  return copy;
}

// A later call with the same id starts a new record from the defaults of that moment.
void AudioState::end_session(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(id);
  gains_.erase(id);
}

AudioDefaults AudioState::get_defaults() {
  std::lock_guard lock(defaults_mutex_);
  return defaults_;
}

// Returns what was stored, so the caller sees the clamped volume.
AudioDefaults AudioState::set_defaults(AudioDefaults d) {
  d.host_volume = clamp_volume(d.host_volume);
  std::lock_guard lock(defaults_mutex_);
  defaults_ = d;
  return defaults_;
}

// Installs the new meter's flag and tells the previous meter, if there was one, to stop. The
// exchange is done under the lock, so of two starts at the same time each takes out a different
// flag and no meter is forgotten.
MeterStopFlag AudioState::swap_meter(MeterStopFlag flag) {
  MeterStopFlag old;
  {
    std::lock_guard lock(meter_mutex_);
    old = std::exchange(meter_, std::move(flag));
  }
  if (old) old->store(true, std::memory_order_release);
  return old;
}

void AudioState::meter_stop() {
  MeterStopFlag old;
  {
    std::lock_guard lock(meter_mutex_);
    old = std::exchange(meter_, nullptr);
  }
  if (old) old->store(true, std::memory_order_release);
}

MeterThreadStarter default_meter_thread_starter() {
  return [](std::function<void()> body) -> base::Result<void, std::string> {
    auto t = base::spawn_named(std::string(kMeterThreadName), std::move(body));
    if (!t) return Err{t.error()};
    // Nothing joins this thread; once started, it is told to end only through its stop flag.
    t->detach();
    return base::ok_result;
  };
}

// Starts the meter on its own thread and waits for the microphone to open, so that a failure to
// open reaches the caller as text. The thread shares ownership of the flag and of the opening
// result, because it may outlive this call when the wait runs out.
base::Result<void, std::string> audio_meter_start(AudioState& state, MicOpener open, EmitFn emit,
                                                  const MeterThreadStarter& start, std::chrono::milliseconds wait,
                                                  std::chrono::milliseconds period) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The flag is registered before the thread starts: the previous meter is told to stop before the
  // new one opens the microphone, and a meter_stop during the opening already reaches the new
  // meter.
  state.swap_meter(flag);
  auto opened = std::make_shared<MeterOpened>();
  auto started = start([opened, open = std::move(open), emit = std::move(emit), flag, period]() mutable {
    run_level_meter(std::move(opened), open, emit, flag, period);
  });
  if (!started) return Err{started.error()};
  auto message = opened->wait_for(wait);
  // Two levels of optional: an empty outer one means no answer within the wait, an inner text is
  // the reason the opening failed, and an empty inner one means the microphone is open.
  if (!message) return Err{std::string(kMicOpenTimeoutText)};
  if (*message) return Err{**message};
  return base::ok_result;
}

}  // namespace tr::audio
