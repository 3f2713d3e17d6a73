// The program's entry.
//
//   tovak-remote                 the desktop application: the main window on
//                                the display, or, without one, headless with
//                                the address to open in a browser
//   tovak-remote --headless      headless even with a display
//   tovak-remote <link>          a "tovak:" or "pairing:" link (what the
//                                desktop entry passes); a program that
//                                already runs gets it and this one exits
//   tovak-remote --loopback-stats [--seconds N] [--screen] [--sealed]
//                                the statistics run of a loopback session
//   tr-host-service agent|daemon --socket PATH
//                                the host service the unattended-access
//                                install steps name: this program under that
//                                name (the build puts the link beside it)
//
// Start of the process, in order: the invoke key; the shell's services
// (single instance, deep links, window state, self-update); the application
// context, built on its own thread; the bridge and the main window; the
// start-up hook; then the event loop until the main window closes.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "app_config.hpp"
#include "asset_table.hpp"
#include "bridge.hpp"
#include "command_binding.hpp"
#include "linux_shell.hpp"
#include "shell_services.hpp"
#include "linux_collab_windows.hpp"
#include "linux_viewer_windows.hpp"
#include "loopback_stats.hpp"
#include "startup.hpp"
#include "tr/base/file.hpp"
#include "tr/base/log.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/record/startup.hpp"
#include "linux_save_dialog.hpp"
#include "xdg_paths.hpp"
#include "z85.hpp"

