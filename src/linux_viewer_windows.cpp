/*
 * Finds, presents and opens viewer windows by label and lists the monitors. Each method packs its
 * work into a lambda and hands it to on_main_thread with wait_ as the bound, so errors from the
 * shell and from GDK come back as the method's own result. Once detach() has cleared shell_, the
 * three methods that need the shell answer kShellClosedText, while monitors() asks GDK alone and
 * does not depend on it. build_window also stores the spec in specs_ first, because the opened
 * window goes on using its strings.
 */
#include "linux_viewer_windows.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "linux_main_thread.hpp"

namespace tr::app {

base::Result<bool, std::string> ShellViewerWindows::window_exists(const std::string& label) {
  return on_main_thread<base::Result<bool, std::string>>(
      [this, label]() -> base::Result<bool, std::string> {
        // Tested inside the lambda because detach() clears the pointer on this same thread; a test
        // on the calling thread could pass just before the clearing. A closed shell is an error,
        // not false, so the caller can tell it from a missing window.
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        return shell_->window(label) != nullptr;
      },
      wait_);
}

base::Result<void, std::string> ShellViewerWindows::focus_window(const std::string& label) {
  return on_main_thread<base::Result<void, std::string>>(
      [this, label]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        GtkWidget* window = shell_->window(label);
        if (window == nullptr) return base::Err{"no window labelled `" + label + "`"};
        gtk_window_present(GTK_WINDOW(window));
        return base::ok_result;
      },
      wait_);
}

base::Result<std::vector<display::ShellMonitor>, std::string> ShellViewerWindows::monitors() {
  using R = base::Result<std::vector<display::ShellMonitor>, std::string>;
  return on_main_thread<R>(
      []() -> R {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return base::Err{std::string("no display")};
        std::vector<display::ShellMonitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
          GdkMonitor* monitor = gdk_display_get_monitor(display, i);
          GdkRectangle area;
          gdk_monitor_get_geometry(monitor, &area);
          // GDK gives logical pixels; the monitor list is in physical ones.
          const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
          // With scale 2, a monitor at logical x 1920 is listed at 3840. A scale of 1 leaves the
          // position as GDK gave it.
          out.push_back(display::ShellMonitor{area.x * scale, area.y * scale, static_cast<double>(scale)});
        }
        return out;
      },
      wait_);
}

base::Result<void, std::string> ShellViewerWindows::build_window(const display::ViewerWindowSpec& spec) {
  const display::ViewerWindowSpec* kept = nullptr;
  {
    std::lock_guard lock(specs_mutex_);
    // The pointer outlives the lock: std::map does not move its entries when other labels are
    // added, so the views the shell takes from this spec keep their address.
    kept = &(specs_[spec.label] = spec);
  }
  return on_main_thread<base::Result<void, std::string>>(
      [this, kept]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        WindowConfig config{kept->label,
                            kept->url,
                            kept->title,
                            static_cast<int>(kept->width),
                            static_cast<int>(kept->height),
                            static_cast<int>(kept->min_width),
                            static_cast<int>(kept->min_height),
                            false,
                            false};
        auto opened = shell_->open_window(config);
        if (!opened) return opened;
        // Without a position the window stays where it was opened. open_window returns only
        // success or failure, so the widget is looked up by its label.
        if (kept->position) {
          if (GtkWidget* window = shell_->window(kept->label)) {
            gtk_window_move(GTK_WINDOW(window), static_cast<int>(kept->position->first),
                            static_cast<int>(kept->position->second));
          }
        }
        return base::ok_result;
      },
      wait_);
}

}  // namespace tr::app
