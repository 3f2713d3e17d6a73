// The Xvfb fixture against servers that fail or stall the way they do on a
// busy machine: an "Xvfb" first on PATH that misbehaves for its first tries
// and then runs the real one.

#include "tr/testsupport/xvfb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr/testsupport/fork_watch.hpp"
#include "tr/testsupport/misbehaving_program.hpp"

namespace tr::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(XvfbFixture, TriesAgainUntilAServerReportsItsDisplayAndSaysWhyEachTryFailed) {
  check_misbehaved_starts(
      "Xvfb",
      {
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
      },
      [](StartTries tries, std::string& why) {
        auto server = Xvfb::start(64, 64, &why, tries);
        return server != nullptr && server->display().rfind(':', 0) == 0;
      });
}

TEST(XvfbFixture, StartsTheServerWithoutRunningThisProcessesCodeInTheChild) {
  if (program_path("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  // In a threaded test process such a child can hang on a lock another
  // thread held, and its server never starts.
  ForkWatch forks;
  ASSERT_TRUE(forks.ok());
  std::string why;
  auto server = Xvfb::start(64, 64, &why);
  ASSERT_NE(server, nullptr) << why;
  EXPECT_FALSE(forks.seen()) << "the child ran this process's code after a fork()";
}

}  // namespace
}  // namespace tr::testsupport
