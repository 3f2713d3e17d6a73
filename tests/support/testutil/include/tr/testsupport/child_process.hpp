#pragma once
// A child process with its stdin and stdout on pipes, for tests that drive a
// second program (the headless engine node) line by line. Killed and reaped
// when the object goes, so a failing test leaves nothing running.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/testsupport/spawn.hpp"

namespace tr::testsupport {

class ChildProcess {
 public:
  // `env`: "NAME=value" entries added to this process's environment (in
  // place of a variable of the same name).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = spawn_program(argv, child_environment(env), in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // A program that could not be started has said nothing and never will.
    if (pid_ < 0) {
      ::close(out[0]);
      said_all_ = true;
      return;
    }
    stdout_ = out[0];
  }
  ~ChildProcess() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      // A node leaves once its stdin closes; give it the length of one poll.
      bool exited = false;
      for (int i = 0; i < 150 && !exited; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          exited = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      if (!exited) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it at once, as a crash would (SIGKILL), and waits until it is gone.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The rest of the next line that starts with `prefix` (others are
  // skipped), waiting at most `limit`; nothing when none came.
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        keep(line);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0 || said_all_) return std::nullopt;
      read_some(static_cast<int>(left.count()));
    }
  }

  // What it has printed so far (its last lines, about 8 KB, including those
  // no wait has reached yet), and whether it has closed its output: for the
  // message of a failed wait. Takes nothing away from later waits.
  std::string transcript() {
    while (stdout_ >= 0 && read_some(0) > 0) {}
    return (pid_ < 0 ? std::string("(not started)\n") : std::string()) + seen_ + buffer_ +
           (said_all_ ? "(output closed)" : "(output open)");
  }

 private:
  // Appends what the child prints within `wait_ms` to the buffer; the
  // number of bytes read (0 once its output has closed, or when nothing came).
  std::size_t read_some(int wait_ms) {
    if (said_all_) return 0;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return 0;
    char chunk[512];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) {
      said_all_ = true;
      return 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

  static constexpr std::size_t kTranscriptBytes = 8192;
  void keep(const std::string& line) {
    seen_ += line + "\n";
    if (seen_.size() > kTranscriptBytes) seen_.erase(0, seen_.size() - kTranscriptBytes);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string seen_;
  bool said_all_ = false;
};

}  // namespace tr::testsupport
