// The PulseAudio fixture against daemons that fail or stall the way they do
// on a busy machine: a "pulseaudio" first on PATH that misbehaves for its
// first tries and then runs the real one.

#include "tr/testsupport/pulse_daemon.hpp"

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

TEST(PulseFixture, TriesAgainUntilADaemonAnswersAndSaysWhyEachTryFailed) {
  const std::string real = program_path("pulseaudio");
  if (real.empty()) GTEST_SKIP() << "pulseaudio is not installed";
  struct Case {
    const char* what;
    StartTries tries;  // the real daemon answers within one on a busy machine too
    int bad;
    std::string misbehave;
    bool starts;
    std::string told;  // in `why`
  };
  const Case cases[] = {
      {"a daemon that fails once",
       {3, 15s},
       1,
       "echo 'E: [pulseaudio] main.c: Daemon startup failed.' >&2; exit 1",
       true,
       ""},
      {"a daemon that stalls once", {3, 15s}, 1, "exec sleep 600", true, ""},
      {"a daemon that never starts",
       {3, 15s},
       3,
       "echo 'E: [pulseaudio] main.c: Daemon startup failed.' >&2; exit 1",
       false,
       "try 3 of 3: it ended (exit status 1) before it answered; it printed:\nE: [pulseaudio] main.c: Daemon startup "
       "failed."},
      {"a daemon that always stalls",
       {2, 2s},
       2,
       "echo 'still starting' >&2; exec sleep 600",
       false,
       "try 2 of 2: it did not answer within 2000 ms; it printed:\nstill starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MisbehavingProgram wrapped("pulseaudio", real, c.bad, c.misbehave);
    PulseDaemon::Options options;
    options.set_env = false;
    options.tries = c.tries;
    std::string why;
    auto daemon = PulseDaemon::start(options, &why);
    EXPECT_EQ(daemon != nullptr, c.starts) << why;
    if (daemon) EXPECT_TRUE(daemon->pactl("info")) << "the daemon does not answer";
    EXPECT_NE(why.find(c.told), std::string::npos) << why;
    // Every daemon of a failed try is gone: ended and reaped.
    const std::vector<pid_t> runs = wrapped.runs();
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(c.starts ? c.bad + 1 : c.bad));
    for (std::size_t i = 0; i + (c.starts ? 1 : 0) < runs.size(); ++i)
      EXPECT_TRUE(::kill(runs[i], 0) == -1 && errno == ESRCH) << "try " << i + 1 << " still runs";
  }
}

// A fork handler that tells this pipe whenever a child runs this process's
// code after a fork(): in a threaded test process (a sound test brings a
// daemon back while its streams run) such a child can hang on a lock another
// thread held, and its daemon never starts.
int fork_pipe[2] = {-1, -1};

TEST(PulseFixture, StartsTheDaemonWithoutRunningThisProcessesCodeInTheChild) {
  if (!PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  ASSERT_EQ(::pipe2(fork_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pthread_atfork(nullptr, nullptr, [] { (void)!::write(fork_pipe[1], "f", 1); }), 0);
  PulseDaemon::Options options;
  options.set_env = false;
  std::string why;
  auto daemon = PulseDaemon::start(options, &why);
  ASSERT_NE(daemon, nullptr) << why;
  ASSERT_TRUE(daemon->start_again(&why)) << why;
  char byte = 0;
  EXPECT_EQ(::read(fork_pipe[0], &byte, 1), -1) << "the child ran this process's code after a fork()";
}

}  // namespace
}  // namespace tr::testsupport
