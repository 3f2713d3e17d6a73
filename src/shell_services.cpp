/*
 * Connects a process's launch, its links, tray, crash hook and update settings to the command
 * layer and the windows. claim_instance decides whether this process goes on; attach and set_shell
 * then supply the queue, events and windows that the start-up steps from fill_seams use. Later
 * launches arrive through on_second_instance, on another thread, and are held back until the
 * deep-link step has run. The mutex covers that handover.
 */
#include "shell_services.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app_config.hpp"
#include "linux_tray.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/rdv_client/crash_upload.hpp"
#include "tr/shell/crash.hpp"
#include "tr/shell/deep_links.hpp"
#include "xdg_paths.hpp"

namespace tr::app {
namespace {

std::vector<std::string> program_schemes_links(const std::vector<std::string>& args) {
  std::vector<std::string_view> schemes(std::begin(kUrlSchemes), std::end(kUrlSchemes));
  return shell::links_in_arguments(args, schemes);
}

}  // namespace

ShellServices::ShellServices() = default;
ShellServices::~ShellServices() = default;

// The arguments are kept even when single instance is unavailable, because the deep-link step
// reads this process's own links from them later.
std::optional<int> ShellServices::claim_instance(const std::vector<std::string>& args, shell::InstanceRole role) {
  launch_args_ = args;
  auto runtime = app_folder(FolderKind::Runtime);
  if (!runtime) {
    base::diag("single instance unavailable: " + runtime.error());
    return std::nullopt;
  }
  shell::InstanceMessage mine{args, {}};
  // When the folder cannot be read, the message goes out with an empty cwd.
  if (char cwd[4096]; ::getcwd(cwd, sizeof cwd) != nullptr) mine.cwd = cwd;
  auto start = shell::start_single_instance(
      *runtime, mine, [this](shell::InstanceMessage m) { on_second_instance(std::move(m)); }, role);
  if (!start) {
    base::diag("single instance unavailable: " + start.error());
    return std::nullopt;
  }
  // Another process took the arguments over, so this one prints the address, if there is one, and
  // exits with 0.
  if (start->forwarded) {
    say_where_the_page_is(start->page_address);
    return 0;
  }
  instance_ = std::move(start->server);
  return std::nullopt;
}

void ShellServices::set_page_address(const std::string& address) {
  // There is no server when claim_instance could not set one up; begin_closing allows for the
  // same.
  if (instance_) instance_->set_page_address(address);
}

// The running program has no window to bring forward: its address is the
// only way in, and this start says it. The address holds the run's key, so
// it goes only to a terminal (the person who typed the command, as the
// first start printed it), never into a log or a pipe.
void say_where_the_page_is(const std::string& address) {
  if (address.empty()) return;
  if (::isatty(STDOUT_FILENO) == 1) {
    std::printf(
        "Tovak Remote is already running without a window. Open this address in a browser on this computer:\n%s\n"
        "(the address holds this run's key: keep it to yourself)\n",
        address.c_str());
  } else {
    std::printf(
        "Tovak Remote is already running without a window. Its address holds this run's key, so it is printed "
        "only to a terminal: start tovak-remote again from one to be told it.\n");
  }
  std::fflush(stdout);
}

void ShellServices::begin_closing() {
  if (instance_) instance_->set_closing();
}

// Must run before the deep-link step, which dereferences queue_. Updater JSON that does not parse,
// or is not an object, leaves the settings at their defaults; endpoints that are not strings are
// skipped one by one.
void ShellServices::attach(CommandBinding& commands, std::string_view updater_config_json) {
  if (auto cfg = base::parse_json(updater_config_json); cfg && cfg->is_object()) {
    if (auto it = cfg->find("endpoints"); it != cfg->end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) updater_.endpoints.push_back(e.get<std::string>());
    if (auto it = cfg->find("pubkey"); it != cfg->end() && it->is_string()) updater_.pubkey = it->get<std::string>();
  }
  shell::ShellCommandEnv env;
  env.crash = &shell::crash_reporter();
  // The commands share this handle now, and build_tray puts the real tray into it later.
  env.tray = tray_;
  env.updater = updater_;
  env.set_last_error = [](std::optional<std::string> e) { rdv_client::crash_set_last_error(std::move(e)); };
  commands.set_shell(tray_, std::make_shared<shell::ShellCommands>(std::move(env)));
  std::lock_guard lock(mutex_);
  queue_ = commands.deep_links();
  events_ = commands.event_sink();
}

void ShellServices::set_shell(Shell* shell) {
  shell_ = shell;
  std::lock_guard lock(mutex_);
  // Made even for a null shell, so windows_ is set in a headless run too.
  windows_ = std::make_shared<GtkShellWindows>(shell);
}

void ShellServices::fill_seams(SetupSeams& seams, bool gui) {
  // These steps capture this and run later, so the object must outlive the seams.
  seams.start_deep_links = [this] {
    std::vector<shell::InstanceMessage> early;
    {
      std::lock_guard lock(mutex_);
      // Setting the flag and taking the waiting launches under one lock means each launch is
      // either in this list or handled directly, never lost between the two.
      ready_ = true;
      early.swap(early_);
    }
    // The links the program was started with, then those of launches that
    // came while it was starting.
    const auto links = program_schemes_links(launch_args_);
    // Runs with the lock released: on_second_instance takes the same mutex, which cannot be locked
    // twice by one thread.
    shell::handle_deep_links(*queue_, events_.get(), windows_.get(), links);
    for (auto& m : early) on_second_instance(std::move(m));
  };
  seams.build_tray = [this, gui]() -> base::Result<void, std::string> {
    auto backend = gui ? linux_tray_backend() : headless_tray_backend();
    auto tray = shell::Tray::build(backend, ipc::incoming_switch(), events_, windows_);
    if (!tray) return base::Err{std::move(tray.error())};
    tray_->set(*tray);
    // Hidden, the window comes back only through the tray's icon: where no
    // tray shows it, closing the window ends the program.
    if (shell_ != nullptr) shell_->set_close_hides_main([t = *tray] { return t->icon_shown(); });
    return base::ok_result;
  };
  seams.install_crash_hook = [] { shell::install_crash_hook(shell::crash_reporter()); };
  seams.start_update_selftest = [this] {
    const char* v = std::getenv("TR_UPDATE_SELFTEST");
    std::string value = v != nullptr ? v : "";
    // The detached thread gets copies of the settings and the variable, so it does not touch this
    // object, which may be gone before it ends.
    auto settings = updater_;
    auto thread = base::spawn_named("tr-update-test", [value, settings] {
      auto http = shell::https_client(settings.ca_file);
      const std::string lines = shell::update_selftest(
          value, settings, shell::update_endpoint_from_env(), *http,
          [](std::optional<std::string> e) { rdv_client::crash_set_last_error(std::move(e)); },
          [] { return shell::crash_reporter().status().last_error; });
      std::fputs(lines.c_str(), stderr);
      std::fflush(stderr);
    });
    if (thread) thread->detach();
  };
}

// Called from the instance server's thread, and from the deep-link step for launches that came
// early.
void ShellServices::on_second_instance(shell::InstanceMessage message) {
  std::shared_ptr<ipc::DeepLinkQueue> queue;
  std::shared_ptr<ipc::EventSink> events;
  std::shared_ptr<shell::ShellWindows> windows;
  {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      early_.push_back(std::move(message));
      return;
    }
    // The pointers are copied under the lock and used after it, so the objects stay alive and
    // window or event code never runs while the mutex is held.
    queue = queue_;
    events = events_;
    windows = windows_;
  }
  // A launch without links still brings a window forward.
  if (windows) windows->raise_any_window();
  // The second launch's links arrive as the deep-link service's new links.
  const auto links = program_schemes_links(message.args);
  if (links.empty()) return;
  const std::string payload = shell::deep_link_payload(links);
  // The page is told first, then the same payload goes to the queue's handler; a failed emit does
  // not stop that.
  if (events) (void)events->emit(shell::kDeepLinkEvent, payload);
  shell::on_deep_link_event(*queue, events.get(), windows.get(), payload);
}

}  // namespace tr::app
