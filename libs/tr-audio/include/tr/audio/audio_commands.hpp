#pragma once
// The bodies of the audio commands, by name, over one AudioState: the
// application's command owner hands each call here with the arguments the
// dispatcher already checked (in table order) and turns a failure into the
// dispatcher's answer.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tr/audio/audio_state.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

struct AudioCommandEnv {
  std::shared_ptr<AudioState> state;
  std::shared_ptr<AudioDeviceLayer> layer;
  EmitFn emit;
  MeterThreadStarter start_meter = default_meter_thread_starter();
  std::chrono::milliseconds meter_open_wait = kMeterOpenWait;
};

// A failed call: `arg` names the argument that did not read (the answer is
// then an argument error), otherwise `text` is the command's own error.
struct AudioCommandFailure {
  std::string arg;
  std::string text;
};

// The commands served here.
bool is_audio_command(std::string_view name);

base::Result<base::Json, AudioCommandFailure> run_audio_command(AudioCommandEnv& env, std::string_view name,
                                                                const std::vector<base::Json>& args);

}  // namespace tr::audio
