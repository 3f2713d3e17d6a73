#pragma once
// The audio commands in the program: one AudioState for the life of the
// process, the PulseAudio layer, and "audio://…" events to every window.

#include <memory>

#include "tr/audio/audio_commands.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::app {

class AudioCommands final : public ipc::CommandOwner {
 public:
  explicit AudioCommands(audio::AudioCommandEnv env) : env_(std::move(env)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;

 private:
  audio::AudioCommandEnv env_;
};

// The environment of the program's audio commands, emitting through `sink`.
audio::AudioCommandEnv program_audio_env(std::shared_ptr<ipc::EventSink> sink,
                                         std::shared_ptr<audio::AudioDeviceLayer> layer);

// Serves every audio command that has a body here; audio_check keeps the
// dispatcher's "not available yet" answer.
void bind_audio_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AudioCommands> commands);

}  // namespace tr::app
