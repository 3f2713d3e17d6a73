#pragma once
// Joins the bridge to the command layer: page calls reach the dispatcher,
// engine events and channel messages reach the windows through the bridge.
// The event sink exists before the engine (the engine reports through it);
// the dispatcher is made once start-up has the engine.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "bridge.hpp"
#include "cliphandoff_binding.hpp"
#include "quit_question.hpp"
#include "startup.hpp"
#include "tr/collab_host/state.hpp"
#include "tr/collab_host/surfaces.hpp"
#include "tr/display/viewer_window.hpp"
#include "tr/filecmds/files_state.hpp"
#include "tr/filecmds/transfer_commands.hpp"
#include "tr/host_service/credential_store.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/host_service/unattended_commands.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/ipc/session_commands.hpp"
#include "tr/ipc/ui_events.hpp"
#include "tr/mcp/agent_gate.hpp"
#include "tr/record/library.hpp"
#include "tr/record/policy.hpp"
#include "tr/record/recorder.hpp"
#include "save_dialog.hpp"
#include "tr/record/store.hpp"

namespace tr::app {

// A window's binary channel as the command layer sends on it.
std::shared_ptr<ipc::ByteChannel> command_channel(std::shared_ptr<WindowChannel> channel);

// The recording store once start-up has opened it (empty when it did not).
class RecordingStoreSlot {
 public:
  void set(std::optional<record::RecordingStore> store);
  std::shared_ptr<const record::RecordingStore> get() const;
  // "policy.json" in the recordings folder; unset without a store.
  std::shared_ptr<record::PolicyFile> policy() const;
  // The live recorder, once it runs: its running recordings' figures and
  // screenshot markers for the library commands. Empty: nothing is recorded.
  void set_live(std::shared_ptr<record::LiveRecordings> live);
  std::shared_ptr<record::LiveRecordings> live() const;
  // The live recorder (also the live figures above); empty without storage.
  void set_recorder(std::shared_ptr<record::LiveRecorder> recorder);
  std::shared_ptr<record::LiveRecorder> recorder() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<record::LiveRecordings> live_;
  std::shared_ptr<record::LiveRecorder> recorder_;
  std::shared_ptr<const record::RecordingStore> store_;
  std::shared_ptr<record::PolicyFile> policy_ = std::make_shared<record::PolicyFile>();
};

class CommandBinding {
 public:
  // `credentials`: the store chosen off the start path; the commands that
  // need a secret wait for the choice, the rest never do.
  CommandBinding(Bridge& bridge, std::shared_ptr<host_service::ChosenCredentialStore> credentials);
  ~CommandBinding();

