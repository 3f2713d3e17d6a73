// The real program while what its commands wait on does not answer: a file
// peer's computer or the account service takes the connection and says
// nothing, a benchmark runs at its slowest. The window's other commands
// answer at once meanwhile, a connect to the peer ends with the plain text
// after the stream's 30-second time-out, and a stop answers every call
// still waiting and ends the program at once.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "e2e/program_util.hpp"
#include "tr/base/json.hpp"
#include "tr/testsupport/silent_listener.hpp"

namespace tr::app {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::PageAddress;
using e2e::Program;

// Takes the connection and never answers.
using SilentPeer = testsupport::SilentListener;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The program with an account service that takes every connection and
// never answers.
struct WithSilentService {
  SilentPeer service;
  e2e::ProgramHome home;
  Program program{{e2e::kProgram, "--headless"}, env()};
  std::optional<PageAddress> page = PageAddress::ready_from(program);

  std::vector<std::string> env() const {
    auto out = home.env();
    std::erase_if(out, [](const std::string& e) { return e.starts_with("TR_RDV_URL="); });
    out.push_back("TR_RDV_URL=http://127.0.0.1:" + std::to_string(service.port()));
    return out;
  }
};

// The slow calls of the tests below: four calls to an account service that
// never answers, and a gaming benchmark at its slowest (two runs of 50,000
// samples at 10 a second).
struct SlowCalls {
  explicit SlowCalls(const PageAddress& page) {
    for (int i = 0; i < 4; ++i)
      waiting.push_back(std::async(std::launch::async, [&page] {
        return page.invoke("support_http", R"({"method":"POST","path":"/v1/support/redeem","body":{"code":"1"}})",
                           60'000);
      }));
    waiting.push_back(std::async(
        std::launch::async, [&page] { return page.invoke("gaming_bench", R"({"count":50000,"rateHz":10})", 60'000); }));
  }
  std::vector<std::future<testing::HttpResponse>> waiting;
};

TEST(ProgramWaitingCommands, APeerThatNeverAnswersHoldsNeitherTheWindowNorOtherCommands) {
  e2e::ProgramHome home;
  Program program({e2e::kProgram, "--headless"}, home.env());
  const auto page = PageAddress::ready_from(program);
  ASSERT_TRUE(page) << "the program printed no address";

  SilentPeer peer;
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());
  const auto connect_start = Clock::now();
  auto connecting = std::async(std::launch::async, [&] {
    return page->invoke("peer_connect", R"({"address":")" + address + R"(","token":"t"})", 60'000);
  });
  ASSERT_TRUE(peer.accept_one(std::chrono::seconds(10))) << "the program never connected";

  // While the connect waits for the hello's answer: the window's commands,
  // a file command among them, answer as fast as ever.
  const struct {
    const char* command;
    const char* args;
  } meanwhile[] = {
      {"get_settings", "{}"},
      {"shell_incoming_allowed", "{}"},
      {"files_state", "{}"},
      {"fs_list", R"({"peer":"peer-9","root":"r","path":""})"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& m : meanwhile) {
      SCOPED_TRACE(m.command);
      const auto start = Clock::now();
      const auto r = page->invoke(m.command, m.args);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.body.empty());
      EXPECT_LT(since(start), std::chrono::seconds(2)) << r.body;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const bool ended_early = connecting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const auto answer = connecting.get();
  EXPECT_FALSE(ended_early) << "the connect ended before the peer's time-out: " << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":false,"error":"The other computer did not answer within 30 s."})");
  EXPECT_GE(since(connect_start), std::chrono::seconds(29));

  ::kill(program.pid(), SIGTERM);
  const int status = program.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// File peers that take the connection and never answer hold only the
// connects to themselves: while four of them wait, a connect to a peer that
// answers (this program's own file service) goes through.
TEST(ProgramWaitingCommands, SilentFilePeersLeaveOtherPeersTheirConnects) {
  e2e::ProgramHome home;
  Program program({e2e::kProgram, "--headless"}, home.env());
  const auto page = PageAddress::ready_from(program);
  ASSERT_TRUE(page) << "the program printed no address";

  std::vector<std::unique_ptr<SilentPeer>> silent;
  std::vector<std::future<testing::HttpResponse>> waiting;
  for (int i = 0; i < 4; ++i) {
    auto& peer = *silent.emplace_back(std::make_unique<SilentPeer>());
    const std::string args = R"({"address":"127.0.0.1:)" + std::to_string(peer.port()) + R"(","token":"t"})";
    waiting.push_back(
        std::async(std::launch::async, [&page, args] { return page->invoke("peer_connect", args, 60'000); }));
    ASSERT_TRUE(peer.accept_one(std::chrono::seconds(10))) << "the program never connected to silent peer " << i;
  }

  const auto link = base::Json::parse(page->invoke("files_link").body);
  ASSERT_EQ(link.value("ok", false), true) << link.dump();
  base::Json args = base::Json::object();
  args["address"] = link["value"]["address"];
  args["token"] = link["value"]["token"];
  const auto live = base::Json::parse(page->invoke("peer_connect", args.dump()).body);
  ASSERT_EQ(live.value("ok", false), true) << live.dump();
  EXPECT_EQ(live["value"]["isSelf"], true);
  for (const auto& w : waiting)
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a silent peer's connect ended";

  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.wait_for(std::chrono::seconds(20))) << "the program still ran 20 s after SIGTERM";
  for (auto& w : waiting) EXPECT_EQ(w.get().body, R"({"ok":false,"error":"Tovak Remote is closing."})");
}

// Calls that wait on a service that never answers, or run for hours, hold
// none of the quick commands: each answers at once (within a second; the
// check allows two for a loaded machine's disk, as get_identity writes the
// store), and the figures are printed.
TEST(ProgramWaitingCommands, QuickCommandsAnswerWhileServiceCallsHangAndABenchmarkRuns) {
  WithSilentService running;
  ASSERT_TRUE(running.page) << "the program printed no address";
  const auto& page = running.page;
  auto& program = running.program;
  SlowCalls slow(*page);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // all of them under way
  const struct {
    const char* command;
    const char* args;
  } quick[] = {
      {"get_identity", "{}"},
      {"list_recent", "{}"},
      {"get_settings", "{}"},
      {"end_session", R"({"sessionId":"s-none"})"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : quick) {
      SCOPED_TRACE(q.command);
      const auto start = Clock::now();
      const auto r = page->invoke(q.command, q.args, 5000);
      const auto took = since(start);
      std::printf("%s answered in %lld ms while the slow calls wait\n", q.command,
                  static_cast<long long>(took.count()));
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.body.empty());
      EXPECT_LT(took, std::chrono::seconds(2)) << r.body;
    }
  }
  for (const auto& w : slow.waiting)
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a slow call ended early";
  ::kill(program.pid(), SIGTERM);
  if (!program.wait_for(std::chrono::seconds(10))) ::kill(program.pid(), SIGKILL);
}

// A stop answers every call still waiting ("Tovak Remote is closing.") and
// ends the program within two seconds, whatever the calls wait on.
TEST(ProgramWaitingCommands, AStopAnswersEveryWaitingCallAndEndsWithinTwoSeconds) {
  WithSilentService running;
  ASSERT_TRUE(running.page) << "the program printed no address";
  const auto& page = running.page;
  auto& program = running.program;
  SlowCalls slow(*page);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto start = Clock::now();
  ::kill(program.pid(), SIGTERM);
  const auto status = program.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program still ran 20 s after SIGTERM";
  const auto took = since(start);
  std::printf("the program ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  for (auto& w : slow.waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(w.get().body, R"({"ok":false,"error":"Tovak Remote is closing."})");
  }
}

// Ending the program does not wait out a peer that does not answer.
TEST(ProgramWaitingCommands, TheProgramEndsAtOnceWhileAPeerDoesNotAnswer) {
  e2e::ProgramHome home;
  Program program({e2e::kProgram, "--headless"}, home.env());
  const auto page = PageAddress::ready_from(program);
  ASSERT_TRUE(page) << "the program printed no address";
  SilentPeer peer;
  auto connecting = std::async(std::launch::async, [&] {
    return page->invoke("peer_connect", R"({"address":"127.0.0.1:)" + std::to_string(peer.port()) + R"(","token":"t"})",
                        60'000);
  });
  ASSERT_TRUE(peer.accept_one(std::chrono::seconds(10))) << "the program never connected";

  const auto start = Clock::now();
  ::kill(program.pid(), SIGTERM);
  const int status = program.wait();
  EXPECT_LT(since(start), std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  connecting.wait();
}

}  // namespace
}  // namespace tr::app
