#pragma once
// A program that misbehaves the way a busy machine makes it: a script of the
// same name, put first on PATH for the object's life, whose first `bad` runs
// do `misbehave` (a shell command: exit with a message, stall) and whose
// later runs are the real program. For tests of the fixtures that start
// servers (Xvfb, pulseaudio) and must try again, with the check of such a
// fixture against a table of misbehaving starts.

#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawn.hpp"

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

  // Those of the first `n` runs that still run (or wait to be reaped).
  std::vector<pid_t> still_running(std::size_t n) const {
    std::vector<pid_t> alive;
    const std::vector<pid_t> all = runs();
    for (std::size_t i = 0; i < n && i < all.size(); ++i)
      if (::kill(all[i], 0) == 0 || errno != ESRCH) alive.push_back(all[i]);
    return alive;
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

// One way a server's start goes: its first `bad` runs `misbehave`, the
// fixture tries `tries`; it `starts` or not, and `told` is in its `why`.
struct MisbehavedStart {
  const char* what;
  StartTries tries;  // the real server starts within one on a busy machine too
  int bad;
  std::string misbehave;
  bool starts;
  std::string told;
};

// Checks a fixture's start against each case, `program` misbehaving:
// `start(tries, why)` starts it and says whether it started and answers.
// Every run of a failed try must be ended and reaped.
template <class Start>
void check_misbehaved_starts(const std::string& program, const std::vector<MisbehavedStart>& cases, Start start) {
  const std::string real = program_path(program);
  if (real.empty()) GTEST_SKIP() << program << " is not installed";
  for (const MisbehavedStart& c : cases) {
    SCOPED_TRACE(c.what);
    MisbehavingProgram wrapped(program, real, c.bad, c.misbehave);
    std::string why;
    EXPECT_EQ(start(c.tries, why), c.starts) << why;
    EXPECT_NE(why.find(c.told), std::string::npos) << why;
    EXPECT_EQ(wrapped.runs().size(), static_cast<std::size_t>(c.starts ? c.bad + 1 : c.bad));
    EXPECT_EQ(wrapped.still_running(static_cast<std::size_t>(c.bad)), std::vector<pid_t>{})
        << "a failed try's " << program << " was not ended";
  }
}

}  // namespace tr::testsupport
