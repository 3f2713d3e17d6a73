#include "audio_binding.hpp"

#include "tr/ipc/args.hpp"
#include "tr/ipc/command_table.hpp"

namespace tr::app {

void AudioCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
                           ipc::InvokeDone done) {
  auto result = audio::run_audio_command(env_, command.name, args);
  if (result) {
    done(ipc::InvokeResult{true, base::dump_json(*result)});
  } else if (!result.error().arg.empty()) {
    done(ipc::InvokeResult{false, ipc::invalid_args_text(result.error().arg, command.name, result.error().text)});
  } else {
    done(ipc::InvokeResult{false, std::move(result.error().text)});
  }
}

audio::AudioCommandEnv program_audio_env(std::shared_ptr<ipc::EventSink> sink,
                                         std::shared_ptr<audio::AudioDeviceLayer> layer) {
  audio::AudioCommandEnv env;
  env.state = std::make_shared<audio::AudioState>();
  env.layer = std::move(layer);
  env.emit = [sink = std::move(sink)](std::string_view event, const std::string& payload) {
    return sink && static_cast<bool>(sink->emit(event, payload));
  };
  return env;
}

void bind_audio_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AudioCommands> commands) {
  for (const auto& spec : ipc::command_table())
    if (spec.owner == ipc::Owner::Audio && audio::is_audio_command(spec.name))
      dispatcher.set_command_handler(spec.name, commands);
}

}  // namespace tr::app
