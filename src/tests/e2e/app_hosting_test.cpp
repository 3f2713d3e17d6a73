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
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_util.hpp"
#include "tr/base/file.hpp"
#include "tr/base/json.hpp"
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

// A home left hosting whose service is starting behind a proxy: a 503 in the
// service's words, then the proxy's error page, then a portal's page in place
// of the registration, then the service itself. The window program and the
// host service agent both keep asking, say meanwhile that they retry, and
// host once the service answers.
TEST(ProgramHosting, AnErrorPageAtStartIsAskedAgainAndHostingStartsOnceTheServiceAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool has_page;
  };
  const Case cases[] = {
      {"the window program", {e2e::kProgram, "--headless"}, true},
      {"the host service agent", {e2e::kHostService, "agent", "--socket", "/run/tr-host.sock"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RdvTestService rdv;
    ASSERT_TRUE(rdv.start());
    rdv.force_reply("/healthz", 503, R"({"error":"starting"})");
    rdv.force_reply("/healthz", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
    rdv.force_reply("/v1/register", 200, "<!DOCTYPE html><html><body>Sign in to the network</body></html>");
    HostingHome home(rdv.base_url());
    e2e::Program program(c.argv, home.env({"TR_LINK_LOOPBACK=1"}));
    if (c.has_page) {
      const auto page = PageAddress::read_from(program);
      ASSERT_TRUE(page) << "the program printed no address";
      const std::string status = page->invoke("host_status").body;
      if (rdv.device_ids().empty()) {
        EXPECT_NE(status.find(R"("hosting":true)"), std::string::npos) << status;
        EXPECT_NE(status.find(R"("remote":"unreachable")"), std::string::npos) << status;
      }
    }
    // The last page that was not the service's has been met: the service answers from now on.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (rdv.request_count("/v1/register") == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(rdv.request_count("/v1/register"), 0u) << "the program never asked to register";
    const auto answering = std::chrono::steady_clock::now();
    const auto device = announced(rdv, 60s);
    ASSERT_TRUE(device) << "hosting never started";
    const auto took = std::chrono::steady_clock::now() - answering;
    std::printf("%s: hosts %lld ms after the service answers\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 10s);
  }
}

// The program once the file `gate` exists, so that two start at the same
// moment, with its standard error on the same pipe as its output, so that
// what it reports while it starts is read too.
std::vector<std::string> gated(const fs::path& gate, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.001; done; exec \"$@\" 2>&1",
                                  gate.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Its lines up to and including the first that starts with `marker` (all of
// them when none does before it ends).
std::vector<std::string> lines_until(e2e::Program& program, std::string_view marker) {
  std::vector<std::string> out;
  while (auto line = program.line()) {
    out.push_back(*line);
    if (line->starts_with(marker)) break;
  }
  return out;
}

// The process that holds the hosting claim in the home's configuration
// folder, once one does.
std::optional<long> claim_holder(const fs::path& config, std::chrono::seconds wait) {
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (auto text = base::read_file(config / "hosting.lock")) {
      if (auto parsed = base::parse_json(*text); parsed && parsed->is_object() && parsed->contains("pid"))
        return (*parsed)["pid"].get<long>();
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// At login the person's program (autostarted) and the host service agent (a
// user service) start at the same moment on one home with hosting left on.
// Every time: both have their engine, they are one device, one hosts, and
// once it stops the other hosts within 10 s.
TEST(ProgramsStartedTogether, BothHaveTheirEngineAndTheOtherHostsOnceTheHolderStops) {
  constexpr int kRounds = 20;
  int rounds_ok = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::RdvTestService rdv;
    ASSERT_TRUE(rdv.start());
    HostingHome home(rdv.base_url());
    std::optional<e2e::Program> program;
    std::optional<e2e::Program> agent;
    const fs::path gate = home.home.path() / "go";
    program.emplace(gated(gate, {e2e::kProgram, "--headless"}), home.env({"TR_LINK_LOOPBACK=1"}));
    agent.emplace(gated(gate, {e2e::kHostService, "agent", "--socket", "/run/tr-host.sock"}),
                  home.env({"TR_LINK_LOOPBACK=1"}));
    std::ofstream{gate};
    // Each says it runs once its start-up, the engine's included, is done.
    auto program_start = std::async(std::launch::async, [&] { return lines_until(*program, "http://127.0.0.1:"); });
    auto agent_start = std::async(std::launch::async, [&] { return lines_until(*agent, "tr-host-service: hosting"); });
    const auto program_lines = program_start.get();
    const auto agent_lines = agent_start.get();
    bool engines = true;
    for (const auto* lines : {&program_lines, &agent_lines}) {
      for (const auto& line : *lines) {
        const bool failed = line.find("engine failed to start") != std::string::npos;
        EXPECT_FALSE(failed) << line;
        engines = engines && !failed;
      }
    }
    ASSERT_TRUE(!program_lines.empty() && program_lines.back().starts_with("http://127.0.0.1:"))
        << "the program did not start";
    ASSERT_TRUE(!agent_lines.empty() && agent_lines.back().starts_with("tr-host-service: hosting"))
        << "the agent did not start";

    const auto device = announced(rdv, 60s);
    ASSERT_TRUE(device) << "neither hosted";
    EXPECT_EQ(rdv.device_ids().size(), 1u) << "the two started as two devices";
    const auto holder = claim_holder(home.home.path() / "config" / "tovak-remote", 10s);
    ASSERT_TRUE(holder) << "no process holds the hosting claim";
    const bool program_hosts = *holder == program->pid();
    ASSERT_TRUE(program_hosts || *holder == agent->pid()) << "the claim is held by process " << *holder;

    auto& hosting = program_hosts ? program : agent;
    const auto before = rdv.candidates_of(*device);
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(hosting->pid(), SIGTERM);
    hosting->wait();
    hosting.reset();
    const auto took = ms_until_announced_anew(rdv, *device, before, stopped, 10s);
    EXPECT_TRUE(took) << "the " << (program_hosts ? "agent" : "program")
                      << " did not host within 10 s of the other's stop";
    if (took && engines) ++rounds_ok;
    if (took)
      std::printf("round %d: the %s hosted first; the other hosts %lld ms after its stop\n", round,
                  program_hosts ? "program" : "agent", *took);
  }
  std::printf("%d of %d rounds: both had their engine and the other took over\n", rounds_ok, kRounds);
}

// The program hosts; a folder of the program's is renamed under it; a second
// program started on the same home (in another session) is still refused
// hosting this device, and told which program hosts it.
TEST(ProgramHosting, ARenamedFolderLetsNoSecondProcessHostTheDevice) {
  struct Case {
    const char* name;
    const char* base;  // the XDG base folder under the home
  };
  const Case cases[] = {
      {"the configuration folder", "config"},
      {"the data folder", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RdvTestService rdv;
    ASSERT_TRUE(rdv.start());
    HostingHome home(rdv.base_url());
    e2e::Program first({e2e::kProgram, "--headless"}, home.env({"TR_LINK_LOOPBACK=1"}));
    ASSERT_TRUE(PageAddress::read_from(first));
    const auto device = announced(rdv, 60s);
    ASSERT_TRUE(device) << "the first program never hosted";
    const auto first_addresses = rdv.candidates_of(*device);

    const fs::path folder = home.home.path() / c.base / "tovak-remote";
    fs::rename(folder, folder.string() + ".moved");

    // Started in a session of its own (another runtime folder), it is a
    // program of its own, not a second launch handed to the first.
    const fs::path other_session = home.home.path() / "run-other";
    fs::create_directories(other_session);
    fs::permissions(other_session, fs::perms::owner_all);
    std::vector<std::string> env;
    for (auto& e : home.env({"TR_LINK_LOOPBACK=1"}))
      env.push_back(e.starts_with("XDG_RUNTIME_DIR=") ? "XDG_RUNTIME_DIR=" + other_session.string() : e);
    e2e::Program second({e2e::kProgram, "--headless"}, env);
    const auto page = PageAddress::ready_from(second);
    ASSERT_TRUE(page);
    const std::string first_hosts =
        "This computer is already hosted by Tovak Remote (process " + std::to_string(first.pid()) + ").";
    const auto refused = page->invoke("host_set_enabled", R"({"enabled":true})");
    EXPECT_EQ(refused.body, R"({"ok":false,"error":")" + first_hosts +
                                R"( Only one program hosts it at a time: switch hosting off there first."})");
    const auto status = page->invoke("host_status");
    EXPECT_NE(status.body.find(R"("hosting":false)"), std::string::npos) << status.body;
    EXPECT_NE(status.body.find(R"("hostedElsewhere":")" + first_hosts + "\""), std::string::npos) << status.body;
    EXPECT_EQ(rdv.candidates_of(*device), first_addresses) << "the second program hosted the device beside the first";
  }
}

// What a shown identity's page answer holds: the ID and the code, once the
// page has them (it has none before this computer has registered).
std::optional<std::pair<std::string, std::string>> shown_identity(const PageAddress& page, std::chrono::seconds wait) {
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    const std::string body = page.invoke("get_identity").body;
    if (auto parsed = base::parse_json(body); parsed && parsed->is_object() && (*parsed)["ok"] == true) {
      const auto& id = (*parsed)["value"];
      return std::pair{id["deviceId"].get<std::string>(), id["oneTimeCode"].get<std::string>()};
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A host restarted with hosting left on shows its ID and code while it
// starts to host; a viewer that connects with them that very moment gets
// the picture, however the host's last run ended.
TEST(ProgramHosting, AViewerConnectingTheMomentARestartedHostShowsItsIdGetsThePicture) {
  struct Case {
    const char* name;
    int signal;  // how the host's last run ended
  };
  const Case cases[] = {
      {"after an orderly stop", SIGTERM},
      {"after it was killed outright", SIGKILL},
  };
  constexpr int kRoundsPerCase = 5;
  test::RdvTestService rdv;
  ASSERT_TRUE(rdv.start());
  HostingHome host_home(rdv.base_url());
  // The viewer's own home, with hosting off.
  e2e::ProgramHome viewer_home;
  std::vector<std::string> viewer_env;
  for (auto& e : viewer_home.env()) viewer_env.push_back(e.starts_with("TR_RDV=") ? "TR_RDV=" + rdv.base_url() : e);
  viewer_env.push_back("TR_LINK_LOOPBACK=1");
  e2e::Program viewer({e2e::kProgram, "--headless"}, viewer_env);
  const auto viewer_page = PageAddress::ready_from(viewer);
  ASSERT_TRUE(viewer_page);
  const auto viewer_id = shown_identity(*viewer_page, 30s);
  ASSERT_TRUE(viewer_id) << "the viewer never registered";

  int pictures = 0;
  int rounds = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < kRoundsPerCase; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ++rounds;
      {
        // The run before: it hosts, then ends.
        e2e::Program before({e2e::kProgram, "--headless"}, host_home.env({"TR_LINK_LOOPBACK=1"}));
        const auto page = PageAddress::read_from(before);
        ASSERT_TRUE(page);
        ASSERT_TRUE(shown_identity(*page, 30s));
        ASSERT_TRUE(announced(rdv, 30s)) << "the host's last run never hosted";
        ::kill(before.pid(), c.signal);
        before.wait();
      }
      e2e::Program host({e2e::kProgram, "--headless"}, host_home.env({"TR_LINK_LOOPBACK=1"}));
      const auto page = PageAddress::read_from(host);
      ASSERT_TRUE(page);
      const auto shown = shown_identity(*page, 30s);
      ASSERT_TRUE(shown) << "the host never showed its ID and code";
      const auto asked = std::chrono::steady_clock::now();
      const auto connected = viewer_page->invoke("connect",
                                                 R"({"req":{"deviceId":")" + shown->first + R"(","secret":")" +
                                                     shown->second + R"(","secretKind":"oneTimeCode"}})",
                                                 60'000);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
      EXPECT_NE(connected.body.find(R"("ok":true)"), std::string::npos) << connected.body;
      EXPECT_EQ(connected.body.find("firewall"), std::string::npos) << connected.body;
      // The host's side of it: the viewer's session, its picture under way.
      std::string hosted;
      bool streams = false;
      for (const auto until = std::chrono::steady_clock::now() + 20s;
           !streams && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        hosted = page->invoke("host_sessions").body;
        streams = hosted.find(R"("deviceId":")" + viewer_id->first + "\"") != std::string::npos;
      }
      EXPECT_TRUE(streams) << hosted;
      if (connected.body.find(R"("ok":true)") != std::string::npos && streams) ++pictures;
      std::printf("%s, round %d: connect answered after %lld ms: %s\n", c.name, round, static_cast<long long>(took),
                  connected.body.substr(0, 160).c_str());
      if (auto session = base::parse_json(connected.body); session && (*session)["ok"] == true)
        (void)viewer_page->invoke("end_session",
                                  R"({"sessionId":")" + (*session)["value"]["sessionId"].get<std::string>() + "\"}");
    }
  }
  std::printf("%d of %d viewers got the picture\n", pictures, rounds);
}

}  // namespace
}  // namespace tr::app
