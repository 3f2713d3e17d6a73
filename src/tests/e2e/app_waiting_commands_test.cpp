// The real program while a file peer does not answer: the peer's computer
// takes the connection and says nothing. The window's other commands answer
// at once meanwhile, and the connect ends with the plain text after the
// stream's 30-second time-out.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "e2e/program_util.hpp"
#include "tr/base/unique_fd.hpp"

namespace tr::app {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::PageAddress;
using e2e::Program;

// A listener on 127.0.0.1 whose connections are accepted and never answered.
struct SilentPeer {
  base::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  base::UniqueFd accepted;
  std::uint16_t port = 0;

  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  // True once a connection came, within the wait.
  bool accept_one(std::chrono::milliseconds wait) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    accepted = base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.get() >= 0;
  }
};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(ProgramWaitingCommands, APeerThatNeverAnswersHoldsNeitherTheWindowNorOtherCommands) {
  e2e::ProgramHome home;
  Program program({e2e::kProgram, "--headless"}, home.env());
  const auto page = PageAddress::read_from(program);
  ASSERT_TRUE(page) << "the program printed no address";
  // Calls that come before start-up has made the commands are refused: wait for them.
  for (int i = 0; i < 200 && page->invoke("get_settings").body.find(R"("ok":true)") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  SilentPeer peer;
  const std::string address = "127.0.0.1:" + std::to_string(peer.port);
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

// Ending the program does not wait out a peer that does not answer.
TEST(ProgramWaitingCommands, TheProgramEndsAtOnceWhileAPeerDoesNotAnswer) {
  e2e::ProgramHome home;
  Program program({e2e::kProgram, "--headless"}, home.env());
  const auto page = PageAddress::read_from(program);
  ASSERT_TRUE(page) << "the program printed no address";
  for (int i = 0; i < 200 && page->invoke("get_settings").body.find(R"("ok":true)") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SilentPeer peer;
  auto connecting = std::async(std::launch::async, [&] {
    return page->invoke("peer_connect", R"({"address":"127.0.0.1:)" + std::to_string(peer.port) + R"(","token":"t"})",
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
