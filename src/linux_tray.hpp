#pragma once
// The tray on a StatusNotifier host (libayatana-appindicator) and the shell's
// windows as the tray, the deep links and a second launch move them. Calls
// from other threads (the commands) run on the GTK main thread and wait for
// it. The StatusNotifier protocol as appindicator speaks it carries no
// tooltip and no menu accelerators: the tooltip text is kept as the icon's
// title, the accelerators are not shown. Where no host runs, the icon does
// not show; the menu model and its commands work the same.

#include <functional>
#include <memory>
#include <string_view>

#include "linux_shell.hpp"
#include "tr/shell/tray.hpp"

namespace tr::app {

// The name the tray's icon (and the windows') is looked up by: the tray
// installs it in an icon folder of the program's own and adds that folder
// to the icon theme's search path.
inline constexpr std::string_view kTrayIconName = "tovak-remote";

// Runs `fn` on the GTK main thread (the process's first) and waits for it;
// false when the main loop did not take it within a few seconds (it then
// never runs).
bool run_on_main(const std::function<void()>& fn);

std::shared_ptr<shell::TrayBackend> linux_tray_backend();

// The tray without any icon (no display): remembers what it was told.
std::shared_ptr<shell::TrayBackend> headless_tray_backend();

class GtkShellWindows final : public shell::ShellWindows {
 public:
  explicit GtkShellWindows(Shell* shell) : shell_(shell) {}
  void show_main_window() override;
  void raise_any_window() override;
  void quit() override;

 private:
  Shell* shell_;  // null when headless: window operations do nothing
};

}  // namespace tr::app
