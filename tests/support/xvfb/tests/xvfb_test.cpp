// The Xvfb fixture against servers that fail or stall the way they do on a
// busy machine: an "Xvfb" first on PATH that misbehaves for its first tries
// and then runs the real one.

#include "tr/testsupport/xvfb.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr/testsupport/misbehaving_program.hpp"

namespace tr::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(XvfbFixture, TriesAgainUntilAServerReportsItsDisplayAndSaysWhyEachTryFailed) {
  const std::string real = program_path("Xvfb");
  if (real.empty()) GTEST_SKIP() << "Xvfb is not installed";
  struct Case {
    const char* what;
    StartTries tries;  // the real server starts within one on a busy machine too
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
    MisbehavingProgram wrapped("Xvfb", real, c.bad, c.misbehave);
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
  if (program_path("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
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
