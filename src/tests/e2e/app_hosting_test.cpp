// The real program hosting this computer through the rendezvous stand-in:
// every orderly stop takes this computer's addresses back before the program
// ends, so that a viewer is told at once it is offline; and of the person's
// program and the host service agent, only one hosts at a time, the other
// taking over once it stops.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_util.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;
using e2e::PageAddress;
using namespace std::chrono_literals;

// A home whose program hosts as soon as it starts (the person left the
// switch on), with the rendezvous stand-in as its service.
struct HostingHome : e2e::ProgramHome {
  explicit HostingHome(const std::string& rdv_url) : rdv(rdv_url) {
    const fs::path config = home.path() / "config" / "tovak-remote";
    fs::create_directories(config);
    std::ofstream(config / "hosting.json") << R"({"enabled":true})";
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> out;
    for (auto& e : ProgramHome::env())
      if (!e.starts_with("TR_RDV=")) out.push_back(e);
    out.push_back("TR_RDV=" + rdv);
    for (auto& e : more) out.push_back(std::move(e));
    return out;
  }
  std::string rdv;
};

// The stand-in's one device, once it has this computer's addresses.
std::optional<std::uint64_t> announced(const test::RdvTestService& rdv, std::chrono::seconds wait) {
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    for (auto id : rdv.device_ids())
      if (!rdv.candidates_of(id).empty()) return id;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// How long from `since` until the device's addresses are announced anew (not
// `before`, the addresses of a process that has stopped, or none); nothing
// when they are not within `wait` of `since`.
std::optional<long long> ms_until_announced_anew(const test::RdvTestService& rdv, std::uint64_t device,
                                                 const std::vector<std::string>& before,
                                                 std::chrono::steady_clock::time_point since,
                                                 std::chrono::seconds wait) {
  while (std::chrono::steady_clock::now() < since + wait) {
    const auto now = rdv.candidates_of(device);
    if (!now.empty() && now != before)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// However it is launched (the person's desktop program with its window, the
// program without a window, the host service agent), a program told to stop
// takes its addresses back before it ends.
TEST(ProgramHosting, EveryOrderlyStopTakesTheAddressesBackFirst) {
  auto xvfb = testsupport::Xvfb::start(1280, 720);
  ASSERT_TRUE(xvfb) << "no virtual display";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool display;
    bool toolkit = false;  // GTK and WebKit, whose libraries keep some memory to the end
  };
  const std::vector<Case> cases = {
      {"the desktop program with its window", {e2e::kProgram}, true, true},
      {"the program without a window", {e2e::kProgram, "--headless"}, false},
      {"the host service agent", {e2e::kHostService, "agent", "--socket", "/run/tr-host.sock"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RdvTestService rdv;
    ASSERT_TRUE(rdv.start());
    HostingHome home(rdv.base_url());
    std::vector<std::string> more = {"TR_LINK_LOOPBACK=1"};
    if (c.display) more.push_back("DISPLAY=" + xvfb->display());
    // fontconfig, D-Bus and JavaScriptCore hold memory past exit that the leak
    // check would count as the program's.
    if (c.toolkit) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      more.push_back("ASAN_OPTIONS=" + std::string(asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    }
    e2e::Program program(c.argv, home.env(more));
    const auto device = announced(rdv, 60s);
    ASSERT_TRUE(device) << "the program never announced its addresses";

    const auto asked = std::chrono::steady_clock::now();
    const auto ms_since = [&] {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    };
    ::kill(program.pid(), SIGTERM);
    long long withdrawn_ms = -1;
    // Until it has ended (looked at without reaping it).
    const auto running = [&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    while (withdrawn_ms < 0 && running()) {
      if (rdv.candidates_of(*device).empty()) withdrawn_ms = ms_since();
      std::this_thread::sleep_for(10ms);
    }
    const int status = program.wait();
    const long long ended_ms = ms_since();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(rdv.candidates_of(*device).empty()) << "the program ended with its addresses still announced";
    std::printf("%s: addresses taken back %lld ms after SIGTERM, ended after %lld ms\n", c.name, withdrawn_ms,
                ended_ms);
  }
}

// The agent hosts; the person's program, started after it, is refused and
// says who hosts until the agent stops, and then hosts by itself.
TEST(ProgramHosting, ASecondProcessIsRefusedAndToldWhoHosts) {
  test::RdvTestService rdv;
  ASSERT_TRUE(rdv.start());
  HostingHome home(rdv.base_url());
  std::optional<e2e::Program> agent;
  agent.emplace(std::vector<std::string>{e2e::kHostService, "agent", "--socket", "/run/tr-host.sock"},
                home.env({"TR_LINK_LOOPBACK=1"}));
  const auto device = announced(rdv, 60s);
  ASSERT_TRUE(device);

  e2e::Program program({e2e::kProgram, "--headless"}, home.env({"TR_LINK_LOOPBACK=1"}));
  const auto page = PageAddress::read_from(program);
  ASSERT_TRUE(page);
  const std::string agent_hosts =
      "This computer is already hosted by the host service (process " + std::to_string(agent->pid()) + ").";
  auto status = page->invoke("host_status");
  EXPECT_NE(status.body.find(R"("hosting":false)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("hostedElsewhere":")" + agent_hosts + "\""), std::string::npos) << status.body;
  auto refused = page->invoke("host_set_enabled", R"({"enabled":true})");
  EXPECT_EQ(refused.body, R"({"ok":false,"error":")" + agent_hosts +
                              R"( Only one program hosts it at a time: switch hosting off there first."})");

  // Its switch is on: once the agent has stopped it hosts without being asked again.
  const auto agent_addresses = rdv.candidates_of(*device);
  const auto stopped = std::chrono::steady_clock::now();
  ::kill(agent->pid(), SIGTERM);
  agent->wait();
  agent.reset();
  const auto took = ms_until_announced_anew(rdv, *device, agent_addresses, stopped, 10s);
  EXPECT_TRUE(took) << "the program did not host within 10 s of the agent's stop";
  if (took) std::printf("the program hosts %lld ms after the agent was told to stop\n", *took);
  status = page->invoke("host_status");
  EXPECT_NE(status.body.find(R"("hosting":true)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("hostedElsewhere":null)"), std::string::npos) << status.body;
  auto hosting = page->invoke("host_set_enabled", R"({"enabled":true})");
  EXPECT_NE(hosting.body.find(R"("hosting":true)"), std::string::npos) << hosting.body;
}

// The program hosts; the agent, started after it with the switch left on, is
// refused and waits. However the program stops, the agent hosts within 10 s
// (its addresses announced in place of the program's).
TEST(ProgramHosting, TheAgentHostsOnceTheProgramStops) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {
      {"an orderly stop", SIGTERM},
      {"killed outright", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RdvTestService rdv;
    ASSERT_TRUE(rdv.start());
    HostingHome home(rdv.base_url());
    std::optional<e2e::Program> program;
    program.emplace(std::vector<std::string>{e2e::kProgram, "--headless"}, home.env({"TR_LINK_LOOPBACK=1"}));
    const auto device = announced(rdv, 60s);
    ASSERT_TRUE(device) << "the program never announced its addresses";
    const auto program_addresses = rdv.candidates_of(*device);

    e2e::Program agent({e2e::kHostService, "agent", "--socket", "/run/tr-host.sock"}, home.env({"TR_LINK_LOOPBACK=1"}));
    // It has started (and been refused) once it says it runs.
    bool started = false;
    while (auto line = agent.line()) {
      if ((started = line->starts_with("tr-host-service: hosting this session"))) break;
    }
    ASSERT_TRUE(started) << "the agent did not start";
    EXPECT_EQ(rdv.candidates_of(*device), program_addresses) << "the agent hosted beside the program";

    const auto stopped = std::chrono::steady_clock::now();
    ::kill(program->pid(), c.signal);
    program->wait();
    program.reset();
    const auto took = ms_until_announced_anew(rdv, *device, program_addresses, stopped, 10s);
    EXPECT_TRUE(took) << "the agent did not host within 10 s of the program's stop";
    if (took) std::printf("%s: the agent hosts %lld ms after the program was stopped\n", c.name, *took);
  }
}

}  // namespace
}  // namespace tr::app
