// The real program, twice: a second launch with a link hands it to the
// running one and exits 0; the running one has it queued for the page's
// `deep_link_take`, and removes its socket when it ends. The host service
// agent is an instance of its own beside it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_util.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;
using e2e::PageAddress;
using e2e::Program;

TEST(ProgramInstances, ASecondLaunchHandsItsLinkToTheRunningProgram) {
  e2e::ProgramHome home;
  const auto env = home.env();
  Program first({e2e::kProgram, "--headless"}, env);
  const auto page = PageAddress::read_from(first);
  ASSERT_TRUE(page) << "the first program printed no address";
  const fs::path socket = home.runtime / "tovak-remote" / "instance.sock";
  EXPECT_TRUE(fs::exists(socket));

  Program second({e2e::kProgram, "TOVAK://join/42"}, env);
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The running program confirms before it queues: ask until the link is there.
  std::string taken;
  for (int i = 0; i < 100; ++i) {
    auto r = page->invoke("deep_link_take");
    ASSERT_EQ(r.status, 200) << r.body;
    if (r.body != R"({"ok":true,"value":[]})") {
      taken = r.body;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(taken, R"({"ok":true,"value":["tovak://join/42"]})");

  ::kill(first.pid(), SIGTERM);
  const int first_status = first.wait();
  ASSERT_TRUE(WIFEXITED(first_status));
  EXPECT_EQ(WEXITSTATUS(first_status), 0);
  EXPECT_FALSE(fs::exists(socket)) << "the socket goes with the program";
}

// A launch while the running program is on its way out (here busy with a
// benchmark at its slowest when it is told to stop) does not vanish into it:
// it waits for it to be gone and opens the program itself.
TEST(ProgramInstances, ARelaunchDuringAStopOpensTheProgram) {
  e2e::ProgramHome home;
  const auto env = home.env();
  Program first({e2e::kProgram, "--headless"}, env);
  const auto page = PageAddress::ready_from(first);
  ASSERT_TRUE(page) << "the first program printed no address";
  auto bench = std::async(std::launch::async,
                          [&] { return page->invoke("gaming_bench", R"({"count":50000,"rateHz":10})", 60'000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ::kill(first.pid(), SIGTERM);
  Program relaunch({e2e::kProgram, "--headless"}, env);
  const auto relaunched = PageAddress::read_from(relaunch);
  ASSERT_TRUE(relaunched) << "the relaunch handed itself to the program that was stopping";
  EXPECT_EQ(testing::http_request(relaunched->port, "GET", "/index.html").status, 200);
  EXPECT_NE(relaunched->invoke("get_identity").body.find(R"("ok":true)"), std::string::npos);
  const auto first_status = first.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(first_status) << "the stopped program still runs";
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0);
  EXPECT_EQ(bench.get().body, R"({"ok":false,"error":"Tovak Remote is closing."})");

  ::kill(relaunch.pid(), SIGTERM);
  const auto status = relaunch.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The lines a program prints until it ends, without the carriage returns a
// terminal adds.
std::vector<std::string> all_lines(Program& program) {
  std::vector<std::string> lines;
  while (auto l = program.line()) {
    while (!l->empty() && (l->back() == '\r' || l->back() == '\n')) l->pop_back();
    lines.push_back(*l);
  }
  return lines;
}

// A second start while the program runs without a window (a person who lost
// the page's address starts it again) says where the page is: in a terminal
// the address itself, with which the page reaches the running program; into
// a pipe or a log only that it runs, never the run's key.
TEST(ProgramInstances, ASecondStartWhileHeadlessSaysWhereThePageIs) {
  e2e::ProgramHome home;
  const auto env = home.env();
  Program first({e2e::kProgram, "--headless"}, env);
  std::string address;
  while (auto l = first.line()) {
    if (!l->starts_with("http://127.0.0.1:")) continue;
    address = *l;
    while (!address.empty() && address.back() == '\n') address.pop_back();
    break;
  }
  ASSERT_FALSE(address.empty()) << "the first program printed no address";
  const auto key = address.substr(address.find("#k=") + 3);

  // `script` gives the start a terminal, as a person's shell does.
  Program in_terminal({"/usr/bin/script", "-qec", e2e::kProgram + " --headless", "/dev/null"}, env);
  const auto told = all_lines(in_terminal);
  const int terminal_status = in_terminal.wait();
  EXPECT_TRUE(WIFEXITED(terminal_status) && WEXITSTATUS(terminal_status) == 0);
  ASSERT_NE(std::find(told.begin(), told.end(), address), told.end())
      << "the start in a terminal did not say the address:\n"
      << ::testing::PrintToString(told);
  EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                          [](const std::string& l) { return l.starts_with("Tovak Remote is already running"); }));
  // The address reaches the running program, key and all.
  PageAddress told_page;
  told_page.port = static_cast<std::uint16_t>(std::stoi(address.substr(17, address.find('/', 17) - 17)));
  told_page.key = e2e::percent_decoded(key.substr(0, key.find('&')));
  EXPECT_NE(told_page.invoke("get_identity").body.find(R"("ok":true)"), std::string::npos);

  Program piped({e2e::kProgram, "--headless"}, env);
  const auto piped_told = all_lines(piped);
  const int piped_status = piped.wait();
  EXPECT_TRUE(WIFEXITED(piped_status) && WEXITSTATUS(piped_status) == 0);
  ASSERT_EQ(piped_told.size(), 1u) << ::testing::PrintToString(piped_told);
  EXPECT_NE(piped_told[0].find("already running without a window"), std::string::npos) << piped_told[0];
  EXPECT_EQ(piped_told[0].find(key), std::string::npos) << "the run's key went into a pipe";

  ::kill(first.pid(), SIGTERM);
  const int first_status = first.wait();
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
}

// True when the program is still running after `wait`.
bool still_running(Program& program, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(program.pid(), nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The line the agent prints once it hosts.
bool agent_started(Program& agent) {
  while (auto l = agent.line())
    if (l->starts_with("tr-host-service: hosting this session")) return true;
  return false;
}

// Started by its unit before or after the person's program, the agent runs
// beside it: neither hands its launch to the other. A second agent still
// hands over to the first, and a second launch of the program to the program.
TEST(ProgramInstances, TheHostAgentAndTheProgramRunSideBySideInEitherOrder) {
  for (const bool agent_first : {true, false}) {
    SCOPED_TRACE(agent_first ? "agent first" : "program first");
    e2e::ProgramHome home;
    const auto env = home.env();
    const std::vector<std::string> agent_argv = {e2e::kHostService, "agent", "--socket",
                                                 (home.runtime / "host.sock").string()};
    std::optional<Program> agent, program;
    std::optional<PageAddress> page;
    const auto start_agent = [&] {
      agent.emplace(agent_argv, env);
      ASSERT_TRUE(agent_started(*agent)) << "the agent ended instead of hosting";
    };
    const auto start_program = [&] {
      program.emplace(std::vector<std::string>{e2e::kProgram, "--headless"}, env);
      page = PageAddress::read_from(*program);
      ASSERT_TRUE(page) << "the program handed its launch over instead of running";
    };
    // The page port kept for the program's next run is the program's alone.
    const fs::path port_file = home.home.path() / "config" / "tovak-remote" / "bridge-port";
    if (agent_first) {
      ASSERT_NO_FATAL_FAILURE(start_agent());
      EXPECT_FALSE(fs::exists(port_file)) << "the agent kept a page port";
      ASSERT_NO_FATAL_FAILURE(start_program());
    } else {
      ASSERT_NO_FATAL_FAILURE(start_program());
      ASSERT_NO_FATAL_FAILURE(start_agent());
    }
    // An agent that handed over would have ended at once (and been started
    // again by its unit 5 s later, raising the window each time).
    EXPECT_TRUE(still_running(*agent, std::chrono::seconds(2)));
    EXPECT_TRUE(still_running(*program, std::chrono::milliseconds(10)));
    EXPECT_EQ(page->invoke("shell_incoming_allowed").body, R"({"ok":true,"value":true})");
    std::ifstream kept(port_file);
    std::uint16_t kept_port = 0;
    kept >> kept_port;
    EXPECT_EQ(kept_port, page->port);

    for (const auto& argv : {agent_argv, std::vector<std::string>{e2e::kProgram, "--headless"}}) {
      SCOPED_TRACE(argv.front());
      Program later(argv, env);
      const int status = later.wait();
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "handed over to the running one of its kind";
    }
    EXPECT_TRUE(still_running(*agent, std::chrono::milliseconds(10)));
    EXPECT_TRUE(still_running(*program, std::chrono::milliseconds(10)));

    for (Program* p : {&*agent, &*program}) {
      ::kill(p->pid(), SIGTERM);
      const int status = p->wait();
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
}  // namespace tr::app
