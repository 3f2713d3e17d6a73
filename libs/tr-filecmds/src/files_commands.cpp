/*
 * Finds a command by name in a constant table and calls its function in the form the entry
 * declares. Calls arrive through the CommandOwner made here, which hands them to run_files_command
 * and turns the result into the reply for the interface. Functions on FilesState get it from the
 * slot at each call, so they fail with a message until start-up has registered it; the other two
 * forms run without that look-up.
 */
#include "tr/filecmds/files_commands.hpp"

#include <array>

#include "commands.hpp"
#include "tr/filecmds/transfer_commands.hpp"
#include "tr/filecmds/sync_commands.hpp"
#include "tr/ipc/args.hpp"
#include "tr/ipc/command_table.hpp"

namespace tr::filecmds {
namespace {

using StateFn = FilesResult (*)(FilesState&, const Args&);
using PlainFn = FilesResult (*)(const Args&);
using EnvFn = FilesResult (*)(const FilesCommandEnv&, const Args&);

// The clipboard part of the environment is optional; without it the caller gets a fixed text and
// the argument is not read.
FilesResult clipboard_files_pending(const FilesCommandEnv& env, const Args& args) {
  if (!env.clipboard) return base::Err{std::string(kNoFileLinkText)};
  return env.clipboard->pending(text_arg(args, 0));
}

// Exactly one of the three is set: commands on FilesState, commands that
// touch no shared state, and commands that need the environment.
struct Entry {
  // Matched exactly, case included. The pointers after it are filled by position, so a plain
  // function needs one nullptr before it and an environment function two.
  std::string_view name;
  StateFn with_state = nullptr;
  PlainFn plain = nullptr;
  EnvFn with_env = nullptr;
};

constexpr std::array kCommands{
    Entry{"files_state", files_state},
    Entry{"files_save_settings", files_save_settings},
    Entry{"files_local_roots", files_local_roots},
    Entry{"files_add_root", files_add_root},
    Entry{"files_remove_root", files_remove_root},
    Entry{"files_list_local", nullptr, files_list_local},
    Entry{"files_local_places", nullptr, files_local_places},
    Entry{"files_link", files_link},
    Entry{"peer_connect", peer_connect},
    Entry{"peer_disconnect", peer_disconnect},
    Entry{"files_share_grants", files_share_grants},
    Entry{"files_share_revoke", files_share_revoke},
    Entry{"clipboard_files_pending", nullptr, nullptr, clipboard_files_pending},
    Entry{"fs_list", fs_list},
    Entry{"fs_search", fs_search},
    Entry{"fs_stat", fs_stat},
    Entry{"fs_mkdir", fs_mkdir},
    Entry{"fs_rename", fs_rename},
    Entry{"fs_delete", fs_delete},
    Entry{"fs_queue", fs_queue},
    Entry{"fs_send_paths", fs_send_paths},
    Entry{"fs_queue_state", fs_queue_state},
    Entry{"fs_queue_control", fs_queue_control},
    Entry{"sync_plan", nullptr, nullptr, sync_plan},
    Entry{"sync_run", nullptr, nullptr, sync_run},
    Entry{"sync_cancel", nullptr, nullptr, sync_cancel},
};

// The pointer aims into the constant table, so it stays valid for the whole run; null means no
// entry.
const Entry* find(std::string_view name) {
  for (const auto& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

class FilesCommands final : public ipc::CommandOwner {
 public:
  explicit FilesCommands(FilesCommandEnv env) : env_(std::move(env)) {}
  void invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override {
    // Runs on the calling thread, and done is called before invoke returns, so a command that
    // waits for a peer holds its caller. Success is sent as JSON text, failure as the bare
    // message.
    auto result = run_files_command(env_, command.name, args);
    if (result) {
      done(ipc::InvokeResult{true, base::dump_json(*result)});
    } else {
      done(ipc::InvokeResult{false, std::move(result.error())});
    }
  }

 private:
  FilesCommandEnv env_;
};

}  // namespace

bool serves_files_command(std::string_view name) { return find(name) != nullptr; }

FilesResult run_files_command(const FilesCommandEnv& env, std::string_view name, const std::vector<base::Json>& args) {
  const Entry* e = find(name);
  if (!e) {
    // Transfer and sync commands that are not served yet.
    const auto* spec = ipc::find_command(name);
    // A name declared for this owner but lacking an entry is told apart from one that is not
    // declared for it, which gets the not-found text.
    if (spec && spec->owner == ipc::Owner::Files) return base::Err{ipc::not_available_text(ipc::Owner::Files)};
    return base::Err{ipc::not_found_text(name)};
  }
  if (e->plain) return e->plain(args);
  if (e->with_env) return e->with_env(env, args);
  // This shared_ptr keeps FilesState alive through the call. A null slot pointer and an empty slot
  // end the same way.
  auto state = env.state ? env.state->get() : nullptr;
  if (!state) return base::Err{ipc::state_missing_text("state", name)};
  return e->with_state(*state, args);
}

std::shared_ptr<ipc::CommandOwner> make_files_commands(FilesCommandEnv env) {
  return std::make_shared<FilesCommands>(std::move(env));
}

// The summary goes out unchanged beside the session id, and the outcome of the emit is dropped.
void emit_clipboard_files(ipc::EventSink& events, const std::string& session_id, const base::Json& offer_summary) {
  base::Json payload = base::Json::object();
  payload["sessionId"] = session_id;
  payload["offer"] = offer_summary;
  (void)events.emit("clipboard://files", base::dump_json(payload));
}

}  // namespace tr::filecmds
