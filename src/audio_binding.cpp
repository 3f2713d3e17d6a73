/*
 * Connects the dispatcher's audio commands to the audio library and the library's events to the
 * windows. invoke runs a command on the shared environment and turns its result into one reply
 * before returning. Events take the other way, through a gate that can outlive AudioCommands.
 */
#include "audio_binding.hpp"

#include <mutex>

#include "tr/ipc/args.hpp"
#include "tr/ipc/command_table.hpp"

namespace tr::app {

// The sink behind a lock that closing empties; an emit holds the lock only
// for its own send.
struct AudioCommands::EventGate {
  std::mutex mutex;
  std::shared_ptr<ipc::EventSink> sink;

  // False after closing or when the sink reports failure. The mutex is not recursive, so the
  // sink's emit must not come back into this gate.
  bool emit(std::string_view event, const std::string& payload) {
    std::lock_guard lock(mutex);
    return sink && static_cast<bool>(sink->emit(event, payload));
  }
  void close() {
    // Declared before the lock, so it is destroyed after the unlock and a last reference to the
    // sink is not released under the mutex.
    std::shared_ptr<ipc::EventSink> closed;
    std::lock_guard lock(mutex);
    closed = std::move(sink);
  }
};

AudioCommands::AudioCommands(std::shared_ptr<ipc::EventSink> sink, std::shared_ptr<audio::AudioDeviceLayer> layer)
    : gate_(std::make_shared<EventGate>()) {
  gate_->sink = std::move(sink);
  env_.state = std::make_shared<audio::AudioState>();
  env_.layer = std::move(layer);
  // Captures the gate rather than this, so a copy of the callback stays valid after the
  // destructor.
  env_.emit = [gate = gate_](std::string_view event, const std::string& payload) { return gate->emit(event, payload); };
}

AudioCommands::~AudioCommands() {
  env_.state->meter_stop();
  gate_->close();
}

void AudioCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
                           ipc::InvokeDone done) {
  auto result = audio::run_audio_command(env_, command.name, args);
  if (result) {
    done(ipc::InvokeResult{true, base::dump_json(*result)});
  } else if (!result.error().arg.empty()) {
    // A filled arg marks an argument error, which is worded with the argument and command names;
    // other errors pass their text unchanged.
    done(ipc::InvokeResult{false, ipc::invalid_args_text(result.error().arg, command.name, result.error().text)});
  } else {
    done(ipc::InvokeResult{false, std::move(result.error().text)});
  }
}

void bind_audio_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AudioCommands> commands) {
  for (const auto& spec : ipc::command_table())
    if (spec.owner == ipc::Owner::Audio && audio::is_audio_command(spec.name))
      dispatcher.set_command_handler(spec.name, commands);
}

}  // namespace tr::app
