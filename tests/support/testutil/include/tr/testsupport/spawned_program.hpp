#pragma once
// A program started with its standard output on a pipe, read line by line,
// and if asked its standard input on a pipe held open until the object goes
// (for a program that runs until its input ends). Its environment is this
// process's, less the variables named in `drop`, plus `extra` entries
// ("NAME=value"). Killed and reaped when the object goes, so a failing test
// leaves nothing running.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (with_stdin) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      bool dropped = false;
      for (const auto& name : environment.drop)
        dropped = dropped || (v.starts_with(name) && v.substr(name.size()).starts_with("="));
      if (!dropped) env.emplace_back(v);
    }
    for (const auto& e : environment.extra) env.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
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

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_fd_ = -1;
};

}  // namespace tr::testsupport
