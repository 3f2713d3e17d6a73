/*
 * Runs the audio commands by name: each branch reads its JSON arguments by position, calls the
 * session state, the device layer, the simulated check or the level meter, and turns the answer
 * into JSON. An argument its reader refuses ends the command before any state changes, with a
 * failure that names the argument. Failures of the work itself carry an empty argument name.
 */
#include "tr/audio/audio_commands.hpp"

#include <array>

#include "tr/audio/sim.hpp"

namespace tr::audio {
namespace {

using base::Err;
using base::Json;

// Only is_audio_command reads this list; run_audio_command compares names itself. A new command
// needs an entry here and a branch there.
constexpr std::array<std::string_view, 9> kServed = {"audio_get_state",    "audio_command",      "audio_end_session",
                                                     "audio_get_defaults", "audio_set_defaults", "audio_devices",
                                                     "audio_check",        "audio_meter_start",  "audio_meter_stop"};

std::string string_arg(const std::vector<Json>& args, std::size_t i) {
  return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// Returns a reference, so an absent argument needs a null that outlives the call. The readers then
// refuse it like any other value of the wrong type.
const Json& arg(const std::vector<Json>& args, std::size_t i) {
  static const Json null_value;
  return i < args.size() ? args[i] : null_value;
}

}  // namespace

bool is_audio_command(std::string_view name) {
  for (auto n : kServed)
    if (n == name) return true;
  return false;
}

base::Result<Json, AudioCommandFailure> run_audio_command(AudioCommandEnv& env, std::string_view name,
                                                          const std::vector<Json>& args) {
  AudioState& state = *env.state;
  if (name == "audio_get_state") return session_audio_state_json(state.get_state(string_arg(args, 0)));
  if (name == "audio_command") {
    auto cmd = read_audio_command(arg(args, 1));
    if (!cmd) return Err{AudioCommandFailure{"cmd", cmd.error()}};
    return session_audio_state_json(state.command(string_arg(args, 0), *cmd, env.emit));
  }
  if (name == "audio_end_session") {
    state.end_session(string_arg(args, 0));
    return Json(nullptr);
  }
  if (name == "audio_get_defaults") return audio_defaults_json(state.get_defaults());
  if (name == "audio_set_defaults") {
    auto d = read_audio_defaults(arg(args, 0));
    if (!d) return Err{AudioCommandFailure{"defaults", d.error()}};
    return audio_defaults_json(state.set_defaults(std::move(*d)));
  }
  if (name == "audio_devices") {
    // Without a device layer the answer is an empty list, not a failure.
    if (!env.layer) return audio_device_list_json(AudioDeviceList{});
    return audio_device_list_json(audio_devices(*env.layer));
  }
  if (name == "audio_check") {
    // Runs on the caller's thread: the dispatcher gives asynchronous
    // commands a pool worker, so a long check blocks no other call.
    auto spec = read_sim_spec(arg(args, 0));
    if (!spec) return Err{AudioCommandFailure{"spec", spec.error()}};
    // audio_simulate expects clamped values, so a request for 60 seconds runs as 30.
    auto result = audio_simulate(normalise_sim_spec(*spec));
    if (!result) return Err{AudioCommandFailure{"", result.error()}};
    return sim_result_json(*result);
  }
  if (name == "audio_meter_start") {
    // The opener is handed on to the meter's thread, which can still be opening after this call
    // has given up waiting, so it holds its own reference to the layer.
    std::shared_ptr<AudioDeviceLayer> layer = env.layer;
    MicOpener open = [layer]() -> base::Result<MicCapture, AudioError> {
      if (!layer) return Err{AudioError::device("no input device")};
      return open_microphone(*layer);
    };
    auto started = audio_meter_start(state, std::move(open), env.emit, env.start_meter, env.meter_open_wait);
    if (!started) return Err{AudioCommandFailure{"", started.error()}};
    return Json(nullptr);
  }
  if (name == "audio_meter_stop") {
    state.meter_stop();
    return Json(nullptr);
  }
  return Err{AudioCommandFailure{"", "The command " + std::string(name) + " is not an audio command."}};
}

}  // namespace tr::audio
