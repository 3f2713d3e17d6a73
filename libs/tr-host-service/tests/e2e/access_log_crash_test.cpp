// A process killed with SIGKILL at any moment of its appends leaves a log that
// verifies and ends at a state its signed head vouches for.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "tr/host_service/access_log.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

TEST(AccessLogCrash, KillNineDuringAppendsNeverBreaksTheLogOrItsHead) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "access.log";
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  const auto key = rdv_client::DeviceKey::from_seed(seed);
  std::mt19937 rng(12345);
  std::uint64_t last_seq = 0;
  constexpr int kTrials = 60;
  for (int trial = 0; trial < kTrials; ++trial) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      auto log = prepare_access_log(path, key);
      if (!log.ok()) ::_exit(3);
      for (std::uint64_t i = 0;; ++i) {
        (*log)->append("dev", "10.0.0.1:9", "none", "Deny { reason: Blocked }", i);
        (void)!::write(done[1], "x", 1);  // one byte per finished append
      }
    }
    ::close(done[1]);
    // Time two appends, then kill at a random point of the next one (or just
    // after it): every step of an append gets its turn over the trials.
    char byte = 0;
    ASSERT_EQ(::read(done[0], &byte, 1), 1) << "trial " << trial << ": the appender failed to start";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
    const auto one = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (one.count() + 1)));
    ::kill(child, SIGKILL);
    ::close(done[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial << ": the appender stopped by itself (status " << status
                                     << ")";
    auto head = open_access_log(path, &key.public_key());
    ASSERT_TRUE(head.ok()) << "trial " << trial << ": " << head.error().text;
    EXPECT_GE(head->next_seq, last_seq);
    last_seq = head->next_seq;
  }
  EXPECT_GE(last_seq, static_cast<std::uint64_t>(2 * kTrials)) << "the appenders hardly wrote";
}

}  // namespace
}  // namespace tr::host_service
