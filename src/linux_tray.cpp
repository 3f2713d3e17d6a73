#include "linux_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tr::app {
namespace {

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
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  base::Result<void, std::string> build(std::span<const shell::TrayEntry> entries, bool incoming_checked,
                                        std::function<void(std::string_view id)> on_click) override {
    base::Result<void, std::string> result = base::ok_result;
    run_on_main([&] {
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
      indicator_ = app_indicator_new(std::string(shell::kTrayIconId).c_str(), "tovak-remote",
                                     APP_INDICATOR_CATEGORY_COMMUNICATIONS);
      if (indicator_ == nullptr) {
        result = base::Err{std::string("the tray icon could not be created")};
        return;
      }
      app_indicator_set_title(indicator_, std::string(shell::kTrayTooltip).c_str());
      app_indicator_set_menu(indicator_, GTK_MENU(menu));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    });
    return result;
  }

  base::Result<void, std::string> set_label(std::string_view id, std::string_view text) override {
    base::Result<void, std::string> result = base::ok_result;
    run_on_main([&] {
      auto it = items_.find(std::string(id));
      if (it == items_.end()) {
        result = base::Err{"no tray menu item `" + std::string(id) + "`"};
        return;
      }
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), std::string(text).c_str());
    });
    return result;
  }

  base::Result<void, std::string> set_checked(std::string_view id, bool checked) override {
    base::Result<void, std::string> result = base::ok_result;
    run_on_main([&] {
      auto it = items_.find(std::string(id));
      if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) {
        result = base::Err{"no tray check item `" + std::string(id) + "`"};
        return;
      }
      quiet_ = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
      quiet_ = false;
    });
    return result;
  }

  bool set_tooltip(std::string_view text) override {
    bool done = false;
    run_on_main([&] {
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

void run_on_main(const std::function<void()>& fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  // No loop runs yet (start-up, on the main thread).
  if (g_main_context_acquire(main)) {
    fn();
    g_main_context_release(main);
    return;
  }
  struct Job {
    const std::function<void()>* fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } job{&fn, {}, {}, false};
  g_main_context_invoke(
      main,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        (*j->fn)();
        std::lock_guard lock(j->mutex);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mutex);
  job.cv.wait(lock, [&] { return job.done; });
}

std::shared_ptr<shell::TrayBackend> linux_tray_backend() { return std::make_shared<AppIndicatorTray>(); }
std::shared_ptr<shell::TrayBackend> headless_tray_backend() { return std::make_shared<HeadlessTray>(); }

void GtkShellWindows::show_main_window() {
  if (shell_ == nullptr) return;
  run_on_main([this] { present(shell_->window(kMainWindowLabel)); });
}

void GtkShellWindows::raise_any_window() {
  if (shell_ == nullptr) return;
  run_on_main([this] {
    GtkWidget* w = shell_->window(kMainWindowLabel);
    if (w == nullptr) w = shell_->any_window();
    present(w);
  });
}

void GtkShellWindows::quit() {
  if (shell_ == nullptr) std::exit(0);
  run_on_main([this] { shell_->quit(); });
}

}  // namespace tr::app
