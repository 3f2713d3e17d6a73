#pragma once
// The shell's own services wired into the application: single instance, deep
// links, the tray, the crash hook and self-update with their commands. The
// portable parts are tr-shell's; this joins them to the bridge, the command
// layer and the GTK windows.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_binding.hpp"
#include "linux_shell.hpp"
#include "startup.hpp"
#include "tr/shell/shell_commands.hpp"
#include "tr/shell/single_instance.hpp"

namespace tr::app {

// What a later launch says when the running program answered with the
// address of its page (it runs without a window); nothing for an empty one.
void say_where_the_page_is(const std::string& address);

class ShellServices {
 public:
  ShellServices();
  ~ShellServices();

  // Single instance of `role`: nullopt when this process is the first of its
  // role and goes on; else the exit status (0 once the running program has
  // the arguments). A runtime folder that cannot be used is one line and no
  // single instance.
  std::optional<int> claim_instance(const std::vector<std::string>& args, shell::InstanceRole role);
  // A program without a window: later launches are told where its page is.
  void set_page_address(const std::string& address);
  // The program is closing: a launch from now on waits for this process to
  // be gone and then starts itself, instead of handing itself over.
  void begin_closing();

  // The crash, update and tray commands and the tray's check mark; before
  // the binding makes its dispatcher.
  void attach(CommandBinding& commands, std::string_view updater_config_json);
  // The windows the tray and the links move (null when headless).
  void set_shell(Shell* shell);
  // Deep links, tray, crash hook and update self-test steps of start-up.
  void fill_seams(SetupSeams& seams, bool gui);

 private:
  void on_second_instance(shell::InstanceMessage message);

  std::vector<std::string> launch_args_;
  std::unique_ptr<shell::InstanceServer> instance_;
  std::shared_ptr<shell::TrayHandle> tray_ = std::make_shared<shell::TrayHandle>();
  shell::UpdaterSettings updater_;
  std::mutex mutex_;  // guards the three below against the "tr-instance" thread
  std::shared_ptr<ipc::DeepLinkQueue> queue_;
  std::shared_ptr<ipc::EventSink> events_;
  std::shared_ptr<shell::ShellWindows> windows_;
  bool ready_ = false;
  std::vector<shell::InstanceMessage> early_;
  Shell* shell_ = nullptr;
};

}  // namespace tr::app
