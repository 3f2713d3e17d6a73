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
  AudioCommands(std::shared_ptr<ipc::EventSink> sink, std::shared_ptr<audio::AudioDeviceLayer> layer);
  // Stops the level meter and closes the way to the windows: a meter thread
  // still finishing its last cycle sends nothing into a bridge that is gone.
  ~AudioCommands() override;

  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;
  audio::AudioCommandEnv& env() { return env_; }

 private:
  struct EventGate;
  std::shared_ptr<EventGate> gate_;
  audio::AudioCommandEnv env_;
};

// Serves every audio command, the audio check included.
void bind_audio_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AudioCommands> commands);

}  // namespace tr::app
