#include "linux_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tr/base/file.hpp"
#include "tr/base/log.hpp"
#include "xdg_paths.hpp"

// Xlib's macros (None, Status, Bool) clash with the headers above: they come
// last, and this file is compiled on its own.
#include <gdk/gdkx.h>

namespace tr::app {
namespace {

// Static initialisation runs on the process's first thread, which runs GTK.
const std::thread::id kMainThread = std::this_thread::get_id();
constexpr auto kMainLoopWait = std::chrono::seconds(5);
constexpr std::string_view kNoLoopText = "the desktop shell is not running";

// A system tray (XEmbed) on the display's screen: where no status-notifier
// host takes the icon, appindicator shows it there.
bool system_tray_on_screen() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

// The program's icon (the page's own mark), drawn at any size.
constexpr std::string_view kIconSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><defs><linearGradient id="g" x1="0" )svg"
    R"svg(y1="0" x2="1" y2="1"><stop offset="0" stop-color="#2f6bff"/><stop offset="1" stop-color="#8a5bff"/>)svg"
    R"svg(</linearGradient></defs><rect width="32" height="32" rx="9" fill="url(#g)"/><rect x="7" y="7" )svg"
    R"svg(width="18" height="18" rx="5" fill="none" stroke="#fff" stroke-opacity=".55" stroke-width="3"/></svg>)svg";
// Sizes drawn for the hosts and themes that read no SVG.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

// An icon theme folder of the program's own holding its icon by name, in
// the runtime folder (the data folder without one): no system folder has
// it, and the tray's host looks the name up there. Nullopt when it cannot
// be written (the icon then is the theme's missing-image one).
std::optional<std::filesystem::path> install_icon_theme() {
  auto base = app_folder(FolderKind::Runtime);
  if (!base) base = app_folder(FolderKind::Data);
  if (!base) return std::nullopt;
  const std::filesystem::path root = *base / "icons";
  const std::string file = std::string(kTrayIconName);
  const std::filesystem::path svg = root / "hicolor" / "scalable" / "apps" / (file + ".svg");
  std::error_code ec;
  std::filesystem::create_directories(svg.parent_path(), ec);
  if (auto written = base::write_file_atomic(svg, kIconSvg); !written) {
    base::diag("the tray icon could not be written: " + written.error().message());
    return std::nullopt;
  }
  for (int size : kIconSizes) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path png = root / "hicolor" / dir / "apps" / (file + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(svg.c_str(), size, size, nullptr);
    if (pixbuf == nullptr) continue;  // no SVG loader: the scalable icon alone
    std::filesystem::create_directories(png.parent_path(), ec);
    gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  return root;
}

void present(GtkWidget* w) {
  if (w == nullptr) return;
  GtkWindow* gw = GTK_WINDOW(w);
  gtk_window_deiconify(gw);
  gtk_widget_show(w);
  gtk_window_present(gw);
}

class AppIndicatorTray final : public shell::TrayBackend {
 public:
  ~AppIndicatorTray() override {
    // The indicator and its menu may outlive this (a D-Bus call of theirs
    // still holds them): none of their signals may reach it any more.
    for (auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
  }

  base::Result<void, std::string> build(std::span<const shell::TrayEntry> entries, bool incoming_checked,
                                        std::function<void(std::string_view id)> on_click) override {
    base::Result<void, std::string> result = base::ok_result;
    if (!run_on_main([&] {
          on_click_ = std::move(on_click);
          GtkWidget* menu = gtk_menu_new();
          for (const auto& e : entries) {
            GtkWidget* item = nullptr;
            if (e.kind == shell::TrayEntryKind::Separator) {
              item = gtk_separator_menu_item_new();
            } else if (e.kind == shell::TrayEntryKind::Check) {
              item = gtk_check_menu_item_new_with_label(std::string(e.label).c_str());
              gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), incoming_checked);
            } else {
              item = gtk_menu_item_new_with_label(std::string(e.label).c_str());
            }
            gtk_widget_set_sensitive(item, e.enabled);
            if (!e.id.empty()) {
              items_[std::string(e.id)] = item;
              g_object_set_data_full(G_OBJECT(item), "tr-id", g_strdup(std::string(e.id).c_str()), g_free);
              g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                 auto* tray = static_cast<AppIndicatorTray*>(self);
                                 // Setting the mark from code also activates: only a user's click counts.
                                 if (tray->quiet_) return;
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tr-id"));
                                 if (id != nullptr && tray->on_click_) tray->on_click_(id);
                               }),
                               this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
          }
          gtk_widget_show_all(menu);
          const auto theme = install_icon_theme();
          if (theme) {
            // The fallback icon and the windows find it by name too.
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme->c_str());
            gtk_window_set_default_icon_name(std::string(kTrayIconName).c_str());
          }
          indicator_ =
              app_indicator_new_with_path(std::string(shell::kTrayIconId).c_str(), std::string(kTrayIconName).c_str(),
                                          APP_INDICATOR_CATEGORY_COMMUNICATIONS, theme ? theme->c_str() : nullptr);
          if (indicator_ == nullptr) {
            result = base::Err{std::string("the tray icon could not be created")};
            return;
          }
          // Said when a status-notifier host takes the icon or lets it go.
          g_signal_connect(indicator_, "connection-changed",
                           G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                             static_cast<AppIndicatorTray*>(self)->connected_ = connected != FALSE;
                           }),
                           this);
          app_indicator_set_title(indicator_, std::string(shell::kTrayTooltip).c_str());
          app_indicator_set_menu(indicator_, GTK_MENU(menu));
          app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        }))
      return base::Err{std::string(kNoLoopText)};
    return result;
  }

  base::Result<void, std::string> set_label(std::string_view id, std::string_view text) override {
    base::Result<void, std::string> result = base::ok_result;
    if (!run_on_main([&] {
          auto it = items_.find(std::string(id));
          if (it == items_.end()) {
            result = base::Err{"no tray menu item `" + std::string(id) + "`"};
            return;
          }
          gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(text).c_str());
        }))
      return base::Err{std::string(kNoLoopText)};
    return result;
  }

  base::Result<void, std::string> set_checked(std::string_view id, bool checked) override {
    base::Result<void, std::string> result = base::ok_result;
    if (!run_on_main([&] {
          auto it = items_.find(std::string(id));
          if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) {
            result = base::Err{"no tray check item `" + std::string(id) + "`"};
            return;
          }
          quiet_ = true;
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
          quiet_ = false;
        }))
      return base::Err{std::string(kNoLoopText)};
    return result;
  }

  bool icon_shown() override {
    bool shown = false;
    (void)run_on_main([&] { shown = indicator_ != nullptr && (connected_ || system_tray_on_screen()); });
    return shown;
  }

  bool set_tooltip(std::string_view text) override {
    bool done = false;
    (void)run_on_main([&] {
      if (indicator_ == nullptr) return;
      app_indicator_set_title(indicator_, std::string(text).c_str());
      done = true;
    });
    return done;
  }

 private:
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::function<void(std::string_view)> on_click_;
  bool quiet_ = false;
  bool connected_ = false;  // registered with a status-notifier host
};

