/*
 * Connects the clipboard hand-off to the rest of the application. The hooks built here carry an
 * environment of callbacks that turn a session's offers and folder requests into events on the
 * sink, while clipboard commands take a direct path from the dispatcher to the hand-off state and
 * back through `done`.
 */
#include "cliphandoff_binding.hpp"

#include "tr/cliphandoff/commands.hpp"

namespace tr::app {

namespace {

base::Json share_ask_payload(const std::string& session_id, const std::string& ask_id,
                             const session_files::SessionPeer& asker) {
  base::Json payload = base::Json::object();
  payload["sessionId"] = session_id;
  payload["askId"] = ask_id;
  payload["deviceId"] = asker.device_id;
  payload["deviceName"] = asker.device_name;
  return payload;
}

}  // namespace

std::shared_ptr<ipc::CliphandoffHooks> make_cliphandoff_hooks(std::shared_ptr<cliphandoff::CliphandoffState> state,
                                                              std::shared_ptr<HandoffEngineSlot> engine,
                                                              std::shared_ptr<ipc::EventSink> sink,
                                                              std::shared_ptr<filecmds::FilesStateSlot> files) {
  cliphandoff::AttachEnv env;
  env.shared_folders = session_shared_folders(files);
  env.share_grantor = file_share_grantor(files);
  // Called with a session, this returns the callback for its asks. That callback owns copies of
  // the id and the sink, so it outlives this call; `sink` is copied here because offer_callback
  // moves it.
  env.share_ask_callback = [sink](const std::string& session_id) {
    return [sink, session_id](const std::string& ask_id, const session_files::SessionPeer& asker) {
      (void)sink->emit(kShareAskEvent, base::dump_json(share_ask_payload(session_id, ask_id, asker)));
    };
  };
  env.state = std::move(state);
  // Captures the slot, not the engine, so the engine is looked up whenever the links ask for it.
  env.links = engine_session_links([engine = std::move(engine)] { return engine->get(); });
  env.offer_callback = [sink = std::move(sink)](const std::string& session_id) {
    return [sink, session_id](const cliphandoff::OfferSummary& offer) {
      filecmds::emit_clipboard_files(*sink, session_id, cliphandoff::offer_summary_json(offer));
    };
  };
  return std::make_shared<CliphandoffSessionHooks>(std::move(env), std::move(files));
}

// Runs the command on the calling thread and calls `done` before returning, with the result as
// JSON text or the error unchanged.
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
