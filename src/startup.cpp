#include "startup.hpp"

#include <cstdlib>

#include "tr/base/log.hpp"
#include "tr/base/utf8.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/engine/remote.hpp"
#include "tr/engine/store.hpp"
#include "xdg_paths.hpp"

namespace tr::app {
namespace fs = std::filesystem;
namespace {

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (base::utf8_lossy(s) != s) return std::nullopt;
  return s;
}

}  // namespace

bool screen_source_from_env() {
  auto v = unicode_env("TR_SOURCE");
  return v && *v == "screen";
}

std::string with_screen_query(std::string_view url, std::string_view screen) {
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string out(url);
  out += "?screen=";
  // The query percent-encode set of a special scheme: C0 controls, space,
  // '"', '#', '<', '>', '\'' and every byte above 0x7E.
  for (unsigned char c : screen) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += fragment;
  return out;
}

EngineBootstrap bootstrap_engine(const fs::path& data_dir, std::shared_ptr<session::EngineEvents> events,
                                 bool screen_source, rdv_client::RdvClientOptions rdv_options) {
  EngineBootstrap out;
  auto fallback = [&](std::string text) {
    base::diag("engine failed to start, UI calls will error: " + text);
    out.failure = std::move(text);
    out.engine_api = std::make_shared<engine::UnavailableEngine>();
    out.video_engine = nullptr;
    return out;
  };
  // Store: read or made new, expired code replaced, saved on every start; a
  // corrupt file is reported and left as it is. One that cannot be saved now
  // still serves: each later change saves it again.
  auto opened = engine::open_store(data_dir);
  if (!opened) return fallback(opened.error().text);
  if (opened->unsaved)
    base::diag("the engine runs on the store it read; saving it failed and is tried again at the next change: " +
               opened->unsaved->text);
  auto* store = &opened->store;

  // Device key, then the health check and the registration on the worker's
  // own thread: the page comes first, whatever the service does (a refusal
  // that comes later leaves the engine without hosting). Skipped with TR_RDV off.
  std::shared_ptr<engine::HostingState> hosting;
  auto worker = engine::start_rdv_worker(data_dir, store->data.device_name, std::move(rdv_options),
                                         engine::FirstAnswer::Background);
  if (worker) {
    hosting = engine::make_hosting_state(*worker, events);
  } else {
    out.remote_unavailable = worker.error();
  }
  auto eng =
      std::make_shared<engine::Engine>(out.remote_unavailable, events, std::move(*store), hosting, screen_source);
  out.engine_api = eng;
  out.video_engine = std::move(eng);
  return out;
}

base::Result<AppSetup, std::string> app_setup(ShellAccess& shell, SetupOptions options, const SetupSeams& seams) {
  AppSetup setup;
  // 1. The data folder.
  if (options.data_dir.empty()) {
    auto data = app_folder(FolderKind::Data);
    if (!data) return base::Err{data.error()};
    setup.data_dir = *data;
  } else {
    if (auto made = make_private_folder(options.data_dir); !made) return base::Err{made.error()};
    setup.data_dir = options.data_dir;
  }
  setup.steps.push_back("data folder");
  // 2. The event sink comes with the options (the shell's events to the pages).
  setup.steps.push_back("event sink");
  // 3. Picture source.
  const bool screen = screen_source_from_env();
  setup.steps.push_back(screen ? "source screen" : "source pattern");
  // 4. Engine.
  setup.engine = bootstrap_engine(setup.data_dir, options.events, screen, std::move(options.rdv_options));
  if (seams.register_engine) seams.register_engine(setup.engine);
  setup.steps.push_back(setup.engine.failure ? "engine fallback" : "engine");
  // 5. TR_OPEN: the main window opens on the named screen.
  if (auto open = unicode_env("TR_OPEN")) {
    if (auto url = shell.main_window_url()) {
      if (auto moved = shell.navigate_main_window(with_screen_query(*url, *open)); !moved)
        return base::Err{moved.error()};
      setup.steps.push_back("open " + *open);
    }
  }
  // 6. Shared states 3 to 10.
  if (seams.register_shared_states) seams.register_shared_states();
  setup.steps.push_back("shared states");
  // 7. Deep links.
  if (seams.start_deep_links) seams.start_deep_links();
  setup.steps.push_back("deep links");
  // 8. Tray.
  if (seams.build_tray) {
    if (auto tray = seams.build_tray(); !tray) return base::Err{tray.error()};
  }
  setup.steps.push_back("tray");
  // 9. Crash hook.
  if (seams.install_crash_hook) seams.install_crash_hook();
  setup.steps.push_back("crash hook");
  // 10. Update self-test: any value, the empty text included.
  if (unicode_env("TR_UPDATE_SELFTEST")) {
    if (seams.start_update_selftest) seams.start_update_selftest();
    setup.steps.push_back("update selftest");
  }
  // 11. Collaboration self-test.
  if (auto collab = unicode_env("TR_COLLAB_SELFTEST")) {
    if (seams.collab_selftest) {
      if (auto opened = seams.collab_selftest(*collab); !opened)
        std::fprintf(stderr, "TR_COLLAB_SELFTEST error=%s\n", opened.error().c_str());
    }
    setup.steps.push_back("collab selftest");
  }
  // 12. Recording storage.
  if (seams.open_recording_storage) seams.open_recording_storage(setup.data_dir);
  setup.steps.push_back("recording storage");
  // 13. Local file service.
  if (seams.setup_file_service) seams.setup_file_service(setup.data_dir);
  setup.steps.push_back("file service");
  return setup;
}

}  // namespace tr::app
