#include "tr/testsupport/xvfb.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "tr/base/unique_fd.hpp"
#include "tr/testsupport/spawn.hpp"
#include "tr/testsupport/test_files.hpp"

namespace tr::testsupport {
namespace {

using base::UniqueFd;
using Clock = std::chrono::steady_clock;

// A file for one server's standard output and error, already unlinked: it
// goes with the last descriptor, and a server that prints a lot never
// blocks on it, as it could on a pipe nobody reads.
UniqueFd output_file() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tr-xvfb-out-XXXXXX").string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.valid()) ::unlink(pattern.c_str());
  return fd;
}

// What the server printed so far, read through its descriptor.
std::string output_of(const UniqueFd& file) {
  return output_tail(read_file("/proc/self/fd/" + std::to_string(file.get())));
}

// The line Xvfb writes on `fd` once it accepts clients; nothing when the
// pipe closed (Xvfb ended) or the time ran out first.
std::optional<std::string> display_line(int fd, Clock::time_point deadline, bool& closed) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[32];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      return std::nullopt;
    }
    line.append(chunk, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
}

// The error lines ("(EE)") of the log a server wrote, or "(nothing)".
std::string log_errors(const std::filesystem::path& log) {
  std::istringstream lines(read_file(log));
  std::string errors;
  for (std::string line; std::getline(lines, line);)
    if (line.find("(EE)") != std::string::npos) errors += line + "\n";
  return output_tail(errors);
}

// Xorg with the dummy video driver at `width` x `height`: the asked size is
// the screen's only configured mode, so the screen starts at it; the
// framebuffer has room for the screen to grow through RandR. No input device
// is added (nothing of the machine's is opened) and no VT is switched to.
std::string growable_config(int width, int height, int room_width, int room_height) {
  // The dummy driver's pixel clocks: a mode's clock must lie between them.
  constexpr long kMinClockHz = 12'000'000, kMaxClockHz = 300'000'000;
  const long vtotal = height + 30;
  // Wider blanking for a small screen, so that its clock reaches the minimum.
  const long htotal = std::max<long>(width + 160, (kMinClockHz + 60 * vtotal - 1) / (60 * vtotal));
  // 60 Hz where the clock allows it, slower for a very large screen.
  const double clock_mhz = static_cast<double>(std::min(kMaxClockHz, htotal * vtotal * 60)) / 1e6;
  const std::string name = std::to_string(width) + "x" + std::to_string(height);
  const long video_ram_kb = (static_cast<long>(room_width) * room_height * 4) / 1024 + 4096;
  std::ostringstream conf;
  conf << "Section \"ServerFlags\"\n"
       << "  Option \"AutoAddDevices\" \"false\"\n"
       << "  Option \"AutoEnableDevices\" \"false\"\n"
       << "  Option \"DontVTSwitch\" \"true\"\n"
       << "EndSection\n"
       << "Section \"Device\"\n"
       << "  Identifier \"tr-dummy\"\n"
       << "  Driver \"dummy\"\n"
       << "  VideoRam " << video_ram_kb << "\n"
       << "EndSection\n"
       << "Section \"Monitor\"\n"
       << "  Identifier \"tr-monitor\"\n"
       << "  HorizSync 1.0 - 1000.0\n"
       << "  VertRefresh 0.1 - 100.0\n"
       << "  Option \"ReducedBlanking\" \"true\"\n"
       << "  Modeline \"" << name << "\" " << clock_mhz << " " << width << " " << width + 48 << " " << width + 80 << " "
       << htotal << " " << height << " " << height + 3 << " " << height + 8 << " " << vtotal << " +hsync +vsync\n"
       << "EndSection\n"
       << "Section \"Screen\"\n"
       << "  Identifier \"tr-screen\"\n"
       << "  Device \"tr-dummy\"\n"
       << "  Monitor \"tr-monitor\"\n"
       << "  DefaultDepth 24\n"
       << "  SubSection \"Display\"\n"
       << "    Depth 24\n"
       << "    Modes \"" << name << "\"\n"
       << "    Virtual " << room_width << " " << room_height << "\n"
       << "  EndSubSection\n"
       << "EndSection\n";
  return conf.str();
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::launch(const std::vector<std::string>& args, std::string* why, StartTries tries,
                                   const std::filesystem::path& log) {
  const std::string& program = args.front();
  std::string told;
  auto failed = [&](int attempt, const std::string& end, const std::string& output) {
    std::string text = program + ", try " + std::to_string(attempt) + " of " + std::to_string(tries.count) + ": " +
                       end + "; it printed:\n" + output;
    if (!log.empty()) text += "\nits log's errors:\n" + log_errors(log);
    std::fprintf(stderr, "%s\n", text.c_str());
    told += text + "\n";
  };
  for (int attempt = 1; attempt <= tries.count; ++attempt) {
    UniqueFd output = output_file();
    int fds[2];
    if (!output.valid() || ::pipe2(fds, O_CLOEXEC) != 0) {
      failed(attempt, "no pipe or file for it", "(not started)");
      continue;
    }
    UniqueFd reader(fds[0]), writer(fds[1]);
    // The pipe's own number in the child: spawning only clears its close-on-exec.
    std::vector<std::string> argv = args;
    for (auto& w : argv)
      if (w == "{fd}") w = std::to_string(writer.get());
    const pid_t pid = spawn_program_with(
        argv, child_environment({}),
        {{output.get(), STDOUT_FILENO}, {output.get(), STDERR_FILENO}, {writer.get(), writer.get()}});
    writer.reset();
    if (pid < 0) {
      // Another try finds no other server.
      failed(attempt, program + " could not be started (is it installed?)", "(not started)");
      break;
    }
    bool closed = false;
    const auto line = display_line(reader.get(), Clock::now() + tries.each, closed);
    if (line && !line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
      server->display_ = ":" + *line;
      return server;
    }
    // A server that has ended keeps the status it ended with.
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    const std::string end = closed ? "it ended (" + ended_text(status) + ") before it reported a display"
                            : line ? "it reported \"" + *line + "\" for its display"
                                   : "it reported no display within " + std::to_string(tries.each.count()) + " ms";
    failed(attempt, end, output_of(output));
  }
  if (why) *why = told;
  return nullptr;
}

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string* why, StartTries tries) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return launch({"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "-nolisten", "tcp", "-br", "-noreset"}, why,
                tries);
}