class HeadlessTray final : public shell::TrayBackend {
 public:
  base::Result<void, std::string> build(std::span<const shell::TrayEntry>, bool,
                                        std::function<void(std::string_view)>) override {
    return base::ok_result;
  }
  base::Result<void, std::string> set_label(std::string_view, std::string_view) override { return base::ok_result; }
  base::Result<void, std::string> set_checked(std::string_view, bool) override { return base::ok_result; }
  bool set_tooltip(std::string_view) override { return false; }
};

}  // namespace

bool run_on_main(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == kMainThread) {
    fn();
    return true;
  }
  // Another thread (a command, a later launch) waits for the main loop, also
  // while start-up still runs on the main thread; a loop that has ended
  // gives up after the bound, and the job then never runs.
  struct Job {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
  };
  auto job = std::make_shared<Job>();
  job->fn = fn;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto& j = **static_cast<std::shared_ptr<Job>*>(p);
        std::lock_guard lock(j.mutex);
        if (!j.cancelled) {
          j.fn();
          j.done = true;
          j.cv.notify_all();
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job), +[](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
  std::unique_lock lock(job->mutex);
  if (!job->cv.wait_for(lock, kMainLoopWait, [&] { return job->done; })) job->cancelled = true;
  return job->done;
}

std::shared_ptr<shell::TrayBackend> linux_tray_backend() { return std::make_shared<AppIndicatorTray>(); }
std::shared_ptr<shell::TrayBackend> headless_tray_backend() { return std::make_shared<HeadlessTray>(); }

void GtkShellWindows::show_main_window() {
  if (shell_ == nullptr) return;
  (void)run_on_main([this] { present(shell_->window(kMainWindowLabel)); });
}

void GtkShellWindows::raise_any_window() {
  if (shell_ == nullptr) return;
  (void)run_on_main([this] {
    GtkWidget* w = shell_->window(kMainWindowLabel);
    if (w == nullptr) w = shell_->any_window();
    present(w);
  });
}

// Quit asks first while a session is live, as Ctrl+Q does. Without a window
// to ask over, it is a stop request: the main loop's handler ends the program
// the orderly way (hosting stopped first), as Ctrl+C does.
void GtkShellWindows::quit() {
  if (shell_ == nullptr || !run_on_main([this] { shell_->request_quit(); })) ::raise(SIGTERM);
}

}  // namespace tr::app
