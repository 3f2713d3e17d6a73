#include "linux_collab_windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "linux_main_thread.hpp"

namespace tr::app {
namespace {

using collab_host::CollabMonitor;
using collab_host::CollabWindowSpec;

int whole(double logical) { return static_cast<int>(std::lround(logical)); }

}  // namespace

void apply_collab_window_look(GtkWidget* window, WebKitWebView* view, const CollabWindowSpec& spec) {
  GtkWindow* gw = GTK_WINDOW(window);
  if (spec.transparent) {
    // A visual with alpha where the screen has one (a compositing screen);
    // the page's own background is then all that is drawn.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    if (view != nullptr) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
  }
  gtk_window_unmaximize(gw);
  gtk_window_unfullscreen(gw);
  gtk_window_set_decorated(gw, spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gw, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_resizable(gw, spec.resizable ? TRUE : FALSE);
  if (!spec.focused) {
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
  }
  if (spec.all_workspaces) gtk_window_stick(gw);
  const int w = whole(spec.width), h = whole(spec.height);
  gtk_window_set_default_size(gw, w, h);
  gtk_window_resize(gw, w, h);
  gtk_window_move(gw, whole(spec.x), whole(spec.y));
}

base::Result<std::optional<CollabMonitor>, std::string> ShellCollabWindows::primary_monitor() {
  using R = base::Result<std::optional<CollabMonitor>, std::string>;
  return on_main_thread<R>(
      []() -> R {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::optional<CollabMonitor>();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // No designated primary: the first monitor serves.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
          monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::optional<CollabMonitor>();
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // GDK gives logical pixels; the monitor is described in physical ones.
        const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
        return std::optional<CollabMonitor>(
            CollabMonitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                          static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)});
      },
      wait_);
}

base::Result<bool, std::string> ShellCollabWindows::window_exists(const std::string& label) {
  return on_main_thread<base::Result<bool, std::string>>(
      [this, label]() -> base::Result<bool, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        return shell_->window(label) != nullptr;
      },
      wait_);
}

base::Result<void, std::string> ShellCollabWindows::create_window(const CollabWindowSpec& spec) {
  const CollabWindowSpec* kept = nullptr;
  {
    std::lock_guard lock(specs_mutex_);
    kept = &(specs_[spec.label] = spec);
  }
  return on_main_thread<base::Result<void, std::string>>(
      [this, kept]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        WindowConfig config{kept->label, kept->url, kept->title, whole(kept->width), whole(kept->height), 0,
                            0,           false,     false};
        return shell_->open_window(
            config, [kept](GtkWidget* window, WebKitWebView* view) { apply_collab_window_look(window, view, *kept); });
      },
      wait_);
}

base::Result<void, std::string> ShellCollabWindows::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return on_main_thread<base::Result<void, std::string>>(
      [this, label, ignore]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        GtkWidget* window = shell_->window(label);
        if (window == nullptr) return base::Err{"no window labelled `" + label + "`"};
        if (ignore) {
          // An empty input shape: the window takes no pointer input at all.
          cairo_region_t* none = cairo_region_create();
          gtk_widget_input_shape_combine_region(window, none);
          cairo_region_destroy(none);
        } else {
          gtk_widget_input_shape_combine_region(window, nullptr);
        }
        return base::ok_result;
      },
      wait_);
}

base::Result<void, std::string> ShellCollabWindows::close_window(const std::string& label) {
  return on_main_thread<base::Result<void, std::string>>(
      [this, label]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        if (GtkWidget* window = shell_->window(label)) gtk_window_close(GTK_WINDOW(window));
        return base::ok_result;
      },
      wait_);
}

std::vector<std::string> ShellCollabWindows::window_labels() {
  using R = base::Result<std::vector<std::string>, std::string>;
  auto labels = on_main_thread<R>(
      [this]() -> R {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        return shell_->window_labels();
      },
      wait_);
  return labels ? std::move(*labels) : std::vector<std::string>{};
}

}  // namespace tr::app