std::unique_ptr<Xvfb> Xvfb::start_growable(int width, int height, std::string* why, StartTries tries) {
  // Xorg would start such a screen at a size of its own choosing.
  if (width < 1 || height < 1) {
    const std::string text = "Xorg: no screen is " + std::to_string(width) + "x" + std::to_string(height);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (why) *why = text;
    return nullptr;
  }
  auto dir = std::make_unique<TempDir>("tr-xorg");
  const std::filesystem::path config = dir->path() / "xorg.conf", configdir = dir->path() / "xorg.conf.d",
                              log = dir->path() / "xorg.log";
  write_file(config,
             growable_config(width, height, std::max(width, kGrowableMaxWidth), std::max(height, kGrowableMaxHeight)));
  // Its own folder of configuration snippets in place of the machine's (one
  // file in it: Xorg calls an empty folder an error).
  write_file(configdir / "none.conf", "# No snippets: the configuration is all in xorg.conf.\n");
  // The dummy driver asks for no console, so the server opens no
  // VT (it only queries which one is free) and needs neither -sharevts nor
  // -novtswitch, as root in a container without VTs too.
  auto server = launch({"Xorg", "-config", config.string(), "-configdir", configdir.string(), "-logfile", log.string(),
                        "-nolisten", "tcp", "-noreset", "-displayfd", "{fd}"},
                       why, tries, log);
  if (server) server->dir_ = std::move(dir);
  return server;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tr::testsupport
