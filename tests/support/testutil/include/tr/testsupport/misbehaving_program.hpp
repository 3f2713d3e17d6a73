#pragma once
// A program that misbehaves the way a busy machine makes it: a script of the
// same name, put first on PATH for the object's life, whose first `bad` runs
// do `misbehave` (a shell command: exit with a message, stall) and whose
// later runs are the real program. For tests of the fixtures that start
// servers (Xvfb, pulseaudio) and must try again.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tr/testsupport/scoped.hpp"

namespace tr::testsupport {

// Where `program` is on PATH; empty when it is not there.
inline std::string program_path(const std::string& program) {
  const std::string command = "command -v '" + program + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  char path[512] = {};
  const bool read = std::fgets(path, sizeof path, p) != nullptr;
  ::pclose(p);
  std::string s = read ? path : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class MisbehavingProgram {
 public:
  // `real`: the program's path, from program_path before this object.
  MisbehavingProgram(const std::string& name, const std::string& real, int bad, const std::string& misbehave) {
    const std::filesystem::path script = dir_.path() / name;
    const std::string runs = (dir_.path() / "runs").string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo $$ >> '" << runs << "'\n"
                          << "if [ \"$(wc -l < '" << runs << "')\" -le " << bad << " ]; then " << misbehave << "; fi\n"
                          << "exec '" << real << "' \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  }

  // The pid of each run so far, first run first.
  std::vector<pid_t> runs() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_.path() / "runs");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  TempDir dir_{"tr-misbehaving"};
  std::optional<EnvVar> path_;
};

}  // namespace tr::testsupport
