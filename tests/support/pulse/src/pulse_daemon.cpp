/*
 * Runs a pulseaudio process in a temporary folder that holds its socket, log and printed output.
 * start makes the folder and launch builds the command line and repeats try_launch, which polls
 * until the daemon answers pactl and then sets the defaults. pid_ is the state they share: it is
 * above 0 only while there is a child to stop and reap, and goes back to -1 once it has been
 * reaped. PULSE_SERVER belongs to the whole process; it is changed after a successful start and
 * put back on destruction.
 */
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

#include "tr/base/unique_fd.hpp"
#include "tr/testsupport/spawn.hpp"
#include "tr/testsupport/test_files.hpp"

namespace tr::testsupport {
namespace {

// Tries each folder of PATH in turn, or two usual ones when PATH is unset. Empty entries are
// skipped: "/usr/bin::/bin" looks in two folders.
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

bool PulseDaemon::installed() { return on_path("pulseaudio"); }

std::unique_ptr<PulseDaemon> PulseDaemon::start(Options options, std::string* why) {
  auto fail = [&](std::string text) -> std::unique_ptr<PulseDaemon> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (!installed()) return fail("pulseaudio is not installed");
  // mkdtemp writes the folder's final name over the X's, so the pattern has to be a string that
  // can be changed.
  std::string pattern = (std::filesystem::temp_directory_path() / "tr-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  // From here on the destructor removes the folder, also when launch fails below.
  auto d = std::unique_ptr<PulseDaemon>(new PulseDaemon());
  d->folder_ = pattern;
  chmod(d->folder_.c_str(), 0700);
  d->server_ = "unix:" + d->folder_ + "/native";
  d->options_ = options;
  if (!d->launch(why)) return nullptr;

  // Each fixture remembers the value it found, so fixtures alive together have to go away in the
  // reverse order of starting for the first value to come back.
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

  // With -n no default script is read, so the daemon has just the modules loaded here. An idle
  // time of -1 keeps it running without clients, and auth-anonymous lets them in without a cookie.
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
    // The sink and the remapped source share one rate, so the sine is not resampled between them.
    args.push_back("--load=module-null-sink sink_name=tr_mic rate=" + rate +
                   " sink_properties=device.description=TrMic");
    args.push_back("--load=module-sine sink=tr_mic frequency=" + std::to_string(*options_.sine_hz));
    args.push_back("--load=module-remap-source master=tr_mic.monitor source_name=tr_sine rate=" + rate +
                   " source_properties=device.description=TrSine");
  }

  const std::vector<std::string> env =
      child_environment({"XDG_RUNTIME_DIR=" + folder_, "HOME=" + folder_, "XDG_CONFIG_HOME=" + folder_ + "/config"},
                        {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"});
  // What it says before its log file is open goes to a file of its own.
  const std::string printed = folder_ + "/printed.txt";
  // Gathers the report of each failed try, so that why covers them all and not just the last.
  std::string told;
  for (int attempt = 1; attempt <= options_.tries.count; ++attempt) {
    std::string end = try_launch(args, env, printed, socket);
    if (end.empty()) return true;
    const std::string text = "pulseaudio, try " + std::to_string(attempt) + " of " +
                             std::to_string(options_.tries.count) + ": " + end + "; it printed:\n" +
                             output_tail(read_file(printed)) + "\nits log:\n" +
                             output_tail(read_file(folder_ + "/daemon.log"));
    std::fprintf(stderr, "%s\n", text.c_str());
    told += text + "\n";
  }
  return fail(told);
}

std::string PulseDaemon::try_launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                    const std::string& printed, const std::string& socket) {
  std::error_code ec;
  // A socket file left by an earlier daemon would pass the existence check below before the new
  // one listens.
  std::filesystem::remove(socket, ec);
  // Emptied for each try, so the report quotes this try's output only.
  const base::UniqueFd out(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const base::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out.valid() || !null.valid()) return "no file for its output";
  const pid_t pid = spawn_program_with(
      args, env, {{null.get(), STDIN_FILENO}, {out.get(), STDOUT_FILENO}, {out.get(), STDERR_FILENO}});
  if (pid < 0) return "it could not be started";
  // Stored before the wait, so that stop() can reach the child when the try fails.
  pid_ = pid;

  // Ready once the socket exists and pactl gets an answer through it.
  const auto deadline = std::chrono::steady_clock::now() + options_.tries.each;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This waitpid has already reaped the child, so pid_ is cleared: the system may give the
    // number to another process, which stop() would then signal.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      return "it ended (" + ended_text(status) + ") before it answered";
    }
    // Checking for the file first avoids starting a shell and pactl on every poll while the daemon
    // is still loading.
    ready = access(socket.c_str(), F_OK) == 0 && pactl("info");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string end;
  if (!ready)
    end = "it did not answer within " + std::to_string(options_.tries.each.count()) + " ms";
  else if (!pactl("set-default-sink tr_null"))
    end = "pactl could not make tr_null the default sink";
  else if (options_.sine_hz && !pactl("set-default-source tr_sine"))
    end = "pactl could not make tr_sine the default source";
  // Leaves no daemon behind for the next try, which uses the same socket path.
  if (!end.empty()) stop();
  return end;
}

// The arguments go to a shell as they are, so a caller has to quote what the shell would split or
// expand. A command that succeeds without printing gives an empty string, not nullopt; the
// set-default calls rely on that difference.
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

// The variable is put back first, so later clients do not look for a daemon that is going away;
// the folder goes last because the running daemon keeps its socket and log there.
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

// Does nothing when no child is running, so it can be called again, as the destructor does after
// an earlier stop().
void PulseDaemon::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A daemon that ignores the request gets killed after 5 s.
    for (int i = 0; i < 100; ++i) {
      // Waiting also reaps the child, which would otherwise stay as a zombie.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught or ignored.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

// The folder and options are kept, so server() and PULSE_SERVER stay valid for clients that
// reconnect. What was changed in the old daemon through pactl is lost, as launch loads the modules
// anew.
bool PulseDaemon::start_again(std::string* why) {
  stop();
  std::error_code ec;
  std::filesystem::remove(folder_ + "/native", ec);
  return launch(why);
}

}  // namespace tr::testsupport
