#include "cliphandoff_binding.hpp"

#include "tr/cliphandoff/commands.hpp"

namespace tr::app {

std::shared_ptr<ipc::CliphandoffHooks> make_cliphandoff_hooks(std::shared_ptr<cliphandoff::CliphandoffState> state,
                                                              std::shared_ptr<HandoffEngineSlot> engine,
                                                              std::shared_ptr<ipc::EventSink> sink,
                                                              std::shared_ptr<filecmds::FilesStateSlot> files) {
  cliphandoff::AttachEnv env;
  env.shared_folders = [slot = files](std::unique_ptr<files::DuplexStream> stream) {
    return filecmds::serve_session_files_conn(*slot, std::move(stream));
  };
  // Given only when this computer's person allows the other's ask.
  env.share_token = [slot = std::move(files)]() -> std::optional<std::string> {
    auto state = slot->get();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mu);
    return state->service.token;
  };
  env.share_ask_callback = [sink](const std::string& session_id) {
    return [sink, session_id](const std::string& ask_id) {
      base::Json payload = base::Json::object();
      payload["sessionId"] = session_id;
      payload["askId"] = ask_id;
      (void)sink->emit(kShareAskEvent, base::dump_json(payload));
    };
  };
  env.state = std::move(state);
  env.links = engine_session_links([engine = std::move(engine)] { return engine->get(); });
  env.offer_callback = [sink = std::move(sink)](const std::string& session_id) {
    return [sink, session_id](const cliphandoff::OfferSummary& offer) {
      filecmds::emit_clipboard_files(*sink, session_id, cliphandoff::offer_summary_json(offer));
    };
  };
  return std::make_shared<CliphandoffSessionHooks>(std::move(env));
}

void ClipboardCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
                               ipc::InvokeDone done) {
  auto r = cliphandoff::run_clipboard_command(*state_, *clipboard_, command.name, args);
  if (r) {
    done(ipc::InvokeResult{true, base::dump_json(*r)});
  } else {
    done(ipc::InvokeResult{false, std::move(r.error())});
  }
}

}  // namespace tr::app
