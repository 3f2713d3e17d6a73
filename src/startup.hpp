#pragma once
// Start-up of the application: the start-up hook `app_setup`, which builds in
// a fixed order everything that lives for the whole process, and the engine
// bootstrap inside it. Steps owned by components that plug in later are
// seams (`SetupSeams`); an unset seam is skipped.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/engine/engine.hpp"
#include "tr/session/events.hpp"
#include "tr/rdv_client/client.hpp"

namespace tr::app {

// What the bootstrap leaves for the command layer: the engine registered as
// `EngineApi` (the engine itself, or the fallback engine whose every call
// fails) and the engine that `VideoState` holds (none with the fallback).
struct EngineBootstrap {
  std::shared_ptr<engine::EngineApi> engine_api;
  std::shared_ptr<engine::Engine> video_engine;
  // Why the engine did not start (the fallback is in use).
  std::optional<std::string> failure;
  // Why remote connections are not available (rendezvous off or unreachable).
  std::optional<std::string> remote_unavailable;
};

// Store (load or create, expired code replaced, saved), device key, the
// rendezvous worker (its health check and registration as "linux" run on its
// own thread, so nothing here waits on the network), then the engine; the
// fallback engine when the store cannot be read or saved. Never fails: each
// failure is one line on standard error.
EngineBootstrap bootstrap_engine(const std::filesystem::path& data_dir, std::shared_ptr<session::EngineEvents> events,
                                 bool screen_source, rdv_client::RdvClientOptions rdv_options = {});

// `TR_SOURCE` is exactly "screen".
bool screen_source_from_env();

// The main window's address with its query replaced by "screen=" and the
// value, encoded as the URL standard encodes a query.
std::string with_screen_query(std::string_view url, std::string_view screen);

// What the start-up hook needs of the shell.
class ShellAccess {
 public:
  virtual ~ShellAccess() = default;
  // The main window's current address; nullopt when there is no main window
  // (headless).
  virtual std::optional<std::string> main_window_url() = 0;
  virtual base::Result<void, std::string> navigate_main_window(const std::string& url) = 0;
};

// The steps other components bring. Each may be left empty.
struct SetupSeams {
  // States 1 and 2 (`EngineApi`, `VideoState`).
  std::function<void(const EngineBootstrap&)> register_engine;
  // States 3 to 10, in their order.
  std::function<void()> register_shared_states;
  std::function<void()> start_deep_links;
  // The tray; its error ends start-up.
  std::function<base::Result<void, std::string>()> build_tray;
  std::function<void()> install_crash_hook;
  std::function<void()> start_update_selftest;
  // Opens the collaboration surfaces for the value; the error is printed.
  std::function<base::Result<void, std::string>(const std::string& value)> collab_selftest;
  std::function<void(const std::filesystem::path& data_dir)> open_recording_storage;
  std::function<void(const std::filesystem::path& data_dir)> setup_file_service;
};

struct SetupOptions {
  std::filesystem::path data_dir;  // empty: the XDG data folder
  std::shared_ptr<session::EngineEvents> events;
  rdv_client::RdvClientOptions rdv_options;
};

struct AppSetup {
  std::filesystem::path data_dir;
  EngineBootstrap engine;
  // The steps taken, by name, in order (what start-up did, for the log and tests).
  std::vector<std::string> steps;
};

// The start-up hook. Fails only when the data folder cannot be made, the
// main window cannot be moved to `TR_OPEN`'s screen, or the tray fails.
base::Result<AppSetup, std::string> app_setup(ShellAccess& shell, SetupOptions options, const SetupSeams& seams);

}  // namespace tr::app