namespace {

using namespace tr::app;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The compiled-in application context.
struct AppContext {
  PackageInfo package;
  WindowConfig main_window = kMainWindow;
  const AssetTableData* assets = nullptr;
  std::string rdv_origin;
  std::string service_origin;
  std::string deep_link_config;
  std::string updater_config;
};

AppContext build_app_context(const AssetTableData& assets) {
  AppContext c;
  c.assets = &assets;
  c.rdv_origin = rendezvous_origin();
  c.service_origin = account_service_origin();
  c.deep_link_config = deep_link_config_json();
  c.updater_config = updater_config_json(c.rdv_origin);
  return c;
}

// Builds the context on a joined thread with an 8 MiB stack.
AppContext build_context_on_thread() {
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "tr-app-context");
        static_cast<Job*>(p)->context = build_app_context(embedded_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  return job.context;
}

class Headless final : public ShellAccess {
 public:
  std::optional<std::string> main_window_url() override { return std::nullopt; }
  tr::base::Result<void, std::string> navigate_main_window(const std::string&) override {
    return tr::base::Err{std::string("no main window")};
  }
};

// The bridge's port of the last run: the pages' origin, under which the web
// view keeps their settings, stays the same while that port is free.
constexpr const char* kBridgePortFile = "bridge-port";

std::uint16_t read_bridge_port(const std::filesystem::path& file) {
  auto text = tr::base::read_file(file);
  if (!text) return 0;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text->c_str(), &end, 10);
  if (end == text->c_str() || port == 0 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

void keep_bridge_port(const std::filesystem::path& file, std::uint16_t port) {
  if (read_bridge_port(file) == port) return;
  (void)tr::base::create_private_directories(file.parent_path());
  if (auto written = tr::base::write_file_atomic(file, std::to_string(port) + "\n"); !written)
    tr::base::diag("could not keep the page port in " + file.string() + ": " + written.error().message());
}

[[noreturn]] void fail_setup(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::exit(101);
}

// Called as the host service. "agent" (the person's graphical session)
// hosts that session without a window: hosting and admission as the person
// set them in the program. "daemon" (the system unit) has nothing to serve on
// this system, where no screen exists before a person logs in, and ends at
// once with success so that its unit is not restarted.
enum class ServiceMode { None, Agent, Daemon };
constexpr const char* kHostServiceName = "tr-host-service";

ServiceMode service_mode(int argc, char** argv, bool* bad) {
  const char* slash = std::strrchr(argv[0], '/');
  if (std::strcmp(slash ? slash + 1 : argv[0], kHostServiceName) != 0) return ServiceMode::None;
  *bad = !(argc == 4 && std::strcmp(argv[2], "--socket") == 0 && argv[3][0] == '/' &&
           (std::strcmp(argv[1], "agent") == 0 || std::strcmp(argv[1], "daemon") == 0));
  if (*bad) return ServiceMode::None;
  return std::strcmp(argv[1], "agent") == 0 ? ServiceMode::Agent : ServiceMode::Daemon;
}

// As daemons do: every descriptor the system allows this process, so that a
// flood of connections from another local process meets the bridge's own
// limits long before the process runs out. Nothing here uses select().
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    tr::base::diag(std::string("could not raise the descriptor limit: ") + std::strerror(errno));
}

// The way out once the main loop has ended (a stop request, Quit): see
// CommandBinding::close_for_exit. The answers to the page's last calls are
// let out, and the commands get until kCommandsGrace after the stop began
// to end. One still running then waits on something that cannot be told to
// give up: by then hosting is off, every session has ended and everything
// that keeps state is written, so the program ends without it rather than
// be held by it (false).
constexpr auto kAnswersOut = std::chrono::milliseconds(150);
constexpr auto kCommandsGrace = std::chrono::milliseconds(1500);

bool close_program(ShellServices& services, CommandBinding& commands) {
  const auto began = std::chrono::steady_clock::now();
  services.begin_closing();
  commands.close_for_exit();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(kAnswersOut.count()),
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return commands.finish_commands(began + kCommandsGrace);
}

[[noreturn]] void end_without_commands() {
  std::fprintf(stderr, "tovak-remote: closing without the commands still running\n");
  std::fflush(nullptr);
  std::_Exit(0);
}

void usage() {
  std::fprintf(stderr,
               "usage: tovak-remote [--headless]\n"
               "       tovak-remote --loopback-stats [--seconds N] [--screen] [--sealed]\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool bad_service_args = false;
  const ServiceMode service = argc > 0 ? service_mode(argc, argv, &bad_service_args) : ServiceMode::None;
  if (bad_service_args) {
    std::fprintf(stderr, "usage: %s agent|daemon --socket /ABSOLUTE/PATH\n", kHostServiceName);
    return 2;
  }
  if (service == ServiceMode::Daemon) {
    std::printf("%s: nothing to serve as the system daemon here; the agent in each person's session hosts\n",
                kHostServiceName);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--loopback-stats") == 0) return run_loopback_stats(argc - 2, argv + 2);
  raise_descriptor_limit();
  std::vector<std::string> args;
  // The agent's own arguments were read above; it runs without a window.
  headless = service == ServiceMode::Agent;
  const int first_arg = service == ServiceMode::Agent ? argc : 1;
  for (int i = first_arg; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strchr(argv[i], ':') != nullptr && argv[i][0] != '-') {
      // A link; the deep-link step takes those of the program's schemes.
    } else {
      usage();
      return 2;
    }
  }

  // 1. The invoke key, new every run.
  const std::string key = new_invoke_key();
  // 2. Services, in order: single instance (a later launch ends here), deep
  //    links, window state (the shell, below), self-update. The agent is an
  //    instance of its own: it runs beside the person's program, and neither
  //    hands its launch to the other.
  ShellServices services;
  const auto role =
      service == ServiceMode::Agent ? tr::shell::InstanceRole::HostAgent : tr::shell::InstanceRole::Window;
  if (auto handed_over = services.claim_instance(args, role)) return *handed_over;
  // 3-4. The application context.
  AppContext context = build_context_on_thread();

  const bool gui =
      !headless && (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) && init_gtk();
  auto config_dir = app_folder(FolderKind::Config);
  // The page port is the person's program's: the agent, which shows no page,
  // neither takes it nor moves it.
  const bool keeps_port = config_dir && service != ServiceMode::Agent;
  BridgeOptions bridge_options;
  if (keeps_port) bridge_options.preferred_port = read_bridge_port(*config_dir / kBridgePortFile);
  bridge_options.assets = context.assets;
  bridge_options.rdv_origin = context.rdv_origin;
  bridge_options.service_origin = context.service_origin;
  bridge_options.run_key = key;
  auto bridge = Bridge::start(std::move(bridge_options), [](const InvokeCall&, Reply reply) {
    // Calls that arrive before start-up has made the dispatcher.
    reply(InvokeOutcome{false, "The program is still starting; try again in a moment."});
  });
  if (!bridge) {
    std::fprintf(stderr, "error while running Tovak Remote: %s\n", bridge.error().c_str());
    return 101;
  }

  if (keeps_port) keep_bridge_port(*config_dir / kBridgePortFile, (*bridge)->port());
  // Without a window, a later start is told the page's address: the only
  // way in. Not by the agent, whose output goes to the journal.
  if (!gui && service != ServiceMode::Agent) services.set_page_address((*bridge)->browser_url());
  auto data_dir = app_folder(FolderKind::Data);
  if (!data_dir) fail_setup(data_dir.error());

  SetupOptions setup_options;
  setup_options.data_dir = *data_dir;
  // One credential store for the whole run: it probes the Secret Service
  // over D-Bus on a thread of its own (a keyring that does not answer holds
  // only what needs a secret) and says once when the file fallback serves
  // instead.
  const auto credentials = tr::host_service::choose_credential_store();
  CommandBinding commands(**bridge, credentials);
  commands.set_host_agent(service == ServiceMode::Agent);
  setup_options.events = commands.engine_events();
  services.attach(commands, context.updater_config);
  SetupSeams seams;
  services.fill_seams(seams, gui);
  seams.register_engine = [&commands](const EngineBootstrap& engine) { commands.bind(engine); };
  seams.setup_file_service = [&commands](const std::filesystem::path& data) { commands.setup_file_service(data); };
  seams.collab_selftest = [&commands, gui](const std::string& value) -> tr::base::Result<void, std::string> {
    if (!gui) return commands.collab_selftest(value);
    // Start-up runs before the main loop turns, and the windows are made on
    // the loop: the opening waits for its first turn and reports from there.
    struct Ask {
      CommandBinding* commands;
      std::string value;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* ask = static_cast<Ask*>(data);
          if (auto opened = ask->commands->collab_selftest(ask->value); !opened)
            std::fprintf(stderr, "TR_COLLAB_SELFTEST error=%s\n", opened.error().c_str());
          return G_SOURCE_REMOVE;
        },
        new Ask{&commands, value}, +[](gpointer data) { delete static_cast<Ask*>(data); });
    return tr::base::ok_result;
  };
  seams.open_recording_storage = [&commands](const std::filesystem::path& data) {
    // The master key in the Secret Service, else in its own owner-only file
    // under data/keys; the failure line is the recording component's. Its
    // context and session hook plug in once the store has opened.
    commands.open_recording_storage(data / "recordings", data / "keys" / std::string(tr::record::kKeyFileName));
  };

  if (gui) {
    ShellOptions shell_options;
    shell_options.web_data_dir = *data_dir / "webview";
    if (config_dir) shell_options.window_state_file = *config_dir / kWindowStateFile;
    Shell shell(**bridge, shell_options);
    auto viewer_windows = std::make_shared<ShellViewerWindows>(shell);
    commands.set_viewer_windows(viewer_windows);
    auto collab_windows = std::make_shared<ShellCollabWindows>(shell);
    commands.set_collab_windows(collab_windows);
    shell.set_on_window_closed([&commands](const std::string& label) { commands.collab_window_closed(label); });
    shell.set_quit_cost([&commands] { return commands.quit_cost(); });
    commands.set_save_dialog(gtk_save_dialog());
    if (auto opened = shell.open_window(context.main_window); !opened) fail_setup(opened.error());
    services.set_shell(&shell);
    // Ctrl+C or a stop request ends the program as closing the window does,
    // window state included; one that comes while it starts is heard once
    // the main loop turns.
    auto stop = +[](gpointer s) -> gboolean {
      static_cast<Shell*>(s)->quit();
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, stop, &shell);
    g_unix_signal_add(SIGTERM, stop, &shell);
    auto setup = app_setup(shell, setup_options, seams);
    if (!setup) fail_setup(setup.error());
    commands.restore_hosting();
    shell.run();
    if (!close_program(services, commands)) end_without_commands();
    // A launch that arrives now finds no windows to move.
    services.set_shell(nullptr);
    viewer_windows->detach();
    collab_windows->detach();
    shell.set_on_window_closed({});
    shell.set_quit_cost({});
    return 0;
  }

  Headless none;
  services.set_shell(nullptr);
  // Ctrl+C or a stop request ends the program; one that comes while it
  // starts is heard once the main loop turns.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  auto setup = app_setup(none, setup_options, seams);
  if (!setup) fail_setup(setup.error());
  commands.restore_hosting();
  if (service == ServiceMode::Agent) {
    // Its output goes to the journal: no address with this run's key there.
    std::printf("%s: hosting this session as set in Tovak Remote (Allow remote access, unattended access)\n",
                kHostServiceName);
  } else {
    std::printf("Tovak Remote is running without a window. Open this address in a browser on this computer:\n%s\n",
                (*bridge)->browser_url().c_str());
    std::printf("(the address holds this run's key: keep it to yourself; Ctrl+C ends the program)\n");
  }
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (!close_program(services, commands)) end_without_commands();
  return 0;
}
