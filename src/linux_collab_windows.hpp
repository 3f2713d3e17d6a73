#pragma once
// The host's collaboration windows in the GTK shell. The overlay is a
// transparent, undecorated, always-on-top window on every workspace that
// never takes focus; its input shape is made empty, so the X server hands
// every pointer event at its place to the window below. The chat bubble
// takes the pointer where its page draws its card, the keyboard once clicked
// into, and moves by its card's head. Both are cut to what their page draws,
// whether a compositing manager blends them or not, so one that starts or
// stops never shows their clear pixels (black, unblended). Calls
// come from the bridge's thread or the self-test; the window work runs on
// the GTK main thread and is waited for with a bound.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "linux_shell.hpp"
#include "tr/collab_host/surfaces.hpp"

namespace tr::app {

class ShellCollabWindows final : public collab_host::CollabWindowShell {
 public:
  explicit ShellCollabWindows(Shell& shell, std::chrono::milliseconds wait = std::chrono::seconds(5))
      : shell_(&shell), wait_(wait) {}

  // On the GTK main thread, before the shell goes: later calls fail.
  void detach() { shell_ = nullptr; }

  base::Result<std::optional<collab_host::CollabMonitor>, std::string> primary_monitor() override;
  base::Result<bool, std::string> window_exists(const std::string& label) override;
  base::Result<void, std::string> create_window(const collab_host::CollabWindowSpec& spec) override;
  base::Result<void, std::string> set_ignore_cursor_events(const std::string& label, bool ignore) override;
  base::Result<void, std::string> close_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;

 private:
  Shell* shell_;  // read and cleared on the GTK main thread only
  std::chrono::milliseconds wait_;
  // The shell keeps views of a window's label, page and title: they live here.
  std::mutex specs_mutex_;
  std::map<std::string, collab_host::CollabWindowSpec> specs_;
};

// The window's looks (transparent, undecorated, above, sticky, never focused), set on a window not yet shown.
void apply_collab_window_look(GtkWidget* window, WebKitWebView* view, const collab_host::CollabWindowSpec& spec);

}  // namespace tr::app
