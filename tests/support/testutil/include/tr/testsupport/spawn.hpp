#pragma once
// Starting another program from a test process that runs threads. The child
// is made with posix_spawn and does nothing of its own between the fork and
// the exec: a lock that another thread held at the moment of a plain fork()
// (the sanitizers' allocator takes several) stays held in the child for
// good, and a child that allocated before its exec (an argument list, a
// putenv) would hang there now and then on a busy machine.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tr::testsupport {

// How a fixture starts a server that may fail or stall on a busy machine:
// this many tries, each bounded. A server answers in about a second on an
// idle machine.
struct StartTries {
  int count = 3;
  std::chrono::milliseconds each{40'000};
};

// This process's environment less the variables named in `drop`, with each
// `extra` entry ("NAME=value") in place of a variable of the same name.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra,
                                                  const std::vector<std::string>& drop = {}) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    bool replaced = false;
    for (const auto& d : drop) replaced = replaced || name == d;
    for (const auto& x : extra) replaced = replaced || name == name_of(x);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `argv` (argv[0] looked up on PATH when it has no slash) with the
// environment `env` and, for each pair in `fds`, this process's descriptor
// `first` as the child's descriptor `second` (inherited even when it is
// close-on-exec here). Returns the child's pid, or -1 when it could not be
// started.
inline pid_t spawn_program_with(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::vector<std::pair<int, int>>& fds) {
  if (argv.empty()) return -1;
  std::vector<std::string> args_copy = argv, env_copy = env;
  std::vector<char*> args, envp;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The same with the child's standard input and output on `stdin_fd` and
// `stdout_fd` (-1: this process's own).
inline pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd = -1,
                           int stdout_fd = -1) {
  std::vector<std::pair<int, int>> fds;
  if (stdin_fd >= 0) fds.emplace_back(stdin_fd, 0);
  if (stdout_fd >= 0) fds.emplace_back(stdout_fd, 1);
  return spawn_program_with(argv, env, fds);
}

// How a child ended, from its wait status: "exit status 1", "signal 9".
inline std::string ended_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

}  // namespace tr::testsupport
