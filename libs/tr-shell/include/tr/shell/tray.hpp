#pragma once
// The tray icon and its menu. The menu does almost nothing itself: its items
// become "shell://…" events for the front end, and its ID and code lines show
// only what the front end last wrote through `shell_tray_update`. The icon and
// menu widgets are the platform's (`TrayBackend`); everything else here runs
// without a status-notifier host.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tr/base/result.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/host_state.hpp"

namespace tr::shell {

enum class TrayEntryKind { Item, Check, Separator };

struct TrayEntry {
  TrayEntryKind kind;
  std::string_view id;           // empty for separators
  std::string_view label;        // at start
  std::string_view accelerator;  // empty: none
  bool enabled;
};

// "·" is U+00B7, "…" is U+2026; "ID" and "Code" are followed by two blanks.
inline constexpr std::string_view kTrayIdPlaceholder = "ID  \u00B7\u00B7\u00B7 \u00B7\u00B7\u00B7 \u00B7\u00B7\u00B7";
inline constexpr std::string_view kTrayCodePlaceholder = "Code  \u00B7\u00B7\u00B7-\u00B7\u00B7\u00B7";
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayTooltip = "Tovak Remote";
inline constexpr std::string_view kTrayNotAvailableText = "tray not available";

// The eleven entries, top to bottom.
std::span<const TrayEntry> tray_menu();

// "ID  {}", "Code  {}" and "Tovak Remote · {}".
std::string tray_id_label(std::string_view device_id);
std::string tray_code_label(std::string_view code);
std::string tray_tooltip_for(std::string_view device_id);

// The status-notifier icon "main" and its menu. Every call runs on the
// shell's main thread.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Creates the menu from `entries` (the check item marked `incoming_checked`)
  // and the icon with the tooltip "Tovak Remote"; menu clicks go to `on_click`
  // with the item's id.
  virtual base::Result<void, std::string> build(std::span<const TrayEntry> entries, bool incoming_checked,
                                                std::function<void(std::string_view id)> on_click) = 0;
  virtual base::Result<void, std::string> set_label(std::string_view id, std::string_view text) = 0;
  virtual base::Result<void, std::string> set_checked(std::string_view id, bool checked) = 0;
  // False when the icon does not exist; the tooltip is then not set.
  virtual bool set_tooltip(std::string_view text) = 0;
  // Whether a tray (a status-notifier host or a system tray) shows the icon
  // now: only then can the person bring a hidden window back.
  virtual bool icon_shown() { return false; }
};

// The program's windows as the tray and the deep links move them.
class ShellWindows {
 public:
  virtual ~ShellWindows() = default;
  // Un-minimises, shows and focuses the window "main" (nothing when absent).
  virtual void show_main_window() = 0;
  // Brings "main", else any open window, forward (a second launch).
  virtual void raise_any_window() = 0;
  // Ends the application with exit code 0 (its orderly exit; at once when the
  // loop cannot take the request).
  virtual void quit() = 0;
};

// `TrayState`: the menu's changeable lines and what they show.
class Tray final : public ipc::TrayState {
 public:
  // `build_tray`: builds the menu and the icon through `backend`; the
  // backend's first error is the result.
  static base::Result<std::shared_ptr<Tray>, std::string> build(std::shared_ptr<TrayBackend> backend,
                                                                std::shared_ptr<ipc::IncomingSwitch> incoming,
                                                                std::shared_ptr<ipc::EventSink> events,
                                                                std::shared_ptr<ShellWindows> windows);

  // `on_tray_menu`: the action of a clicked item; unknown ids do nothing.
  void on_tray_menu(std::string_view id);
  // `shell_tray_update`: writes the two lines and the tooltip when either
  // value changed; null or the menu's error text.
  base::Result<void, std::string> update(std::string_view device_id, std::string_view code);
  // The check mark of "incoming" (`shell_set_incoming_allowed`).
  base::Result<void, std::string> set_incoming_checked(bool checked) override;

  std::pair<std::string, std::string> shown() const;
  // A tray shows the icon (and its menu) now.
  bool icon_shown() { return backend_->icon_shown(); }

  Tray(std::shared_ptr<TrayBackend> backend, std::shared_ptr<ipc::IncomingSwitch> incoming,
       std::shared_ptr<ipc::EventSink> events, std::shared_ptr<ShellWindows> windows);

 private:
  std::shared_ptr<TrayBackend> backend_;
  std::shared_ptr<ipc::IncomingSwitch> incoming_;
  std::shared_ptr<ipc::EventSink> events_;
  std::shared_ptr<ShellWindows> windows_;
  mutable std::mutex shown_mutex_;
  std::pair<std::string, std::string> shown_;  // (device ID, code) last written
};

}  // namespace tr::shell
