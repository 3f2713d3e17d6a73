/*
 * Builds the tray menu from one constant table and turns clicks on its entries into window calls,
 * emitted events and changes of the incoming-connections switch. Tray::build hands the backend the
 * table and a callback, and clicks come back through it to on_tray_menu by entry id. In the other
 * direction, update pushes the device id and code into the labels and tooltip, with a mutex
 * guarding the pair last shown. Ids are matched as plain strings, so the table, the click handler
 * and the label calls must agree.
 */
#include "tr/shell/tray.hpp"

#include <array>

namespace tr::shell {
namespace {

using K = TrayEntryKind;

constexpr std::array<TrayEntry, 11> kMenu = {{
    {K::Item, "id", kTrayIdPlaceholder, "", false},
    {K::Item, "code", kTrayCodePlaceholder, "", false},
    {K::Item, "copy", "Copy ID and code", "", true},
    {K::Separator, "", "", "", true},
    {K::Item, "quick", "Quick connect\u2026", "CmdOrCtrl+N", true},
    {K::Item, "palette", "Command palette\u2026", "CmdOrCtrl+K", true},
    {K::Separator, "", "", "", true},
    {K::Check, "incoming", "Allow incoming connections", "", true},
    {K::Separator, "", "", "", true},
    {K::Item, "show", "Show Tovak Remote", "", true},
    {K::Item, "quit", "Quit Tovak Remote", "CmdOrCtrl+Q", true},
}};

}  // namespace

std::span<const TrayEntry> tray_menu() { return kMenu; }

std::string tray_id_label(std::string_view device_id) { return "ID  " + std::string(device_id); }
std::string tray_code_label(std::string_view code) { return "Code  " + std::string(code); }
std::string tray_tooltip_for(std::string_view device_id) {
  return std::string(kTrayTooltip) + " \u00B7 " + std::string(device_id);
}

Tray::Tray(std::shared_ptr<TrayBackend> backend, std::shared_ptr<ipc::IncomingSwitch> incoming,
           std::shared_ptr<ipc::EventSink> events, std::shared_ptr<ShellWindows> windows)
    : backend_(std::move(backend)),
      incoming_(std::move(incoming)),
      events_(std::move(events)),
      windows_(std::move(windows)) {}

// The backend and the switch must not be null, since both are used here at once; events and
// windows may be null and are tested before use. If the backend cannot build the menu, its error
// is returned and the new tray is dropped.
base::Result<std::shared_ptr<Tray>, std::string> Tray::build(std::shared_ptr<TrayBackend> backend,
                                                             std::shared_ptr<ipc::IncomingSwitch> incoming,
                                                             std::shared_ptr<ipc::EventSink> events,
                                                             std::shared_ptr<ShellWindows> windows) {
  auto tray = std::make_shared<Tray>(backend, incoming, std::move(events), std::move(windows));
  // The menu holds the tray weakly: the tray owns the backend, not the reverse.
  std::weak_ptr<Tray> weak = tray;
  auto built = backend->build(kMenu, incoming->allowed(), [weak](std::string_view id) {
    if (auto t = weak.lock()) t->on_tray_menu(id);
  });
  if (!built) return base::Err{std::move(built.error())};
  return tray;
}

// An id without a branch, such as "id" or "code", does nothing.
void Tray::on_tray_menu(std::string_view id) {
  auto emit = [this](std::string_view event, std::string_view payload) {
    if (events_) (void)events_->emit(event, payload);
  };
  if (id == "copy") {
    emit("shell://copy-identity", "null");
  } else if (id == "show") {
    if (windows_) windows_->show_main_window();
  } else if (id == "quit") {
    if (windows_) windows_->quit();
  } else if (id == "quick") {
    // The window is shown before the event goes out, so the main window has been asked to appear
    // by the time a listener reacts.
    if (windows_) windows_->show_main_window();
    emit("shell://quick-connect", "null");
  } else if (id == "palette") {
    if (windows_) windows_->show_main_window();
    emit("shell://palette", "null");
  } else if (id == "incoming") {
    // A plain load and store: a concurrent set from the command wins or loses
    // as a whole, and each writer sets the check mark to what it stored.
    const bool now = !incoming_->allowed();
    incoming_->set(now);
    (void)backend_->set_checked("incoming", now);
    emit("shell://incoming", now ? "true" : "false");
  }
}

base::Result<void, std::string> Tray::update(std::string_view device_id, std::string_view code) {
  std::lock_guard lock(shown_mutex_);
  // The pair is recorded only after both labels were set. If the second label fails, the next call
  // with the same values therefore tries again instead of returning here. A failed tooltip does
  // not count as a failure.
  if (shown_.first == device_id && shown_.second == code) return base::ok_result;
  if (auto r = backend_->set_label("id", tray_id_label(device_id)); !r) return r;
  if (auto r = backend_->set_label("code", tray_code_label(code)); !r) return r;
  (void)backend_->set_tooltip(tray_tooltip_for(device_id));
  shown_ = {std::string(device_id), std::string(code)};
  return base::ok_result;
}

base::Result<void, std::string> Tray::set_incoming_checked(bool checked) {
  return backend_->set_checked("incoming", checked);
}

std::pair<std::string, std::string> Tray::shown() const {
  std::lock_guard lock(shown_mutex_);
  return shown_;
}

}  // namespace tr::shell
