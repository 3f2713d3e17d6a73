#include "command_binding.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "tr/base/log.hpp"
#include "tr/base/stop.hpp"
#include "tr/base/thread.hpp"
#include "tr/accounts/account_commands.hpp"
#include "audio_binding.hpp"
#include "tr/auditpdf/audit_pdf.hpp"
#include "tr/base/json.hpp"
#include "tr/collab_host/collab_commands.hpp"
#include "tr/collab_host/relay.hpp"
#include "tr/display/privacy_commands.hpp"
#include "tr/display/session_privacy.hpp"
#include "tr/gamepad/gaming_commands.hpp"
#include "tr/devices/devices_commands.hpp"
#include "tr/display/display_commands.hpp"
#include "tr/display/display_state.hpp"
#include "tr/filecmds/files_commands.hpp"
#include "tr/host_service/unattended_commands.hpp"
#include "tr/host_service/unattended_config.hpp"
#include "tr/input/input_sink_factory.hpp"
#include "tr/input/key_repeat.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/ipc/engine_handle.hpp"
#include "tr/mcp/agent_commands.hpp"
#include "tr/media/viewer_audio_thread.hpp"
#include "tr/mcp/agents_folder.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/record/audit_seal.hpp"
#include "tr/record/startup.hpp"
#include "tr/record/store.hpp"
#include "tr/base/bytes.hpp"
#include "test_hooks.hpp"
#include "tr/record/recorder_hook.hpp"
#include "tr/session/session_hook.hpp"
#include "xdg_paths.hpp"
#include "tr/ipc/session_commands.hpp"

namespace tr::app {
namespace {

// The question's time-out when every admitted offer is asked about.
constexpr std::uint64_t kTestConsentTimeoutS = 30;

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
  ipc::ChannelBacklog backlog() const override {
    const ChannelBacklog b = channel_->backlog();
    return ipc::ChannelBacklog{b.messages, b.bytes, b.last_wait_us, b.oldest_wait_us};
  }

 private:
  std::shared_ptr<WindowChannel> channel_;
};

// The engine's events as the windows receive them; a remote session that
// ends also ends its collaboration session (links, inboxes, relay) and
// removes the virtual displays made for it.
class CollabEndingEvents final : public session::EngineEvents {
 public:
  CollabEndingEvents(std::shared_ptr<session::EngineEvents> inner, collab_host::CollabEnv collab)
      : inner_(std::move(inner)), collab_(std::move(collab)) {}
  void session_state(const session::SessionStateEvent& event) override {
    inner_->session_state(event);
    if (event.phase != session::SessionPhase::Ended) return;
    collab_host::end_collab_session(collab_, event.session_id);
    display::end_display_session(*display::display_state(), event.session_id);
  }
  void session_stats(const session::SessionStatsEvent& event) override { inner_->session_stats(event); }
  void devices_changed(const std::vector<session::DeviceEntry>& devices) override { inner_->devices_changed(devices); }
  void session_paths(const session::SessionPathsEvent& event) override { inner_->session_paths(event); }
  void connect_waiting(const session::ConnectWaitingEvent& event) override { inner_->connect_waiting(event); }
  void host_notice(const session::HostNoticeEvent& event) override { inner_->host_notice(event); }

 private:
  std::shared_ptr<session::EngineEvents> inner_;
  collab_host::CollabEnv collab_;
};

void answer(const ipc::InvokeDone& done, base::Result<base::Json, std::string> result) {
  if (result) {
    done(ipc::InvokeResult{true, base::dump_json(*result)});
  } else {
    done(ipc::InvokeResult{false, std::move(result.error())});
  }
}

// A subsystem whose commands one function answers by name, from their
// arguments in table order (unattended access, AI agents, accounts and fleet).
class RunnerCommands final : public ipc::CommandOwner {
 public:
  using Runner =
      std::function<base::Result<base::Json, std::string>(std::string_view name, const std::vector<base::Json>& args)>;
  explicit RunnerCommands(Runner run) : run_(std::move(run)) {}
  void invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override {
    answer(done, run_(command.name, args));
  }

