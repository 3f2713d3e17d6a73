/*
 * Answers shell commands by name and holds the tray that other code registers.
 * ShellCommands::invoke compares the name branch by branch, does the work before it returns from
 * the branch, and reports through `done`, with JSON text on success and a plain message on
 * failure. TrayHandle guards its shared pointer with a mutex.
 */
#include "tr/shell/shell_commands.hpp"

namespace tr::shell {
namespace {

std::string text_or_empty(const base::Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

ipc::InvokeResult value(const base::Json& j) { return {true, base::dump_json(j)}; }
ipc::InvokeResult failure(std::string text) { return {false, std::move(text)}; }

}  // namespace

void TrayHandle::set(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(mutex_);
  // The first tray registered stays.
  if (!tray_) tray_ = std::move(tray);
}

// Returns a shared copy, so the tray stays alive for the caller after the lock is released.
std::shared_ptr<Tray> TrayHandle::get() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

base::Result<void, std::string> TrayHandle::set_incoming_checked(bool checked) {
  // get() has released the mutex by the time the tray is called, so a slow tray does not block
  // set() or get().
  auto tray = get();
  if (!tray) return base::Err{std::string(kTrayNotAvailableText)};
  return tray->set_incoming_checked(checked);
}

// `args` must already fit the command: a missing entry makes at() throw before `done` is called.
void ShellCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
                           ipc::InvokeDone done) {
  const std::string_view name = command.name;
  // Runs only in the update branches; a client supplied by the environment takes precedence over
  // the built-in one.
  auto http = [this] { return env_.http ? env_.http() : https_client(env_.updater.ca_file); };
  if (name == "crash_get_state") {
    if (!env_.crash) return done(failure("crash reporting is not available"));
    return done(value(env_.crash->status().to_json()));
  }
  if (name == "crash_set_enabled") {
    if (!env_.crash) return done(failure("crash reporting is not available"));
    auto status = env_.crash->set_enabled(args.at(0).get<bool>());
    if (!status) return done(failure(std::move(status.error())));
    return done(value(status->to_json()));
  }
  if (name == "crash_report") {
    if (!env_.crash) return done(failure("crash reporting is not available"));
    // An argument that is not a string, such as null, is sent as empty text.
    auto sent = env_.crash->submit(text_or_empty(args.at(0)), text_or_empty(args.at(1)), text_or_empty(args.at(2)),
                                   text_or_empty(args.at(3)));
    if (!sent) return done(failure(std::move(sent.error())));
    return done(value(base::Json(nullptr)));
  }
  if (name == "shell_tray_update") {
    // No handle and a handle without a tray get the same answer.
    auto tray = env_.tray ? env_.tray->get() : nullptr;
    if (!tray) return done(failure(std::string(kTrayNotAvailableText)));
    auto updated = tray->update(args.at(0).get_ref<const std::string&>(), args.at(1).get_ref<const std::string&>());
    if (!updated) return done(failure(std::move(updated.error())));
    return done(value(base::Json(nullptr)));
  }
  if (name == "update_check") {
    auto client = http();
    return done(value(update_check_info(env_.updater, env_.endpoint_env(), *client, env_.set_last_error).to_json()));
  }
  if (name == "update_install") {
    auto client = http();
    auto installed = update_install(env_.updater, env_.endpoint_env(), *client);
    if (!installed) return done(failure(std::move(installed.error())));
    return done(value(base::Json(nullptr)));
  }
  done(failure(ipc::not_found_text(name)));
}

}  // namespace tr::shell
