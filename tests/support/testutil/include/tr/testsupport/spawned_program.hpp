#pragma once
// A program started with its standard output on a pipe, read line by line,
// and if asked its standard input on a pipe held open until the object goes
// (for a program that runs until its input ends). Its environment is this
// process's, less the variables named in `drop`, with `extra` entries
// ("NAME=value") in place of variables of the same name. Killed and reaped
// when the object goes, so a failing test leaves nothing running.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tr/testsupport/spawn.hpp"

namespace tr::testsupport {

class SpawnedProgram {
 public:
  struct Environment {
    std::vector<std::string> extra;
    std::vector<std::string> drop;
  };

  SpawnedProgram(const std::vector<std::string>& argv, const Environment& environment, bool with_stdin = false) {
    int out_pipe[2], in_pipe[2] = {-1, -1};
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    if (with_stdin) {
      EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    }
    pid_ = spawn_program(argv, child_environment(environment.extra, environment.drop), with_stdin ? in_pipe[0] : -1,
                         out_pipe[1]);
    EXPECT_GT(pid_, 0) << argv[0];
    ::close(out_pipe[1]);
    out_ = ::fdopen(out_pipe[0], "r");
    if (with_stdin) {
      ::close(in_pipe[0]);
      in_fd_ = in_pipe[1];
    }
  }
  ~SpawnedProgram() {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
  }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `text` to its standard input (with_stdin) and closes it: for a
  // program that reads its input to the end.
  void give_input(std::string_view text) {
    if (in_fd_ < 0) return;
    (void)!::write(in_fd_, text.data(), text.size());
    ::close(in_fd_);
    in_fd_ = -1;
  }

  // The next line of its output without the newline; nothing at its end.
  std::optional<std::string> line() {
    char buf[4096];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return std::nullopt;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The wait status once it has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // The same, if it ends within `limit`; nothing while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_fd_ = -1;
};

}  // namespace tr::testsupport
