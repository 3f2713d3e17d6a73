#include "tr/testsupport/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tr::testsupport {
namespace {

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::unique_ptr<PulseDaemon> PulseDaemon::start(Options options, std::string* why) {
  auto fail = [&](std::string text) -> std::unique_ptr<PulseDaemon> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (!on_path("pulseaudio")) return fail("pulseaudio is not installed");
  std::string pattern = (std::filesystem::temp_directory_path() / "tr-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  auto d = std::unique_ptr<PulseDaemon>(new PulseDaemon());
  d->folder_ = pattern;
  chmod(d->folder_.c_str(), 0700);
  d->server_ = "unix:" + d->folder_ + "/native";
  d->options_ = options;
  if (!d->launch(why)) return nullptr;

  if (options.set_env) {
    if (const char* old = std::getenv("PULSE_SERVER")) d->old_server_ = old;
    setenv("PULSE_SERVER", d->server_.c_str(), 1);
    d->set_env_ = true;
  }
  return d;
}

bool PulseDaemon::launch(std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  const std::string socket = folder_ + "/native";

  std::vector<std::string> args = {
      "pulseaudio",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "-n",
      "--use-pid-file=no",
      "--disallow-module-loading=no",
      "--log-target=file:" + folder_ + "/daemon.log",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
      "--load=module-null-sink sink_name=tr_null rate=48000 sink_properties=device.description=TrNull"};
  if (options_.sine_hz) {
    // The microphone: a sine played into a sink of its own, whose monitor a
    // remapping source presents as an ordinary input. It runs on the sink's
    // clock, so it hands out sound in the fragments a stream asks for
    // (module-sine-source delivers two seconds at a time).
    const std::string rate = std::to_string(options_.sine_rate);
    args.push_back("--load=module-null-sink sink_name=tr_mic rate=" + rate +
                   " sink_properties=device.description=TrMic");
    args.push_back("--load=module-sine sink=tr_mic frequency=" + std::to_string(*options_.sine_hz));
    args.push_back("--load=module-remap-source master=tr_mic.monitor source_name=tr_sine rate=" + rate +
                   " source_properties=device.description=TrSine");
  }

  // Everything the child needs is made before the fork: the child of a
  // threaded process must not allocate.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name != "XDG_RUNTIME_DIR" && name != "HOME" && name != "XDG_CONFIG_HOME" && name != "PULSE_SERVER" &&
        name != "DBUS_SESSION_BUS_ADDRESS")
      env.emplace_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + folder_);
  env.push_back("HOME=" + folder_);
  env.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    execvpe("pulseaudio", argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;

  // Ready once the socket exists and pactl gets an answer through it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool ready = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      return fail("pulseaudio exited at start; see its log");
    }
    if (access(socket.c_str(), F_OK) == 0 && pactl("info")) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return fail("pulseaudio did not answer within 15 s");
  if (!pactl("set-default-sink tr_null")) return fail("pactl could not make tr_null the default sink");
  if (options_.sine_hz && !pactl("set-default-source tr_sine"))
    return fail("pactl could not make tr_sine the default source");

  return true;
}

std::optional<std::string> PulseDaemon::pactl(const std::string& arguments) const {
  const std::string command = "PULSE_SERVER='" + server_ + "' pactl " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

PulseDaemon::~PulseDaemon() {
  if (set_env_) {
    if (old_server_)
      setenv("PULSE_SERVER", old_server_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
  }
  stop();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void PulseDaemon::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A daemon that ignores the request gets killed after 5 s.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

bool PulseDaemon::start_again(std::string* why) {
  stop();
  std::error_code ec;
  std::filesystem::remove(folder_ + "/native", ec);
  return launch(why);
}

}  // namespace tr::testsupport
