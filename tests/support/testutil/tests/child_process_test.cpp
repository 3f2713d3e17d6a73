/*
 * Runs small shell scripts through ChildProcess and checks what a caller gets back: the rest of a
 * line after its prefix, the environment the script saw, and the transcript after a failed wait.
 */
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/fork_watch.hpp"
#include "tr/testsupport/scoped.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tr::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StartsItsProgramWithoutRunningThisProcessesCodeInTheChild) {
  ForkWatch forks;
  // Without a working watch the last check would pass having observed nothing.
  ASSERT_TRUE(forks.ok());
  {
    ChildProcess child({"sh", "-c", "echo started"}, {});
    // The prefix is the whole line, so the rest is empty, which differs from the nullopt of a
    // failed wait.
    EXPECT_EQ(child.line_starting("started", 30s), "");
  }
  EXPECT_FALSE(forks.seen()) << "the child ran this process's code after a fork()";
}

TEST(ChildProcess, EnvironmentEntriesReplaceThoseOfTheSameName) {
  EnvVar outer("TR_CPT_A", "outer");
  EnvVar unset("TR_CPT_B", nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"inherited", {}, "outer"},
      {"replaced", {"TR_CPT_A=inner"}, "inner"},
      {"added", {"TR_CPT_B=yes"}, "outer yes"},
  };
  for (const auto& c : cases) {
    // The :+ form adds a space and the value only when TR_CPT_B is non-empty, so "added" prints
    // "env outer yes" and "outer yes" remains.
    ChildProcess child({"sh", "-c", "echo \"env $TR_CPT_A${TR_CPT_B:+ $TR_CPT_B}\""}, c.env);
    EXPECT_EQ(child.line_starting("env ", 30s).value_or("<none>"), c.expected) << c.name;
  }
}

TEST(ChildProcess, TranscriptShowsWhatAFailedWaitMissed) {
  ChildProcess missing({"/nonexistent/tr-no-such-program"}, {});
  EXPECT_EQ(missing.line_starting("id ", 5s), std::nullopt);
  EXPECT_EQ(missing.transcript(), "(not started)\n(output closed)");

  ChildProcess talker({"sh", "-c", "echo error no service; echo later"}, {});
  EXPECT_EQ(talker.line_starting("id ", 30s), std::nullopt);
  EXPECT_EQ(talker.transcript(), "error no service\nlater\n(output closed)");

  // Lines no wait has reached are shown and still there for the next wait.
  ChildProcess quiet({"sh", "-c", "echo first; echo second; read line"}, {});
  EXPECT_EQ(quiet.line_starting("first", 30s), "");
  const std::string both = "first\nsecond\n(output open)";
  // The second line may arrive late, so this polls for up to 600 × 50 ms = 30 s.
  for (int i = 0; i < 600 && quiet.transcript() != both; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quiet.transcript(), both);
  EXPECT_EQ(quiet.line_starting("second", 30s), "");
}

}  // namespace
}  // namespace tr::testsupport
