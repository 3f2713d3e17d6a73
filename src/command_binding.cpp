#include "command_binding.hpp"

#include <utility>

#include "audio_binding.hpp"
#include "tr/base/json.hpp"
#include "tr/host_service/unattended_commands.hpp"
#include "tr/ipc/engine_handle.hpp"

namespace tr::app {
namespace {

class BridgeEventSink final : public ipc::EventSink {
 public:
  explicit BridgeEventSink(Bridge& bridge) : bridge_(bridge) {}
  base::Result<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    return bridge_.emit(event, payload_json);
  }

 private:
  Bridge& bridge_;
};

class ChannelAdapter final : public ipc::ByteChannel {
 public:
  explicit ChannelAdapter(std::shared_ptr<WindowChannel> channel) : channel_(std::move(channel)) {}
  base::Result<void, std::string> send(std::span<const std::uint8_t> message) override {
    return channel_->send(message);
  }
  bool is_closed() const override { return channel_->is_closed(); }

 private:
  std::shared_ptr<WindowChannel> channel_;
};

// The unattended-access commands; they run on the command pool (the
// password ones hash with Argon2id).
class UnattendedCommands final : public ipc::CommandOwner {
 public:
  explicit UnattendedCommands(std::shared_ptr<host_service::CredentialStore> credentials) {
    env_.credentials = std::move(credentials);
  }
  void invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override {
    auto result = host_service::run_unattended_command(env_, command.name, args);
    if (result) {
      done(ipc::InvokeResult{true, base::dump_json(*result)});
    } else {
      done(ipc::InvokeResult{false, std::move(result.error())});
    }
  }

 private:
  host_service::UnattendedEnv env_;
};

}  // namespace

CommandBinding::CommandBinding(Bridge& bridge, std::shared_ptr<host_service::CredentialStore> credentials)
    : bridge_(bridge),
      credentials_(std::move(credentials)),
      sink_(std::make_shared<BridgeEventSink>(bridge)),
      ui_events_(std::make_shared<ipc::UiEventSink>(sink_)) {}

void CommandBinding::bind(const EngineBootstrap& engine) {
  auto handles = engine.video_engine ? ipc::engine_handles(engine.video_engine) : ipc::fallback_engine_handles();
  ipc::Services services;
  services.engine = handles.api;
  services.video = handles.video;
  services.deep_links = std::make_shared<ipc::DeepLinkQueue>();
  dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(services));
  dispatcher_->set_owner(ipc::Owner::Unattended, std::make_shared<UnattendedCommands>(credentials_));
  bind_audio_commands(*dispatcher_, std::make_shared<AudioCommands>(sink_, audio::linux_audio_device_layer()));
  bridge_.set_handler([dispatcher = dispatcher_.get()](const InvokeCall& call, Reply reply) {
    ipc::CallContext context;
    context.window_label = call.window_label;
    if (call.open_channel) {
      context.open_channel = [open = call.open_channel](std::uint32_t id) -> std::shared_ptr<ipc::ByteChannel> {
        auto channel = open(id);
        if (!channel) return nullptr;
        return std::make_shared<ChannelAdapter>(std::move(channel));
      };
    }
    dispatcher->invoke(context, call.command, call.args_json, [reply = std::move(reply)](ipc::InvokeResult result) {
      reply(InvokeOutcome{result.ok, std::move(result.json)});
    });
  });
}

}  // namespace tr::app
