#pragma once
// Joins the bridge to the command layer: page calls reach the dispatcher,
// engine events and channel messages reach the windows through the bridge.
// The event sink exists before the engine (the engine reports through it);
// the dispatcher is made once start-up has the engine.

#include <memory>

#include "bridge.hpp"
#include "startup.hpp"
#include "tr/display/viewer_window.hpp"
#include "tr/host_service/credential_store.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/ipc/ui_events.hpp"

namespace tr::app {

class CommandBinding {
 public:
  CommandBinding(Bridge& bridge, std::shared_ptr<host_service::CredentialStore> credentials);

  // The engine's events as the windows receive them.
  std::shared_ptr<session::EngineEvents> engine_events() const { return ui_events_; }
  // Makes the dispatcher for the started engine (or its fallback) and hands
  // the bridge its calls. On the bridge's context thread.
  void bind(const EngineBootstrap& engine);
  // The shell's viewer windows for display_open_window; set before bind.
  void set_viewer_windows(std::shared_ptr<display::ViewerWindowShell> windows) { viewer_windows_ = std::move(windows); }
  ipc::Dispatcher* dispatcher() const { return dispatcher_.get(); }

 private:
  Bridge& bridge_;
  std::shared_ptr<host_service::CredentialStore> credentials_;
  std::shared_ptr<ipc::EventSink> sink_;
  std::shared_ptr<session::EngineEvents> ui_events_;
  std::shared_ptr<display::ViewerWindowShell> viewer_windows_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace tr::app
