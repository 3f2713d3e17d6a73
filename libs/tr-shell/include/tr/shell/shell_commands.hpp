#pragma once
// The commands of crash reports, updates and the tray: `crash_get_state`,
// `crash_set_enabled`, `crash_report`, `shell_tray_update`, `update_check`,
// `update_install`. The application registers them for their owner.

#include <functional>
#include <memory>
#include <mutex>

#include "tr/ipc/dispatcher.hpp"
#include "tr/shell/crash.hpp"
#include "tr/shell/tray.hpp"
#include "tr/shell/update.hpp"

namespace tr::shell {

// The tray as the commands reach it: empty until the tray is built (start-up
// builds it after the commands exist).
class TrayHandle final : public ipc::TrayState {
 public:
  // Keeps the first tray when one is set twice.
  void set(std::shared_ptr<Tray> tray);
  std::shared_ptr<Tray> get() const;
  base::Result<void, std::string> set_incoming_checked(bool checked) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Tray> tray_;
};

struct ShellCommandEnv {
  CrashReporter* crash = nullptr;
  std::shared_ptr<TrayHandle> tray;
  UpdaterSettings updater;
  std::function<std::unique_ptr<UpdateHttp>()> http;  // default: https_client(updater.ca_file)
  std::function<std::optional<std::string>()> endpoint_env = update_endpoint_from_env;
  LastErrorFn set_last_error;  // `set_release_last_error`
};

class ShellCommands final : public ipc::CommandOwner {
 public:
  explicit ShellCommands(ShellCommandEnv env) : env_(std::move(env)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;

 private:
  ShellCommandEnv env_;
};

}  // namespace tr::shell
