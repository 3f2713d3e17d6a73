#pragma once
// A file service in a child process: this same test program started again
// with `root_var` naming the folder to serve. The child prints its port and
// serves until it is killed; the parent's object kills and reaps it when it
// goes, so a failing test leaves nothing running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server_fixture.hpp"

extern char** environ;

namespace tr::files {

// Run from a static initialiser: in the child (its `root_var` set) serves
// with `token` and never returns to the test runner; in the test runner 0.
inline int serve_if_child(const char* root_var, const std::string& token) {
  const char* root = std::getenv(root_var);
  if (!root) return 0;
  auto server = probe_case_sensitivity({{{"r1", "Share", root, true}}, token, {true, true, true}, SymlinkPolicy::Deny});
  auto l = FileListener::start(server);
  if (!l) _exit(3);
  std::printf("%u\n", static_cast<unsigned>((*l)->port()));
  std::fflush(stdout);
  for (;;) pause();
}

class FileServerProcess {
 public:
  // `name`: the child's argv[0], what ps shows for it; `extra_env`: more
  // "NAME=value" entries for the child (a later one wins).
  FileServerProcess(const char* root_var, const std::string& root, const char* name,
                    const std::vector<std::string>& extra_env = {}) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.push_back(std::string(root_var) + "=" + root);
    for (const auto& e : extra_env) {
      const std::string name_eq = e.substr(0, e.find('=') + 1);
      std::erase_if(env_s, [&](const std::string& have) { return have.starts_with(name_eq); });
      env_s.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = name;
    char* argv[] = {arg0.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    unsigned p = 0;
    EXPECT_EQ(std::fscanf(f, "%u", &p), 1);
    std::fclose(f);
    port_ = static_cast<std::uint16_t>(p);
  }
  ~FileServerProcess() { kill_now(); }
  FileServerProcess(const FileServerProcess&) = delete;
  FileServerProcess& operator=(const FileServerProcess&) = delete;

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tr::files
