// The Xvfb fixture against servers that fail or stall the way they do on a
// busy machine: an "Xvfb" first on PATH that misbehaves for its first tries
// and then runs the real one.

#include "tr/testsupport/xvfb.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tr/testsupport/scoped.hpp"

namespace tr::testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string real_xvfb() {
  FILE* p = ::popen("command -v Xvfb", "r");
  if (p == nullptr) return {};
  char path[512] = {};
  const bool read = std::fgets(path, sizeof path, p) != nullptr;
  ::pclose(p);
  std::string s = read ? path : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// An "Xvfb" in its own folder, put first on PATH for the object's life: its
// first `bad` runs do `misbehave` (a shell command), later runs are the
// real server. Each run's pid is kept in the folder's "pids".
class WrappedXvfb {
 public:
  WrappedXvfb(const std::string& real, int bad, const std::string& misbehave) {
    const fs::path script = dir_.path() / "Xvfb";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo $$ >> '" << (dir_.path() / "pids").string() << "'\n"
                          << "n=$(wc -l < '" << (dir_.path() / "pids").string() << "')\n"
                          << "if [ \"$n\" -le " << bad << " ]; then " << misbehave << "; fi\n"
                          << "exec '" << real << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  }
  std::vector<pid_t> runs() const {
    std::vector<pid_t> pids;
    std::ifstream in(dir_.path() / "pids");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  TempDir dir_{"tr-xvfb-wrap"};
  std::optional<EnvVar> path_;
};

TEST(XvfbFixture, TriesAgainUntilAServerReportsItsDisplayAndSaysWhyEachTryFailed) {
  const std::string real = real_xvfb();
  if (real.empty()) GTEST_SKIP() << "Xvfb is not installed";
  struct Case {
    const char* what;
    XvfbTries tries;  // the real server starts within one on a busy machine too
    int bad;
    std::string misbehave;
    bool starts;
    std::string told;  // in `why` (or on failure, in the message)
  };
  const Case cases[] = {
      {"a server that finds its display taken once",
       {3, 10s},
       1,
       "echo '(EE) Fatal server error: Server is already active for display 0' >&2; exit 1",
       true,
       ""},
      {"a server that stalls once", {3, 10s}, 1, "exec sleep 600", true, ""},
      {"a server that writes no number", {3, 10s}, 1, "echo garbage >&$2; exec sleep 600", true, ""},
      {"a server that never starts",
       {3, 10s},
       3,
       "echo '(EE) no screens found' >&2; exit 1",
       false,
       "try 3 of 3: it ended (exit status 1) before it reported a display; it printed:\n(EE) no screens found"},
      {"a server that always stalls",
       {2, 2s},
       2,
       "echo 'still starting' >&2; exec sleep 600",
       false,
       "try 2 of 2: it reported no display within 2000 ms; it printed:\nstill starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrappedXvfb wrapped(real, c.bad, c.misbehave);
    std::string why;
    auto server = Xvfb::start(64, 64, &why, c.tries);
    EXPECT_EQ(server != nullptr, c.starts) << why;
    if (server) EXPECT_EQ(server->display().rfind(':', 0), 0u) << server->display();
    EXPECT_NE(why.find(c.told), std::string::npos) << why;
    // Every server of a failed try is gone: ended and reaped.
    const std::vector<pid_t> runs = wrapped.runs();
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(c.starts ? c.bad + 1 : c.bad));
    for (std::size_t i = 0; i + (c.starts ? 1 : 0) < runs.size(); ++i)
      EXPECT_TRUE(::kill(runs[i], 0) == -1 && errno == ESRCH) << "try " << i + 1 << " still runs";
  }
}

// A fork handler that tells this pipe whenever a child runs this process's
// code after a fork(): in a threaded test process such a child can hang on
// a lock another thread held, and its Xvfb never starts.
int fork_pipe[2] = {-1, -1};

TEST(XvfbFixture, StartsTheServerWithoutRunningThisProcessesCodeInTheChild) {
  if (real_xvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_EQ(::pipe2(fork_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pthread_atfork(nullptr, nullptr, [] { (void)!::write(fork_pipe[1], "f", 1); }), 0);
  std::string why;
  auto server = Xvfb::start(64, 64, &why);
  ASSERT_NE(server, nullptr) << why;
  char byte = 0;
  EXPECT_EQ(::read(fork_pipe[0], &byte, 1), -1) << "the child ran this process's code after a fork()";
}

}  // namespace
}  // namespace tr::testsupport
