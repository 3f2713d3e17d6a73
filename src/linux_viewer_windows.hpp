#pragma once
// Per-display viewer windows in the GTK shell. The display commands arrive
// on the bridge's thread; every window call here runs on the GTK main thread
// and is waited for, with a bound so a stopped main loop cannot hang a call.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "linux_shell.hpp"
#include "tr/display/viewer_window.hpp"

namespace tr::app {

class ShellViewerWindows final : public display::ViewerWindowShell {
 public:
  explicit ShellViewerWindows(Shell& shell, std::chrono::milliseconds wait = std::chrono::seconds(5))
      : shell_(&shell), wait_(wait) {}

  // On the GTK main thread, before the shell goes: later calls fail.
  void detach() { shell_ = nullptr; }

  base::Result<bool, std::string> window_exists(const std::string& label) override;
  base::Result<void, std::string> focus_window(const std::string& label) override;
  base::Result<std::vector<display::ShellMonitor>, std::string> monitors() override;
  base::Result<void, std::string> build_window(const display::ViewerWindowSpec& spec) override;

 private:
  Shell* shell_;  // read and cleared on the GTK main thread only
  std::chrono::milliseconds wait_;
  // The shell keeps views of a window's label, page and title: they live here.
  std::mutex specs_mutex_;
  std::map<std::string, display::ViewerWindowSpec> specs_;
};

}  // namespace tr::app
