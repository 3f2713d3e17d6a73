#pragma once
// The clipboard hand-off wired into the application: the engine's session
// links as the attachment sees them (each session's FILE lane and whether
// this computer opened it as the viewer), the session hooks that attach on
// "live" and detach on "ended", and the owner of the clipboard commands.

#include <functional>
#include <memory>
#include <mutex>

#include "cliphandoff_engine_links.hpp"
#include "cliphandoff_file_shares.hpp"
#include "tr/cliphandoff/attachment.hpp"
#include "tr/cliphandoff/clipboard.hpp"
#include "tr/cliphandoff/commands.hpp"
#include "tr/engine/engine.hpp"
#include "tr/filecmds/files_commands.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/ipc/ui_events.hpp"

namespace tr::app {

// A session that ends takes its hand-off and what its other computer was
// granted of the shared folders.
class CliphandoffSessionHooks final : public ipc::CliphandoffHooks {
 public:
  CliphandoffSessionHooks(cliphandoff::AttachEnv env, std::shared_ptr<filecmds::FilesStateSlot> files)
      : env_(std::move(env)), files_(std::move(files)) {}
  void attach(const std::string& session_id) override { cliphandoff::attach_cliphandoff(env_, session_id); }
  void remove(std::string_view session_id) override {
    env_.state->remove(session_id);
    if (files_) end_session_file_shares(*files_, session_id);
  }

 private:
  cliphandoff::AttachEnv env_;
  std::shared_ptr<filecmds::FilesStateSlot> files_;
};

// The other computer asks for this computer's shared folders:
// {sessionId, askId, deviceId, deviceName}, the asking computer as the
// session knows it; answered with files_share_answer.
inline constexpr const char* kShareAskEvent = "files://share-ask";

// Hooks whose attachments announce offers as "clipboard://files" and asks
// for the shared folders as "files://share-ask" on `sink`, and serve the
// other computer's connections to this computer's shared folders with the
// local file service of `files` under the grants its person's answers make.
std::shared_ptr<ipc::CliphandoffHooks> make_cliphandoff_hooks(std::shared_ptr<cliphandoff::CliphandoffState> state,
                                                              std::shared_ptr<HandoffEngineSlot> engine,
                                                              std::shared_ptr<ipc::EventSink> sink,
                                                              std::shared_ptr<filecmds::FilesStateSlot> files);

// File peers over a session's link ("session:{id}" in peer_connect).
class CliphandoffSessionFiles final : public session_files::SessionFileLinks {
 public:
  explicit CliphandoffSessionFiles(std::shared_ptr<cliphandoff::CliphandoffState> state) : state_(std::move(state)) {}
  base::Result<std::shared_ptr<files::StreamConnector>, std::string> connector(const std::string& session_id) override {
    return cliphandoff::shared_folders_connector(*state_, session_id);
  }

 private:
  std::shared_ptr<cliphandoff::CliphandoffState> state_;
};

// The offers a session's hand-off received, for clipboard_files_pending.
class CliphandoffPendingOffers final : public filecmds::PendingClipboardOffers {
 public:
  explicit CliphandoffPendingOffers(std::shared_ptr<cliphandoff::CliphandoffState> state) : state_(std::move(state)) {}
  filecmds::FilesResult pending(const std::string& session_id) override {
    return cliphandoff::clipboard_files_pending(*state_, session_id);
  }

 private:
  std::shared_ptr<cliphandoff::CliphandoffState> state_;
};

// clipboard_files_send and clipboard_files_paste, on the command pool.
class ClipboardCommands final : public ipc::CommandOwner {
 public:
  ClipboardCommands(std::shared_ptr<cliphandoff::CliphandoffState> state,
                    std::shared_ptr<cliphandoff::Clipboard> clipboard)
      : state_(std::move(state)), clipboard_(std::move(clipboard)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;

 private:
  std::shared_ptr<cliphandoff::CliphandoffState> state_;
  std::shared_ptr<cliphandoff::Clipboard> clipboard_;
};

}  // namespace tr::app
