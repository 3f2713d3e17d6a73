#include "tr/testsupport/xvfb.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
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

}  // namespace

std::unique_ptr<Xvfb> Xvfb::launch(const std::vector<std::string>& args, std::string* why, StartTries tries) {
  const std::string& program = args.front();
  std::string told;
  auto failed = [&](int attempt, const std::string& end, const std::string& output) {
    const std::string text = program + ", try " + std::to_string(attempt) + " of " + std::to_string(tries.count) +
                             ": " + end + "; it printed:\n" + output;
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

std::unique_ptr<Xvfb> Xvfb::start_xvnc(int width, int height, std::string* why, StartTries tries) {
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  return launch({"Xvnc", "-displayfd", "{fd}", "-geometry", geometry, "-depth", "24", "-SecurityTypes", "None",
                 "-rfbport", "-1", "-nolisten", "tcp", "-noreset"},
                why, tries);
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tr::testsupport