  // The engine's events as the windows receive them.
  std::shared_ptr<session::EngineEvents> engine_events() const { return ui_events_; }
  // Makes the dispatcher for the started engine (or its fallback) and hands
  // the bridge its calls. On the bridge's context thread.
  void bind(const EngineBootstrap& engine);
  // The shell's save dialog (none without windows); set before bind.
  void set_save_dialog(std::shared_ptr<SaveDialog> dialog) { save_dialog_ = std::move(dialog); }
  // The shell's viewer windows for display_open_window; set before bind.
  void set_viewer_windows(std::shared_ptr<display::ViewerWindowShell> windows) { viewer_windows_ = std::move(windows); }
  ipc::Dispatcher* dispatcher() const { return dispatcher_.get(); }
  // Agent prompts waiting for the user: the hosting switch's agent gate asks,
  // agents_prompt_answer answers.
  std::shared_ptr<mcp::PendingAgentPrompts> agent_prompts() const { return agent_prompts_; }
  // The recording store, when start-up opened one; with it the live recorder
  // starts and becomes the process's session hook.
  void set_recording_store(std::optional<record::RecordingStore> store);
  // Start-up's recording step: the master key comes from where secrets are
  // kept, so the store opens on a thread of its own ("tr-rec-open") once
  // that is known (then set_recording_store), and the start does not wait
  // for a keyring. The thread ends with the program's close or this object.
  void open_recording_storage(const std::filesystem::path& recordings_folder, const std::filesystem::path& key_file);
  // The deep-link queue the commands read (exists from the start).
  const std::shared_ptr<ipc::DeepLinkQueue>& deep_links() const { return deep_links_; }
  // The tray's check mark and the crash, update and tray commands; before bind().
  void set_shell(std::shared_ptr<ipc::TrayState> tray, std::shared_ptr<ipc::CommandOwner> commands);
  std::shared_ptr<ipc::EventSink> event_sink() const { return sink_; }
  // The sessions' clipboard hand-off attachments (their pending offers too).
  const std::shared_ptr<cliphandoff::CliphandoffState>& cliphandoff_state() const { return cliphandoff_; }
  // Start-up's last step: files.json, the local file service and FilesState.
  void setup_file_service(const std::filesystem::path& data_dir) {
    filecmds::setup_file_service(*files_, data_dir, sink_, filecmds::make_transfer_peer_queues(),
                                 std::make_shared<CliphandoffSessionFiles>(cliphandoff_));
  }
  // The shell's collaboration windows; set before bind (none: no display).
  void set_collab_windows(std::shared_ptr<collab_host::CollabWindowShell> windows) {
    collab_windows_ = std::move(windows);
  }
  // A window has gone: the collaboration links its page opened close with it.
  void collab_window_closed(const std::string& label);
  // TR_COLLAB_SELFTEST: opens the session's collaboration windows and, six
  // seconds later, prints the self-test line; the error is the opening's.
  base::Result<void, std::string> collab_selftest(const std::string& session_id);
  // After start-up: hosting on again when it was left on; a failure is a
  // line on standard error.
  void restore_hosting();
  // Before the program tears anything down on its way out (a stop request,
  // the window's or the tray's Quit, the agent's stop): every command still
  // waiting is answered "Tovak Remote is closing.", and every later one;
  // hosting stops (so that this computer is named offline at once); then
  // everything the commands may wait on gives up: the network, questions to
  // a person, the sessions themselves (every one ends), long runs.
  void close_for_exit();
  // The live sessions quitting now would end (none without an engine).
  QuitCost quit_cost() const;
  // Waits until no command runs any more, or until `deadline`; false when
  // some still run.
  bool finish_commands(std::chrono::steady_clock::time_point deadline);
  // Before bind: this process is the host service agent, and says so to the
  // person's program when both would host.
  void set_host_agent(bool agent) { host_agent_ = agent; }

 private:
  Bridge& bridge_;
  std::shared_ptr<host_service::ChosenCredentialStore> credentials_;
  std::shared_ptr<ipc::EventSink> sink_;
  collab_host::CollabEnv collab_;
  std::shared_ptr<collab_host::CollabWindowShell> collab_windows_;
  std::shared_ptr<cliphandoff::CliphandoffState> cliphandoff_ = std::make_shared<cliphandoff::CliphandoffState>();
  std::shared_ptr<HandoffEngineSlot> handoff_engine_ = std::make_shared<HandoffEngineSlot>();
  std::shared_ptr<session::EngineEvents> ui_events_;
  std::shared_ptr<ipc::DeepLinkQueue> deep_links_ = std::make_shared<ipc::DeepLinkQueue>();
  std::shared_ptr<ipc::TrayState> tray_;
  std::shared_ptr<ipc::CommandOwner> shell_commands_;
  std::shared_ptr<display::ViewerWindowShell> viewer_windows_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<ipc::Engine> engine_;  // none with the fallback engine
  std::shared_ptr<ipc::SessionCommands> session_commands_;
  bool host_agent_ = false;
  std::shared_ptr<mcp::PendingAgentPrompts> agent_prompts_ = std::make_shared<mcp::PendingAgentPrompts>();
  std::shared_ptr<RecordingStoreSlot> recordings_ = std::make_shared<RecordingStoreSlot>();
  std::shared_ptr<filecmds::FilesStateSlot> files_ = std::make_shared<filecmds::FilesStateSlot>();
  std::shared_ptr<SaveDialog> save_dialog_;
  std::stop_source recording_opener_stop_;
  std::thread recording_opener_;
  std::shared_ptr<SaveDialogChoices> save_choices_ = std::make_shared<SaveDialogChoices>();
};

}  // namespace tr::app
