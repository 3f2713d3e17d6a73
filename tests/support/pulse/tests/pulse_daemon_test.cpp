// The PulseAudio fixture against daemons that fail or stall the way they do
// on a busy machine: a "pulseaudio" first on PATH that misbehaves for its
// first tries and then runs the real one.

#include "tr/testsupport/pulse_daemon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr/testsupport/fork_watch.hpp"
#include "tr/testsupport/misbehaving_program.hpp"

namespace tr::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(PulseFixture, TriesAgainUntilADaemonAnswersAndSaysWhyEachTryFailed) {
  const std::string failed = "echo 'E: [pulseaudio] main.c: Daemon startup failed.' >&2; exit 1";
  check_misbehaved_starts("pulseaudio",
                          {
                              {"a daemon that fails once", {3, 15s}, 1, failed, true, ""},
                              {"a daemon that stalls once", {3, 15s}, 1, "exec sleep 600", true, ""},
                              {"a daemon that never starts",
                               {3, 15s},
                               3,
                               failed,
                               false,
                               "try 3 of 3: it ended (exit status 1) before it answered; it printed:\nE: [pulseaudio] "
                               "main.c: Daemon startup "
                               "failed."},
                              {"a daemon that always stalls",
                               {2, 2s},
                               2,
                               "echo 'still starting' >&2; exec sleep 600",
                               false,
                               "try 2 of 2: it did not answer within 2000 ms; it printed:\nstill starting"},
                          },
                          [](StartTries tries, std::string& why) {
                            PulseDaemon::Options options;
                            options.set_env = false;
                            options.tries = tries;
                            auto daemon = PulseDaemon::start(options, &why);
                            return daemon != nullptr && daemon->pactl("info").has_value();
                          });
}

TEST(PulseFixture, StartsTheDaemonWithoutRunningThisProcessesCodeInTheChild) {
  if (!PulseDaemon::installed()) GTEST_SKIP() << "pulseaudio is not installed";
  // In a threaded test process such a child can hang on a lock another
  // thread held, and its daemon never starts.
  ForkWatch forks;
  ASSERT_TRUE(forks.ok());
  PulseDaemon::Options options;
  options.set_env = false;
  std::string why;
  auto daemon = PulseDaemon::start(options, &why);
  ASSERT_NE(daemon, nullptr) << why;
  ASSERT_TRUE(daemon->start_again(&why)) << why;
  EXPECT_FALSE(forks.seen()) << "the child ran this process's code after a fork()";
}

}  // namespace
}  // namespace tr::testsupport