 private:
  Runner run_;
};

// The recording policy, the recordings library with its AI material, audit
// reports sealed (and signed with the device key) beside a recording, and
// their PDF export.
class RecordingCommands final : public ipc::CommandOwner {
 public:
  RecordingCommands(std::shared_ptr<RecordingStoreSlot> store, std::filesystem::path key_file,
                    std::shared_ptr<ipc::EventSink> sink, std::shared_ptr<SaveDialogChoices> chosen,
                    std::shared_ptr<ipc::VideoState> video)
      : store_(std::move(store)),
        key_file_(std::move(key_file)),
        sink_(std::move(sink)),
        chosen_(std::move(chosen)),
        video_(std::move(video)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override {
    static const base::Json kNull;
    const auto arg = [&](std::size_t i) -> const base::Json& { return i < args.size() ? args[i] : kNull; };
    const auto store = store_->get();
    base::Result<base::Json, std::string> result = base::Err{std::string("Command not found")};
    if (record::is_recorder_command(command.name)) {
      result = record::run_recorder_command(store_->recorder().get(), command.name, args);
      // A recording starts with a keyframe and its parameter sets: the
      // session is asked for one at once instead of at its next scene change.
      if (result && command.name == "record_start") ask_keyframe(arg(0));
    } else if (command.name == "record_open" && arg(1).is_number_unsigned()) {
      auto env = library_env(store);
      result = stream_recording(context, env, arg(0), arg(1).get<std::uint32_t>());
    } else if (record::is_library_command(command.name)) {
      auto env = library_env(store);
      result = record::run_library_command(env, command.name, args);
    } else if (command.name.starts_with("record_")) {
      result = record::run_policy_command(*store_->policy(), command.name, args);
    } else if (command.name == "audit_export_pdf") {
      auditpdf::AuditPdfEnv env;
      env.store = store.get();
      env.chosen_in_save_dialog = [chosen = chosen_](const std::filesystem::path& p) { return chosen->contains(p); };
      result = auditpdf::audit_export_pdf_command(env, arg(0), arg(1));
    } else if (command.name == "audit_seal") {
      const auto key = rdv_client::load_device_key(key_file_);
      record::AuditSigner signer{key.public_key(), [&key](base::ByteView m) { return key.sign(m); }};
      result = record::audit_seal_command(store.get(), arg(0), arg(1), &signer);
    } else {
      result = record::audit_get_command(store.get(), arg(0));
    }
    answer(done, std::move(result));
  }

 private:
  // record_open with a channel: the MP4 goes to the window as it is
  // decrypted, on its binary channel: first its size (8 bytes, little
  // endian), then the bytes in pieces of at most kPieceBytes, so that the
  // page can play and show progress long before a large recording is read
  // whole. The answer, {"bytes": size, "complete": ...}, may reach the page
  // before the last piece; the page counts bytes.
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  // How long a page that does not keep up is waited for, in all.
  static constexpr auto kStallLimit = std::chrono::seconds(20);

  record::LibraryEnv library_env(std::shared_ptr<const record::RecordingStore> store) const {
    record::LibraryEnv env;
    env.store = std::move(store);
    env.policy = store_->policy();
    env.live = store_->live();
    env.emit_changed = [sink = sink_] { (void)sink->emit("recording://changed", "null"); };
    env.chosen_in_save_dialog = [chosen = chosen_](const std::filesystem::path& p) { return chosen->contains(p); };
    return env;
  }

  // The answer is record_open_streamed's: {"bytes", "complete", "finished", "trailingBytes"}.
  static base::Result<base::Json, std::string> stream_recording(const ipc::CallContext& context,
                                                                record::LibraryEnv& env, const base::Json& id,
                                                                std::uint32_t channel_id) {
    if (!id.is_string()) return base::Err{std::string("invalid args `id` for command `record_open`")};
    if (!env.store) return base::Err{std::string(record::kNoRecordingStore)};
    auto channel = context.open_channel ? context.open_channel(channel_id) : nullptr;
    if (!channel) return base::Err{std::string("the window's bridge connection is closed")};
    auto stalled = std::chrono::steady_clock::duration::zero();
    const auto send = [&](base::ByteView bytes) {
      for (;;) {
        if (channel->send(bytes)) return true;
        if (channel->is_closed() || stalled >= kStallLimit || base::process_stop_token().stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stalled += std::chrono::milliseconds(10);
      }
    };
    record::Mp4Stream out;
    out.begin = [&](std::uint64_t total) {
      std::uint8_t size[8];
      base::store_le<std::uint64_t>(size, total);
      return send(base::ByteView(size, sizeof size));
    };
    out.piece = [&](base::ByteView piece) {
      for (std::size_t at = 0; at < piece.size(); at += kPieceBytes)
        if (!send(piece.subspan(at, std::min(kPieceBytes, piece.size() - at)))) return false;
      return true;
    };
    return record::record_open_streamed(env, id.get<std::string>(), out);
  }

  void ask_keyframe(const base::Json& req) const {
    if (!video_ || !video_->engine || !req.is_object()) return;
    const auto id = req.find("sessionId");
    if (id != req.end() && id->is_string()) (void)ipc::ask_session_keyframe(*video_->engine, id->get<std::string>());
  }

  std::shared_ptr<RecordingStoreSlot> store_;
  std::filesystem::path key_file_;
  std::shared_ptr<ipc::EventSink> sink_;
  std::shared_ptr<SaveDialogChoices> chosen_;
  std::shared_ptr<ipc::VideoState> video_;
};

// Markers the engine's commands add to a session's running recording (the
// clipboard sync's); the recorder may start after the engine is bound.
class RecorderMarkers final : public ipc::RecordingMarkers {
 public:
  explicit RecorderMarkers(std::shared_ptr<RecordingStoreSlot> slot) : slot_(std::move(slot)) {}
  void add_recording_marker(std::string_view session_id, std::string_view kind, std::string_view label,
                            std::optional<std::string_view> detail) override {
    auto recorder = slot_->recorder();
    auto marker_kind = record::marker_kind_from_name(kind);
    if (!recorder || !marker_kind) return;
    std::optional<base::Json> detail_json;
    if (detail) {
      auto parsed = base::parse_json(*detail);
      if (parsed) detail_json = std::move(*parsed);
    }
    (void)recorder->add_recording_marker(session_id, *marker_kind, label, std::move(detail_json));
  }

 private:
  std::shared_ptr<RecordingStoreSlot> slot_;
};

// The privacy screen's commands. With the id of a session this computer
// views from another they ask that computer; otherwise they act on this
// computer's X display, which the viewers of sessions hosted here may also
// switch (`host()`). The record and its watchdog live as long as the
// dispatcher; when they go, an active screen ends and the displays get their
// colours back.
class PrivacyCommands final : public ipc::CommandOwner {
 public:
  explicit PrivacyCommands(std::shared_ptr<ipc::Engine> engine) : engine_(std::move(engine)) {
    auto screens = display::open_x11_privacy_screens("");
    if (screens) {
      screens_ = std::shared_ptr<display::PrivacyScreens>(std::move(*screens));
      host_ = std::make_shared<display::SessionPrivacyHost>(screens_);
    } else {
      failure_ = "The privacy screen could not start: " + screens.error();
    }
  }
  std::shared_ptr<media::HostPrivacy> host() const { return host_; }
  void invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override {
    const bool set = command.name == "display_privacy_set";
    if (engine_ && !args.empty() && args[0].is_string()) {
      const auto action = !set                                                             ? proto::PrivacyAction::Query
                          : args.size() > 1 && args[1].is_boolean() && args[1].get<bool>() ? proto::PrivacyAction::On
                                                                                           : proto::PrivacyAction::Off;
      const bool asked = display::ask_viewed_host_privacy(
          *engine_, args[0].get<std::string>(), action, [done](base::Result<std::string, std::string> answer) {
            done(answer ? ipc::InvokeResult{true, std::move(*answer)}
                        : ipc::InvokeResult{false, std::move(answer.error())});
          });
      if (asked) return;
    }
    if (!screens_) {
      done(ipc::InvokeResult{false, failure_});
      return;
    }
    if (set && args.size() > 1 && args[1].is_boolean()) {
      auto state = host_->set_locally(args[1].get<bool>());
      done(state ? ipc::InvokeResult{true, display::write_privacy_state(*state)}
                 : ipc::InvokeResult{false, std::move(state.error())});
      return;
    }
    auto answer = display::run_privacy_command(*screens_, command.name, args);
    done(answer ? ipc::InvokeResult{true, std::move(*answer)} : ipc::InvokeResult{false, std::move(answer.error())});
  }

 private:
  std::shared_ptr<ipc::Engine> engine_;
  std::shared_ptr<display::PrivacyScreens> screens_;
  std::shared_ptr<display::SessionPrivacyHost> host_;
  std::string failure_;
};

}  // namespace

std::shared_ptr<ipc::ByteChannel> command_channel(std::shared_ptr<WindowChannel> channel) {
  return std::make_shared<ChannelAdapter>(std::move(channel));
}

void RecordingStoreSlot::set(std::optional<record::RecordingStore> store) {
  std::lock_guard lock(mutex_);
  store_ = store ? std::make_shared<const record::RecordingStore>(std::move(*store)) : nullptr;
  policy_ = std::make_shared<record::PolicyFile>(
      store_ ? std::optional<std::filesystem::path>(store_->folder / record::kPolicyFile) : std::nullopt);
}

std::shared_ptr<record::PolicyFile> RecordingStoreSlot::policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void RecordingStoreSlot::set_live(std::shared_ptr<record::LiveRecordings> live) {
  std::lock_guard lock(mutex_);
  live_ = std::move(live);
}

std::shared_ptr<record::LiveRecordings> RecordingStoreSlot::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void RecordingStoreSlot::set_recorder(std::shared_ptr<record::LiveRecorder> recorder) {
  std::lock_guard lock(mutex_);
  live_ = recorder;
  recorder_ = std::move(recorder);
}

std::shared_ptr<record::LiveRecorder> RecordingStoreSlot::recorder() const {
  std::lock_guard lock(mutex_);
  return recorder_;
}

std::shared_ptr<const record::RecordingStore> RecordingStoreSlot::get() const {
  std::lock_guard lock(mutex_);
  return store_;
}

CommandBinding::CommandBinding(Bridge& bridge, std::shared_ptr<host_service::ChosenCredentialStore> credentials)
    : bridge_(bridge), credentials_(std::move(credentials)), sink_(std::make_shared<BridgeEventSink>(bridge)) {
  collab_.emitter = collab_host::make_event_emitter(
      [sink = sink_](std::string_view event, std::string_view payload) { return sink->emit(event, payload); });
  ui_events_ = std::make_shared<CollabEndingEvents>(
      std::make_shared<ipc::UiEventSink>(sink_, make_cliphandoff_hooks(cliphandoff_, handoff_engine_, sink_, files_)),
      collab_);
}

// The dispatcher finishes the commands under way before it goes: a file peer
// that does not answer is not waited out.
CommandBinding::~CommandBinding() {
  recording_opener_stop_.request_stop();
  if (recording_opener_.joinable()) recording_opener_.join();
  filecmds::abort_peer_handshakes(*files_);
}

void CommandBinding::collab_window_closed(const std::string& label) { collab_host::close_window_links(collab_, label); }

base::Result<void, std::string> CommandBinding::collab_selftest(const std::string& session_id) {
  if (!collab_windows_) return base::Err{std::string(collab_host::kNoMonitorText)};
  if (auto opened = collab_host::open_collab_host_surfaces(*collab_windows_, session_id, true,
                                                           collab_host::device_name_of(collab_));
      !opened)
    return opened;
  collab_host::start_collab_selftest(collab_, collab_windows_, session_id);
  return base::ok_result;
}

void CommandBinding::set_recording_store(std::optional<record::RecordingStore> store) {
  recordings_->set(std::move(store));
  if (!recordings_->get()) return;
  record::RecorderEnv env;
  env.store = recordings_->get();
  env.policy = recordings_->policy();
  env.emit_changed = [sink = sink_] { (void)sink->emit("recording://changed", "null"); };
  auto recorder = std::make_shared<record::LiveRecorder>(std::move(env));
  recordings_->set_recorder(recorder);
  // Only now, with storage open, do sessions reach the recorder.
  session::set_session_hook(std::make_shared<record::RecorderHook>(std::move(recorder)));
}

void CommandBinding::open_recording_storage(const std::filesystem::path& recordings_folder,
                                            const std::filesystem::path& key_file) {
  if (recording_opener_.joinable()) return;
  auto opener = base::spawn_named("tr-rec-open", [this, recordings_folder, key_file] {
    const std::stop_token stop = recording_opener_stop_.get_token();
    // The program's close ends the wait as well.
    std::stop_callback on_close(base::process_stop_token(), [this] { recording_opener_stop_.request_stop(); });
    auto chosen = credentials_->wait_chosen(stop);
    if (!chosen) return;
    set_recording_store(record::open_recording_storage(*chosen, recordings_folder, key_file));
  });
  if (!opener) {
    base::diag("recording storage failed to open: " + opener.error());
    return;
  }
  recording_opener_ = std::move(*opener);
}

void CommandBinding::set_shell(std::shared_ptr<ipc::TrayState> tray, std::shared_ptr<ipc::CommandOwner> commands) {
  tray_ = std::move(tray);
  shell_commands_ = std::move(commands);
}

void CommandBinding::bind(const EngineBootstrap& engine) {
  auto handles = engine.video_engine ? ipc::engine_handles(engine.video_engine) : ipc::fallback_engine_handles();
  ipc::Services services;
  services.engine = handles.api;
  services.video = handles.video;
  services.deep_links = deep_links_;
  services.tray = tray_;
  services.recording = std::make_shared<RecorderMarkers>(recordings_);
  services.hosted_elsewhere = [video = handles.video] {
    const auto engine = video ? video->engine : nullptr;
    return ipc::hosted_elsewhere({}, engine ? ipc::device_claim_folder(*engine) : std::nullopt);
  };
  {
    host_service::UnattendedEnv env;
    env.credentials = credentials_;
    auto unattended = std::make_shared<ipc::UnattendedSettingsAccess>();
    unattended->read = [env, chooser =
                                 credentials_]() -> base::Result<std::optional<engine::UnattendedAccess>, std::string> {
      if (!chooser->chosen()) return std::optional<engine::UnattendedAccess>{};
      auto status = host_service::read_unattended_status(env);
      if (!status) return base::Err{status.error()};
      return std::optional(engine::UnattendedAccess{status->config.enabled, status->password_set});
    };
    unattended->set_enabled = [env](bool enabled) -> base::Result<void, std::string> {
      auto status = host_service::read_unattended_status(env);
      if (!status) return base::Err{status.error()};
      auto config = status->config;
      config.enabled = enabled;
      auto saved = host_service::run_unattended_command(env, "unattended_save_config",
                                                        {host_service::unattended_config_to_json(config)});
      if (!saved) return base::Err{saved.error()};
      return base::ok_result;
    };
    services.unattended = std::move(unattended);
  }
  engine_ = handles.video ? handles.video->engine : nullptr;
  dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(services));
  handoff_engine_->set(engine.video_engine);
  dispatcher_->set_owner(ipc::Owner::Clipboard,
                         std::make_shared<ClipboardCommands>(cliphandoff_, cliphandoff::make_x11_clipboard()));
  {
    // On the command pool: the password commands hash with Argon2id.
    host_service::UnattendedEnv env;
    env.credentials = credentials_;
    // Asked once the store has answered, so the choice is known by then.
    env.key_store = [chooser = credentials_]() -> std::optional<host_service::KeyStore> {
      auto chosen = chooser->chosen();
      if (!chosen) return std::nullopt;
      return host_service::KeyStore{chosen->secret_service, chosen->file};
    };
    // A device blocked while it is connected loses its sessions at once.
    env.blocked_saved = [engine = std::weak_ptr<ipc::Engine>(engine_)](const std::vector<std::string>& blocked) {
      if (auto e = engine.lock()) (void)e->end_hosted_sessions_of(blocked);
    };
    auto owner = std::make_shared<RunnerCommands>([env](std::string_view name, const std::vector<base::Json>& args) {
      return host_service::run_unattended_command(env, name, args);
    });
    dispatcher_->set_owner(ipc::Owner::Unattended, std::move(owner));
  }
  if (shell_commands_) dispatcher_->set_owner(ipc::Owner::Shell, shell_commands_);
  {
    accounts::AccountsEnv env;
    std::optional<std::filesystem::path> token_file;
    if (auto data = app_folder_path(FolderKind::Data)) token_file = *data / accounts::kFleetTokenFile;
    env.tokens = std::make_shared<accounts::FleetTokenStore>(credentials_, token_file);
    env.shell_config = accounts::make_fleet_shell_config(
        env.tokens, [sink = sink_](const std::string& name, const base::Json& payload) {
          (void)sink->emit(name, base::dump_json(payload));
        });
    // The service behind accounts, the fleet and the page's AI client is the
    // rendezvous service this program uses, unless TR_RDV_URL names another;
    // with remote connections off there is none, and nothing is asked of one.
    if (std::getenv("TR_RDV_URL") == nullptr) env.shell_config.base = engine::rdv_address_from_env().value_or("");
    // The account, fleet and help-desk calls go there too; with none, they
    // are refused here and nothing leaves this computer.
    env.call_config =
        [base = env.shell_config.base]() -> base::Result<accounts::AccountCallConfig, accounts::AccountsError> {
      if (base.empty()) return base::Err{accounts::AccountsError::no_status(std::string(engine::kRdvDisabledText))};
      auto config = accounts::default_account_config();
      if (config) config->base = base;
      return config;
    };
    auto owner = std::make_shared<RunnerCommands>(
        [env = std::move(env)](std::string_view name, const std::vector<base::Json>& args) mutable {
          return accounts::run_account_command(env, name, args);
        });
    dispatcher_->set_owner(ipc::Owner::Accounts, std::move(owner));
  }
  if (auto data = app_folder_path(FolderKind::Data)) {
    auto audit =
        std::make_shared<RecordingCommands>(recordings_, *data / "device.key", sink_, save_choices_, handles.video);
    dispatcher_->set_command_handler("audit_seal", audit);
    dispatcher_->set_command_handler("audit_get", audit);
    dispatcher_->set_command_handler("audit_export_pdf", audit);
    for (const char* name :
         {"record_start",          "record_stop",       "record_status",          "record_mark",
          "record_policy_get",     "record_policy_set", "record_decide",          "record_set_device_mode",
          "record_list",           "record_storage",    "record_delete",          "record_open",
          "record_meta",           "record_export",     "record_save_screenshot", "record_ai_digest",
          "record_ai_put_summary", "record_ai_summary", "record_ai_put_index",    "record_search"}) {
      dispatcher_->set_command_handler(name, audit);
    }
  }
  if (auto config = app_folder_path(FolderKind::Config)) {
    mcp::AgentEnv agents;
    agents.config_dir = *config;
    agents.prompts = agent_prompts_;
    auto owner = std::make_shared<RunnerCommands>(
        [agents = std::move(agents)](std::string_view name, const std::vector<base::Json>& args) {
          return mcp::run_agent_command(agents, name, args);
        });
    for (const char* name :
         {"agents_rules_get", "agents_rules_set", "agents_prompt_answer", "agents_snapshot", "agents_stop"}) {
      dispatcher_->set_command_handler(name, owner);
    }
  }
  dispatcher_->set_command_handler("shell_save_dialog",
                                   std::make_shared<SaveDialogCommand>(save_dialog_, save_choices_));
  dispatcher_->set_owner(ipc::Owner::Gaming, gamepad::make_gaming_commands(sink_));
  dispatcher_->set_owner(ipc::Owner::Files, filecmds::make_files_commands(filecmds::FilesCommandEnv{
                                                files_, std::make_shared<CliphandoffPendingOffers>(cliphandoff_)}));
  collab_.remote = collab_host::engine_remote_sessions(handles.video);
  collab_.device_name = [video = handles.video] {
    return video && video->engine ? video->engine->device_name() : collab_host::host_participant_name();
  };
  collab_.session_live = [video = handles.video](std::string_view session_id) {
    return video && video->engine && video->engine->holds_session(session_id);
  };
  dispatcher_->set_owner(ipc::Owner::Collab, std::make_shared<collab_host::CollabCommands>(collab_, collab_windows_));
  // Video channel, remote input and the hosting switch. The input injector,
  // the AI-agent rules and the viewer audio thread plug into this config.
  ipc::SessionCommandsConfig session;
  session.video = handles.video;
  session.hosting.credentials = credentials_;
  session.hosting.hosted_by = std::string(host_agent_ ? ipc::kHostedByAgent : ipc::kHostedByWindow);
  // The first attach of a viewed session starts its audio thread, which plays
  // on this computer's default output at the gain the session's audio
  // controls (mute, volume) set, and tells them whether the sound is heard.
  auto audio_commands = std::make_shared<AudioCommands>(sink_, audio::linux_audio_device_layer());
  session.viewer_audio = std::make_shared<media::ThreadViewerAudioStarter>(
      audio::linux_audio_device_layer(),
      [state = audio_commands->env().state](const std::string& id) { return state->playback_gain(id); },
      [env = audio_commands->env()](const std::string& id) -> std::function<void(audio::HostSound)> {
        return [state = env.state, emit = env.emit, id](audio::HostSound sound) { state->set_sound(id, sound, emit); };
      });
  session.hosting.permissions = ipc::linux_host_permissions();
  // The privacy screen, which the viewers of sessions hosted here may switch
  // (a viewer that may not control this computer only sees how it stands).
  auto privacy = std::make_shared<PrivacyCommands>(handles.video ? handles.video->engine : nullptr);
  session.hosting.privacy = privacy->host();
  // XTest when the X display opens and offers it, else the log-only sink.
  session.hosting.make_input_sink = [logged = test_input_log_enabled()](const session::SessionInfo&) {
    auto sink = input::make_input_sink();
    return logged ? logged_input_sink(std::move(sink)) : sink;
  };
  session.hosting.consent = ipc::ui_consent_prompter(sink_, ipc::pending_consents(), {});
  if (auto config = app_folder_path(FolderKind::Config))
    session.hosting.remembered_file = *config / ipc::kHostingFileName;
  if (auto config = app_folder_path(FolderKind::Config)) {
    // Requests from AI agents are decided by their rules before the host's
    // own chain is heard; an agent without control gets a sink that drops input.
    auto slot = std::make_shared<mcp::AgentGrantSlot>();
    auto prompter = std::make_shared<mcp::EventAgentPrompter>(
        agent_prompts_,
        mcp::EventAgentPrompter::Shell{[sink = sink_](std::string_view event, const std::string& payload) {
                                         return sink->emit(event, payload).ok();
                                       },
                                       {}});
    session.hosting.agent.wrap_gate =
        [slot, prompter, rules = mcp::agent_rules_path(*config), ask = test_ask_consent_enabled()](
            std::shared_ptr<ipc::IncomingGate> chain, mcp::AgentReportFn report) -> std::shared_ptr<ipc::IncomingGate> {
      if (ask) chain = ask_after_chain(std::move(chain), kTestConsentTimeoutS);
      return std::make_shared<mcp::AgentGate>(
          std::move(chain), std::make_unique<mcp::FileAgentRulesSource>(rules), prompter, slot, std::move(report),
          [](std::string_view key) { return mcp::is_registered_agent_key(mcp::agents_dir(), key); });
    };
    session.hosting.agent.refuse_prompts = [prompts = agent_prompts_](bool refusing) {
      prompts->set_refusing(refusing);
    };
    session.hosting.agent.wrap_input = [slot](media::InputSinkProvider maker) -> media::InputSinkProvider {
      return [slot, maker](const session::SessionInfo& info) -> std::shared_ptr<session::InputSink> {
        mcp::AgentInputHook hook(slot, [&] { return maker ? maker(info) : nullptr; });
        return hook.agent_hook_call();
      };
    };
  }
  session_commands_ = std::make_shared<ipc::SessionCommands>(std::move(session));
  ipc::register_session_commands(*dispatcher_, session_commands_);
  // Displays, printers and cameras of this computer, by name: the privacy
  // screen's commands of the same owner are served on their own. Without a
  // shell (no GUI) display_open_window answers that it is not available.
  display::DisplayCommandEnv display_env = display::linux_display_env(viewer_windows_);
  display_env.session_live = collab_.session_live;
  // What a run of this program left on the X server when it died (virtual
  // displays, the key repeat it turned off for injected keys) is put right
  // at start; the X server is asked on a thread of its own, so it never
  // holds the start.
  if (auto sweep = base::spawn_named("tr-display-sweep", [platform = display_env.virtual_platform] {
        base::refuse_sigpipe_on_this_thread();
        if (const std::size_t n = platform->remove_abandoned())
          base::diag("removed " + std::to_string(n) +
                     " virtual display(s) left by a program that is no longer running");
        if (input::restore_abandoned_key_repeat(""))
          base::diag("put back the key repeat of injected keys that a program no longer running had turned off");
      })) {
    sweep->detach();
  }
  auto displays = std::make_shared<display::DisplayCommands>(std::move(display_env));
  for (std::string_view name : display::display_command_names()) dispatcher_->set_command_handler(name, displays);
  auto devices = std::make_shared<devices::DevicesCommands>(devices::DevicesEnv{});
  for (std::string_view name : devices::devices_command_names()) dispatcher_->set_command_handler(name, devices);
  bind_audio_commands(*dispatcher_, std::move(audio_commands));
  for (std::string_view name : display::kPrivacyCommands) dispatcher_->set_command_handler(name, privacy);
  bridge_.set_handler([dispatcher = dispatcher_.get()](InvokeCall call, Reply reply) {
    ipc::CallContext context;
    context.window_label = call.window_label;
    if (call.open_channel) {
      context.open_channel = [open = call.open_channel](std::uint32_t id) -> std::shared_ptr<ipc::ByteChannel> {
        auto channel = open(id);
        if (!channel) return nullptr;
        return command_channel(std::move(channel));
      };
    }
    dispatcher->invoke_owned(context, call.command, std::move(call.args_json),
                             [reply = std::move(reply)](ipc::InvokeResult result) {
                               reply(InvokeOutcome{result.ok, std::move(result.json)});
                             });
  });
}

void CommandBinding::close_for_exit() {
  if (dispatcher_) dispatcher_->close();
  // Hosting stops before anything gives up: the loop withdraws this
  // computer's addresses over the network (the questions it may be asking
  // the person here are refused meanwhile).
  if (session_commands_) session_commands_->stop_hosting_for_exit();
  base::request_process_stop();
  filecmds::abort_peer_handshakes(*files_);
  if (engine_) engine_->end_all_sessions();
}

QuitCost CommandBinding::quit_cost() const {
  if (!engine_) return {};
  const auto live = engine_->live_sessions();
  return QuitCost{live.viewed, live.hosted};
}

bool CommandBinding::finish_commands(std::chrono::steady_clock::time_point deadline) {
  return !dispatcher_ || dispatcher_->finish(deadline);
}

void CommandBinding::restore_hosting() {
  if (!session_commands_) return;
  if (auto restored = session_commands_->restore_hosting(); !restored)
    base::diag("hosting was left on but could not start again: " + restored.error());
}

}  // namespace tr::app
