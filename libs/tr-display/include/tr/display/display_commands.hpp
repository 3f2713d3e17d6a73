#pragma once
// The display commands of the front end: display list, stream choice,
// virtual displays and viewer windows, served for the dispatcher.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/display/display_list.hpp"
#include "tr/display/display_state.hpp"
#include "tr/display/viewer_window.hpp"
#include "tr/display/virtual_display.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::display {

struct DisplayCommandEnv {
  std::shared_ptr<DisplayState> state;
  std::shared_ptr<DisplayEnumerator> enumerator;
  std::shared_ptr<VirtualDisplayPlatform> virtual_platform;
  std::shared_ptr<AwakeKeeper> keeper;
  std::shared_ptr<ViewerWindowShell> shell;  // none: viewer windows are not available
  // Whether an id names a session this computer hosts or views: a virtual
  // display is made for such a session only. None: no session is live.
  std::function<bool(std::string_view session_id)> session_live;
  std::chrono::milliseconds appear_timeout = kVirtualAppearTimeout;
};

// The X11 environment on $DISPLAY with the process-wide state.
DisplayCommandEnv linux_display_env(std::shared_ptr<ViewerWindowShell> shell);

// The commands answered here, by name.
std::span<const std::string_view> display_command_names();

// Runs one command on its arguments in table order (already type-checked by
// the dispatcher). The error is the reply's text.
base::Result<base::Json, std::string> run_display_command(const DisplayCommandEnv& env, std::string_view name,
                                                          const std::vector<base::Json>& args);

class DisplayCommands final : public ipc::CommandOwner {
 public:
  explicit DisplayCommands(DisplayCommandEnv env) : env_(std::move(env)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;

 private:
  DisplayCommandEnv env_;
};

}  // namespace tr::display
