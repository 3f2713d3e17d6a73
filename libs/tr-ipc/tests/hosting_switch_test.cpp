// The hosting switch through the dispatcher, against a real engine whose
// hosting part has no rendezvous worker (its host loop ends at once, the run
// flag stays as the switch set it), and the admission objects it builds.

#include "tr/ipc/hosting_switch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/base/json.hpp"
#include "tr/base/thread.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/engine/store.hpp"
#include "tr/host_service/access_log.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/ipc/session_commands.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;
using test::err;
using test::ok;

// The whole answer is compared as text, so key order and spacing count as much as the values. With
// no worker and no unavailable reason the fixture's engine reports remote as "on".
constexpr std::string_view kOn =
    R"({"hosting":true,"inputInjection":true,"screenCapturePermitted":false,"remote":"on","screenSource":false,)"
    R"("hostedElsewhere":null,"remoteError":null})";
// Differs from kOn in the hosting value alone. A status with hostedElsewhere or remoteError filled
// in matches neither, and tests for those parse the JSON or build their own text.
constexpr std::string_view kOff =
    R"({"hosting":false,"inputInjection":true,"screenCapturePermitted":false,"remote":"on","screenSource":false,)"
    R"("hostedElsewhere":null,"remoteError":null})";

// Drives the commands by name through a real dispatcher and engine, with files in a temporary
// folder. A test can call make again to stand for a new start of the program: engine, dispatcher
// and commands are new, while the files in dir_ stay.
class HostingSwitchTest : public ::testing::Test {
 protected:
  // The default is an engine with a hosting part but no worker, and no reason for remote
  // connections to be unavailable.
  void SetUp() override { make(std::make_shared<engine::HostingState>(), std::nullopt); }

  // A null hosting together with a text in unavailable stands for an engine without the rendezvous
  // service. The assertion inside leaves make alone, so a test body that calls it goes on after a
  // failure here.
  void make(std::shared_ptr<engine::HostingState> hosting, std::optional<std::string> unavailable) {
    // The old dispatcher goes before the engine and services behind it are replaced.
    dispatcher_.reset();
    // The folder is the same at each call, so a rebuilt engine loads the store an earlier one
    // used.
    auto store = engine::load_store(dir_.path() / "engine");
    ASSERT_TRUE(store) << store.error().text;
    engine_ = std::make_shared<Engine>(unavailable, nullptr, std::move(*store), hosting, false);
    // The fake engine just fills the service set; the next line puts the real engine in its place.
    services_ = test::fake_services(std::make_shared<test::FakeEngine>());
    services_.video->engine = engine_;
    services_.permissions = std::make_shared<test::FixedPermissions>(true, false);
    // Runs anew at each call and reads engine_ at that moment, so it follows the engine of the
    // latest make. It looks in two places: the configuration folder and the claim folder of this
    // engine's device.
    services_.hosted_elsewhere = [this] {
      return hosted_elsewhere([this]() -> base::Result<std::filesystem::path, std::string> { return config_dir(); },
                              device_claim_folder(*engine_, claims_dir()));
    };
    dispatcher_ = std::make_unique<Dispatcher>(services_);
    SessionCommandsConfig config;
    config.video = services_.video;
    config.hosting.config_dir = [this]() -> base::Result<std::filesystem::path, std::string> { return config_dir(); };
    config.hosting.credentials = std::make_shared<host_service::MemoryCredentialStore>();
    config.hosting.permissions = services_.permissions;
    config.hosting.incoming = services_.incoming;
    // Each thread the commands start comes through here, which lets a test count host loops, make
    // a start fail or put an empty thread in place of a loop. The count comes first, so a start
    // that then fails is counted too.
    config.hosting.spawn = [this](std::string name,
                                  std::function<void()> body) -> base::Result<std::thread, std::string> {
      // Host loops only: each loop brings its own session reaper along.
      if (name == "tr-eng-host") ++spawns_;
      // This text comes back at the end of the error the switch reports, so the test of a failed
      // start expects the same words.
      if (spawn_fails_) return base::Err{std::string("Resource temporarily unavailable")};
      // A worker without a rendezvous client cannot poll: its loop is not run.
      if (!run_host_loops_ && name == "tr-eng-host") return std::thread([] {});
      // Other threads, such as the session reaper, run for real even when host loops do not.
      return base::spawn_named(std::move(name), std::move(body));
    };
    // restore_hosting reads this file. It lies in the configuration folder, so it survives a
    // second make and the next "start" finds it.
    config.hosting.remembered_file = config_dir() / std::string(kHostingFileName);
    config.hosting.device_claims_dir = claims_dir();
    commands_ = std::make_shared<SessionCommands>(std::move(config));
    register_session_commands(*dispatcher_, commands_);
  }
  // Two levels below the temporary folder and not created by the fixture. Tests that need it
  // before hosting has been switched on create it themselves, and the owner-only test checks both
  // levels.
  std::filesystem::path config_dir() const { return dir_.path() / "config" / "tovak-remote"; }
  // A tree apart from config_dir, so that a device's claim and the folder's claim can be held
  // independently of each other.
  ConfigDir claims_dir() const {
    return [this]() -> base::Result<std::filesystem::path, std::string> { return dir_.path() / "state" / "hosting"; };
  }
  // Gives back success and refusal alike. On success the JSON is the status after the switch,
  // which is why tests compare it with kOn and kOff.
  InvokeResult set(bool on) {
    return test::call(*dispatcher_, "host_set_enabled", on ? R"({"enabled":true})" : R"({"enabled":false})").result;
  }
  InvokeResult status() { return test::call(*dispatcher_, "host_status", "{}").result; }

  // Declared first and so destroyed last, after the engine and commands that keep files in it.
  testsupport::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  Services services_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<SessionCommands> commands_;
  // Atomic because a switch that waits for another process starts its loop from a different
  // thread, while the test polls this count.
  std::atomic<int> spawns_{0};
  // Both flags are read when a thread is started, not when make runs, so a test can change them
  // between two switches.
  bool spawn_fails_ = false;
  bool run_host_loops_ = true;
};

// Switching to the state already reached succeeds and changes nothing. The loop count is a running
// total: 1 after the first on, still 1 through the repeats and both offs, 2 after the second real
// on.
TEST_F(HostingSwitchTest, OnOffOnStartsOneLoopPerTurnOn) {
  struct Step {
    std::string name;
    bool on;
    std::string_view answer;
    // Host loops started since the beginning of the test, not in this step.
    int spawns;
  };
  const std::vector<Step> steps = {
      {"on", true, kOn, 1},           {"on again starts nothing", true, kOn, 1},
      {"off", false, kOff, 1},        {"off again", false, kOff, 1},
      {"on once more", true, kOn, 2},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(set(s.on), ok(std::string(s.answer))) << s.name;
    EXPECT_EQ(spawns_.load(), s.spawns) << s.name;
    // A separate status call must agree with the answer the switch gave.
    EXPECT_EQ(status(), ok(std::string(s.answer))) << s.name;
  }
}

constexpr const char* kClaimFolderVar = "TR_HOSTING_CLAIM_FOLDER";

// Run again as another process of the program (the host service agent): it
// claims hosting in the folder named in its environment, or says why not,
// and holds the claim until its input ends.
TEST(HostingClaimChild, HoldsTheClaimUntilItsInputEnds) {
  // In an ordinary run of the whole test program the variable is not set, so this test is skipped
  // and claims nothing.
  const char* folder = std::getenv(kClaimFolderVar);
  if (folder == nullptr) GTEST_SKIP() << "run by HostingSwitchTest as another process";
  // The result stays in this variable until the test returns, and the claim is held as long.
  auto claim = HostingClaim::take(folder, kHostedByAgent);
  // One line, told apart by its first word: the parent waits for "claimed" or "refused " and
  // compares what follows it on the line.
  std::printf("%s\n", claim ? "claimed" : ("refused " + claim.error().text).c_str());
  // Output to a pipe is buffered, and the process blocks in read next. Without the flush the
  // parent would wait for a line that has not left this process.
  std::fflush(stdout);
  char byte;
  // What is read is thrown away. The loop ends when read gives 0 at the end of input or -1 on an
  // error.
  while (::read(0, &byte, 1) > 0) {}
}

// Two processes of the program (the person's and the host service agent)
// never host this computer at once: the second to switch on is refused and
// told which one hosts, the page's status says so, and once the first lets
// go the second can host.
TEST_F(HostingSwitchTest, OneProcessHostsThisComputerAtATime) {
  // Starts this same test binary again, which /proc/self/exe names, with a filter that leaves just
  // the claiming test. The folder to claim goes along in the environment.
  const auto other_process = [this] {
    return std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=HostingClaimChild.*"},
        std::vector<std::string>{std::string(kClaimFolderVar) + "=" + config_dir().string()});
  };
  // This process has not hosted yet, so the folder to be claimed has to be made here.
  std::filesystem::create_directories(config_dir());
  auto agent = other_process();
  // Waits until the child holds the claim, so the switch below cannot get there first. The rest of
  // the line after "claimed" is empty.
  ASSERT_EQ(agent->line_starting("claimed"), "");
  // Holds the child's process id, so a match shows that the message describes the actual holder
  // and not just some holder.
  const std::string agent_hosts =
      "This computer is already hosted by the host service (process " + std::to_string(agent->pid()) + ").";
  // The refusal is the status sentence plus advice on what to do; hostedElsewhere below carries
  // the first sentence alone.
  EXPECT_EQ(set(true), err(agent_hosts + " Only one program hosts it at a time: switch hosting off there first."));
  EXPECT_EQ(spawns_.load(), 0) << "a second host loop started";
  // Parsed instead of compared with kOff, since hostedElsewhere is a text here and not null.
  auto off = base::parse_json(status().json);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["hosting"], false);
  EXPECT_EQ((*off)["hostedElsewhere"], agent_hosts);

  agent.reset();  // the agent stops: the system lets its claim go
  // The refused switch was left waiting and may have begun to host by itself by now. The answer is
  // the same either way, because on while hosting changes nothing.
  EXPECT_EQ(set(true), ok(std::string(kOn)));
  // Now the roles are turned round: the child is refused, and the message names this process by
  // its own id.
  auto second = other_process();
  EXPECT_EQ(second->line_starting("refused "), "This computer is already hosted by Tovak Remote (process " +
                                                   std::to_string(::getpid()) +
                                                   "). Only one program hosts it at a time: switch hosting off "
                                                   "there first.");
  EXPECT_EQ(set(false), ok(std::string(kOff)));
  // The second child was refused and holds nothing, so this one can fail only if this process
  // still has the claim.
  auto third = other_process();
  EXPECT_EQ(third->line_starting("claimed"), "") << "switching off kept the claim";
}

// A process whose switch is on but finds this computer hosted by the other
// waits for it, however its switch came to be on, and hosts once the other
// has stopped; meanwhile its page says who hosts. Switching off stops the
// wait.
TEST_F(HostingSwitchTest, TheOneRefusedHostsOnceTheOtherStops) {
  struct Case {
    const char* name;
    // Gets the full refusal text. The case that restores the switch from its file ignores it, as
    // restoring reports success even when another process hosts.
    std::function<void(const std::string& refusal)> switch_on;
    bool off_while_waiting = false;
  };
  const Case cases[] = {
      {"left on at the last start",
       [this](const std::string&) {
         // The temporary stream is closed at the end of this statement, so the file is complete
         // before restore_hosting reads it.
         std::ofstream(config_dir() / std::string(kHostingFileName)) << R"({"enabled":true})";
         EXPECT_TRUE(commands_->restore_hosting().ok());
       }},
      {"switched on by hand", [this](const std::string& refusal) { EXPECT_EQ(set(true), err(refusal)); }},
      {"switched off while it waits", [this](const std::string& refusal) { EXPECT_EQ(set(true), err(refusal)); }, true},
  };
  std::filesystem::create_directories(config_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New commands for each case, so no switch or wait of the case before carries over. The count
    // is set to zero after that, not before.
    make(std::make_shared<engine::HostingState>(), std::nullopt);
    spawns_ = 0;
    auto agent = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=HostingClaimChild.*"},
        std::vector<std::string>{std::string(kClaimFolderVar) + "=" + config_dir().string()});
    ASSERT_EQ(agent->line_starting("claimed"), "");
    const std::string agent_hosts =
        "This computer is already hosted by the host service (process " + std::to_string(agent->pid()) + ").";
    // By now the child's claim is certain, so each way of switching on meets a computer that is
    // taken.
    c.switch_on(agent_hosts + " Only one program hosts it at a time: switch hosting off there first.");
    auto waiting = base::parse_json(status().json);
    ASSERT_TRUE(waiting);
    EXPECT_EQ((*waiting)["hosting"], false);
    EXPECT_EQ((*waiting)["hostedElsewhere"], agent_hosts);
    // The other process still hosts at this point, so the answer to off names it and cannot equal
    // kOff. Just the hosting value is looked for.
    if (c.off_while_waiting) {
      const InvokeResult off = set(false);
      EXPECT_TRUE(off.ok) << off.json;
      EXPECT_NE(off.json.find(R"("hosting":false)"), std::string::npos) << off.json;
    }

    // Taken before the child is ended, so the time printed below includes the child's own
    // shutdown.
    const auto stopped = std::chrono::steady_clock::now();
    agent.reset();  // the agent stops: the system lets its claim go
    if (c.off_while_waiting) {
      // Shows that something does not happen: a wait that had outlived the switch would get its
      // chance to host in these three seconds, with the claim now free.
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(spawns_.load(), 0) << "it hosted after it was switched off";
      EXPECT_EQ(status(), ok(std::string(kOff)));
      continue;
    }
    while (spawns_.load() == 0 && std::chrono::steady_clock::now() - stopped < 10s) std::this_thread::sleep_for(20ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    // Exactly one: the wait must lead to a loop, and not to more than one.
    EXPECT_EQ(spawns_.load(), 1) << "it did not host within 10 s of the other's stop";
    EXPECT_EQ(status(), ok(std::string(kOn)));
    std::printf("%s: hosting %lld ms after the other stopped\n", c.name, static_cast<long long>(took.count()));
    // Ends the loop and gives up the claim, so that the next case's child can take it.
    EXPECT_EQ(set(false), ok(std::string(kOff)));
  }
}

// Removing the file that names the holder does not free this computer: the
// claim is not that file.
TEST_F(HostingSwitchTest, RemovingTheHolderFileLetsNoSecondProcessHost) {
  std::filesystem::create_directories(config_dir());
  testsupport::ChildProcess agent({"/proc/self/exe", "--gtest_filter=HostingClaimChild.*"},
                                  {std::string(kClaimFolderVar) + "=" + config_dir().string()});
  ASSERT_EQ(agent.line_starting("claimed"), "");
  // remove gives true only if the file was there, so this also checks that the holder had written
  // it.
  ASSERT_TRUE(std::filesystem::remove(config_dir() / std::string(kHostingLockName)));
  const InvokeResult on = set(true);
  EXPECT_FALSE(on.ok) << on.json;
  // rfind from position 0 with result 0 means "starts with".
  EXPECT_EQ(on.json.rfind("This computer is already hosted by ", 0), 0u) << on.json;
  EXPECT_EQ(spawns_.load(), 0) << "a second host loop started";
  const auto status_now = base::parse_json(status().json);
  ASSERT_TRUE(status_now);
  EXPECT_EQ((*status_now)["hosting"], false);
  // The file is the source of the process id and the name. With it gone the claim is still
  // noticed, but the holder can only be called another program.
  EXPECT_EQ((*status_now)["hostedElsewhere"], "This computer is already hosted by another program.");
  // Ends the wait that the refused switch left behind, while the child still holds the claim.
  // Otherwise hosting could begin when the child is ended on leaving the test.
  EXPECT_TRUE(set(false).ok);
}

// The claim follows the device: another process holding this device's claim
// refuses hosting here even where the folder beside the access log is free
// (a process whose configuration folder was renamed away, or one of its
// own), and this process, hosting, holds the device's claim.
TEST_F(HostingSwitchTest, AnotherProcessHostingTheDeviceRefusesWhateverTheFolder) {
  auto hosting = std::make_shared<engine::HostingState>();
  // The worker gives the engine a device key. Its client is null, which is enough because the loop
  // that would poll through it is not run here.
  hosting->worker = std::make_shared<engine::RdvWorker>(nullptr, rdv_client::DeviceKey::generate());
  hosting->worker->set_device_id(1);
  run_host_loops_ = false;
  make(hosting, std::nullopt);
  const auto device = device_claim_folder(*engine_, claims_dir());
  ASSERT_TRUE(device);
  // The device's claim folder lies directly under the claims folder and has nothing to do with
  // config_dir.
  EXPECT_EQ(device->parent_path(), dir_.path() / "state" / "hosting");
  // Unlike the helpers in the tests above, this one takes the folder, so that the child can claim
  // the device's folder and leave config_dir alone.
  const auto claiming = [](const std::filesystem::path& folder) {
    return std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/proc/self/exe", "--gtest_filter=HostingClaimChild.*"},
        std::vector<std::string>{std::string(kClaimFolderVar) + "=" + folder.string()});
  };

  auto agent = claiming(*device);
  ASSERT_EQ(agent->line_starting("claimed"), "");
  const std::string agent_hosts =
      "This computer is already hosted by the host service (process " + std::to_string(agent->pid()) + ").";
  // The same words as when the configuration folder is claimed, though here the device's claim is
  // the one that refuses.
  EXPECT_EQ(set(true), err(agent_hosts + " Only one program hosts it at a time: switch hosting off there first."));
  EXPECT_EQ(spawns_.load(), 0) << "a second host loop started";
  auto off = base::parse_json(status().json);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["hostedElsewhere"], agent_hosts);
  // Asked without the device's folder, the check finds nobody. That proves the refusal above came
  // from the device's claim.
  EXPECT_FALSE(hosted_elsewhere([this]() -> base::Result<std::filesystem::path, std::string> { return config_dir(); }))
      << "the folder beside the access log is free";

  agent.reset();
  // It waits for the device, as for the folder, and hosts once it is free.
  for (int i = 0; i < 500 && spawns_.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  // The loop above gives up after 500 rounds of 20 ms, about 10 s, so a wait that never ends shows
  // up here as 0.
  EXPECT_EQ(spawns_.load(), 1);
  // Tries the device's folder itself, to show that this process holds that claim while it hosts.
  auto second = claiming(*device);
  EXPECT_EQ(second->line_starting("refused "), "This computer is already hosted by Tovak Remote (process " +
                                                   std::to_string(::getpid()) +
                                                   "). Only one program hosts it at a time: switch hosting off "
                                                   "there first.");
  EXPECT_TRUE(set(false).ok);
  auto third = claiming(*device);
  EXPECT_EQ(third->line_starting("claimed"), "") << "switching off kept the device's claim";
}

// What a holder writes of itself is shown only as a process id and one of the
// program's own names; any other words are not.
TEST(HostingClaimTest, OnlyAProcessIdAndAKnownProgramNameAreShown) {
  testsupport::TempDir dir;
  // Held for the whole test. The cases change what the holder file says, never whether somebody
  // holds the claim.
  auto claim = HostingClaim::take(dir.path(), kHostedByWindow);
  ASSERT_TRUE(claim.ok());
  struct Case {
    const char* name;
    std::string words;
    std::string shown;
  };
  // The process id and the name are judged separately, so a bad one does not spoil the other. With
  // pid 99999999999, far above the 32-bit limit of 2147483647, the number is dropped and "Tovak
  // Remote" stays. With pid 1 and unknown words in "by", the number stays and the words become
  // "another program".
  const Case cases[] = {
      {"the program's own words", R"({"pid":4242,"by":"the host service"})",
       "This computer is already hosted by the host service (process 4242)."},
      {"words of its own", R"({"pid":1,"by":"<b>Your administrator</b>. Call +1 555 0100 now"})",
       "This computer is already hosted by another program (process 1)."},
      {"no name", R"({"pid":77})", "This computer is already hosted by another program (process 77)."},
      {"a process id that is no number", R"({"pid":"12","by":"Tovak Remote"})",
       "This computer is already hosted by Tovak Remote."},
      {"a negative process id", R"({"pid":-5,"by":"Tovak Remote"})",
       "This computer is already hosted by Tovak Remote."},
      {"a process id out of range", R"({"pid":99999999999,"by":"Tovak Remote"})",
       "This computer is already hosted by Tovak Remote."},
      {"no JSON", "hosted by me", "This computer is already hosted by another program."},
      {"nothing", "", "This computer is already hosted by another program."},
  };
  for (const auto& c : cases) {
    // Overwrites the file in place and closes it at the end of the statement, before
    // hosting_holder reads it.
    std::ofstream(dir.path() / std::string(kHostingLockName), std::ios::trunc) << c.words;
    const auto holder = hosting_holder(dir.path());
    // There is a holder even when the file is empty or no JSON, because being held and being
    // described are two different things.
    ASSERT_TRUE(holder.has_value()) << c.name;
    EXPECT_EQ(holder->text(), c.shown) << c.name;
  }
}

// The person here ends hosted sessions: one by its id (host_end_session),
// or all of them when hosting goes off; a session this computer views goes
// on. Each one's viewer is told the person here ended it; when the program
// closes, that the program was closed.
TEST_F(HostingSwitchTest, HostedSessionsEndByTheCommandAndWhenHostingGoesOff) {
  const auto& hosting = engine_->hosting();
  // The test's own hold on each session's state, so its flags can still be read after the session
  // has left the engine's map.
  std::map<std::string, std::shared_ptr<media::SessionShared>> shared;
  // Puts a bare session into the engine's map, with no connection or thread behind it. Ending it
  // therefore shows in its flags and in the map.
  auto host = [&](const std::string& id, bool viewer) {
    engine::HostSession session;
    session.info.session_id = id;
    session.shared = media::host_session_shared_new(session::Quality::Balanced);
    session.viewer = viewer;
    // Must come before the session is moved into the map below.
    shared[id] = session.shared;
    // The engine's hosting code uses the same map, so it is changed under its lock, which is let
    // go when this helper returns.
    std::lock_guard lock(hosting->sessions->mutex);
    hosting->sessions->map.emplace(id, std::move(session));
  };
  for (const auto& [id, viewer] : std::vector<std::pair<std::string, bool>>{{"h1", false}, {"h2", false}, {"v", true}})
    host(id, viewer);
  auto end = [&](const std::string& id) {
    return test::call(*dispatcher_, "host_end_session", R"({"sessionId":")" + id + R"("})").result;
  };
  // One this computer views, and one it never had.
  EXPECT_EQ(end("v"), err("This computer hosts no session with that id."));
  // An unknown id gets the same words as the id of a session this computer merely views.
  EXPECT_EQ(end("nope"), err("This computer hosts no session with that id."));
  EXPECT_EQ(end("h1"), ok("null"));
  EXPECT_TRUE(shared["h1"]->stop.load());
  // The reason is stored beside the stop flag; this one says that the person here ended the
  // session.
  EXPECT_EQ(shared["h1"]->end_why.load(), proto::kSessionEndByPerson);
  EXPECT_FALSE(shared["h2"]->stop.load());

  // Hosting has to be on first, so that the off after it is a real change and not a repeat.
  ASSERT_EQ(set(true), ok(std::string(kOn)));
  ASSERT_EQ(set(false), ok(std::string(kOff)));
  EXPECT_TRUE(shared["h2"]->stop.load());
  EXPECT_EQ(shared["h2"]->end_why.load(), proto::kSessionEndByPerson);
  // Turning hosting off passes over the session this computer views.
  EXPECT_FALSE(shared["v"]->stop.load());

  // The program closing while it hosts (a stop request, Quit).
  ASSERT_EQ(set(true), ok(std::string(kOn)));
  // Added while hosting is on, since the off above has already ended the earlier hosted sessions.
  host("h3", false);
  commands_->stop_hosting_for_exit();
  EXPECT_TRUE(shared["h3"]->stop.load());
  // The same stop flag as for a switch by hand, but a different reason.
  EXPECT_EQ(shared["h3"]->end_why.load(), proto::kSessionEndProgramClosed);
  EXPECT_FALSE(shared["v"]->stop.load());
  // Held to the end of the test, so no command that might need the map may be called after it.
  std::lock_guard lock(hosting->sessions->mutex);
  // Ended sessions are also taken out of the map, so of the four put in just the viewed one is
  // left.
  EXPECT_EQ(hosting->sessions->map.size(), 1u);
  EXPECT_EQ(hosting->sessions->map.count("v"), 1u);
}

TEST_F(HostingSwitchTest, TheFolderOfKeysAndLogsIsOwnerOnly) {
  // With a mask of 0 the system takes nothing away from the modes asked for, so a folder made with
  // the usual 0777 would keep it and fail below. The mask belongs to the whole process and is put
  // back right after the switch.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(set(true), ok(std::string(kOn)));
  ::umask(old_mask);
  // Walks up from the innermost folder and stops at the temporary one, which the switch did not
  // make: "tovak-remote" and "config" are checked.
  for (auto p = config_dir(); p != dir_.path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask 0777 drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat log {};
  ASSERT_EQ(::stat((config_dir() / "access.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);
}

TEST_F(HostingSwitchTest, ABrokenAccessLogRefusesOnButNeverBlocksOff) {
  EXPECT_EQ(set(true), ok(std::string(kOn)));
  std::ofstream(config_dir() / "access.log", std::ios::app) << "not an entry\n";
  // Hosting is already on, yet the log is verified again, so a repeated on can be refused as well.
  const InvokeResult on = set(true);
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.json, "Could not verify the access log: line 1: not an audit entry");
  EXPECT_EQ(set(false), ok(std::string(kOff))) << "off reads no file";
  EXPECT_FALSE(set(true).ok) << "and on stays refused while the log is broken";
  EXPECT_EQ(status(), ok(std::string(kOff)));
}

TEST_F(HostingSwitchTest, TheAccessLogIsSignedWithTheDeviceKeyAndACutOffLastLineIsSetAside) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(4);
  // The same key goes to the worker and, further down, straight to prepare_access_log, so entries
  // written by the test carry the signature the switch expects.
  const auto key = rdv_client::DeviceKey::from_seed(seed);
  auto hosting = std::make_shared<engine::HostingState>();
  hosting->worker = std::make_shared<engine::RdvWorker>(nullptr, key);
  hosting->worker->set_device_id(1);  // registered: the service has answered
  run_host_loops_ = false;
  make(hosting, std::nullopt);
  const auto log = config_dir() / "access.log";
  // Reads the file afresh at each call. getline also returns a last line without a line end, so a
  // cut-off entry would be counted. The file must exist, as the result is used unchecked.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(*base::read_file(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };

  EXPECT_EQ(set(true), ok(std::string(kOn)));
  {
    // Decisions as the admission policy records them: signed with the key
    // that proves this device.
    auto decisions = host_service::prepare_access_log(log, key);
    ASSERT_TRUE(decisions.ok()) << decisions.error().text;
    // Three whole entries, so the cut-off one appended later carries on with seq 3. The writer
    // goes out of scope with this block, before hosting is switched off and the file is changed.
    for (int i = 0; i < 3; ++i) (*decisions)->append(std::to_string(i), "", "none", "Deny { reason: Blocked }", 1);
  }
  EXPECT_EQ(set(false), ok(std::string(kOff)));

  // A crash cut the last append short: hosting goes on from the entry before.
  std::ofstream(log, std::ios::app) << "{\"seq\":3,\"ts_ms\":";
  // That the cut-off line was set aside is told on the error output; the answer itself is the
  // ordinary kOn.
  testing::internal::CaptureStderr();
  const InvokeResult after_crash = set(true);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after_crash, ok(std::string(kOn)));
  EXPECT_NE(said.find("access.log.torn"), std::string::npos) << said;
  // The three whole entries are still there and the fragment is gone from the log.
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(set(false), ok(std::string(kOff)));

  // The log changed behind the program's back: the signed head finds it,
  // hosting stays off, and the refusal names the log and says how it differs.
  const auto whole = lines();
  // What remains is a chain of two entries, each still linked to the one before. It is the signed
  // head, which counts 3, that gives the deletion away.
  auto newest_deleted = whole;
  newest_deleted.pop_back();
  auto rewritten = whole;
  auto last = *host_service::parse_access_entry(rewritten.back());
  last.decision = "Accept { reason: Password }";
  // Worked out after the decision was changed, so the entry fits its own hash again. It is the
  // last entry, so no later one refers to the old hash, and the signed head is left as the one
  // thing that disagrees.
  last.hash = host_service::access_entry_hash(last);
  rewritten.back() = host_service::write_access_entry(last);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string refusal;
  };
  const Case cases[] = {
      {"the newest entry deleted", newest_deleted,
       "Could not verify the access log: access log does not match its signed head (the log holds 2 entries, the "
       "signed head 3)"},
      {"an entry rewritten and the chain made again", rewritten,
       "Could not verify the access log: access log does not match its signed head (its entries were changed after "
       "they were signed)"},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole file, so the cases do not build on each other. The stream has a
    // name here and must be closed before the switch reads the log.
    std::ofstream out(log, std::ios::trunc);
    for (const auto& l : c.lines) out << l << "\n";
    out.close();
    EXPECT_EQ(set(true), err(c.refusal)) << c.what;
    EXPECT_EQ(status(), ok(std::string(kOff))) << c.what;
  }
}

// A service that has not answered yet: hosting can be switched on, its loop
// asks nothing of the service (this worker has no client to ask with), and
// the status says the service cannot be reached until the worker registers,
// and, once an attempt has failed, what it met.
TEST_F(HostingSwitchTest, BeforeTheServiceAnswersTheStatusSaysItIsUnreachableAndWhy) {
  auto hosting = std::make_shared<engine::HostingState>();
  // Has a key but no device id, which is the state before the service has answered.
  hosting->worker = std::make_shared<engine::RdvWorker>(nullptr, rdv_client::DeviceKey::generate());
  // Once registered, a real loop would poll through the client this worker
  // lacks.
  run_host_loops_ = false;
  make(hosting, std::nullopt);
  // Builds the expected answer from kOn by swapping two values. why is put in as raw JSON, so a
  // text must bring its own quotes, while the default gives a plain null.
  const auto with_remote = [](std::string_view answer, std::string_view remote, std::string_view why = "null") {
    std::string text(answer);
    // 13 is the length of "remote":"on" with its quotes, and 18 on the next line that of
    // "remoteError":null. If the constants change, these numbers must follow.
    text.replace(text.find(R"("remote":"on")"), 13, R"("remote":")" + std::string(remote) + "\"");
    text.replace(text.find(R"("remoteError":null)"), 18, R"("remoteError":)" + std::string(why));
    return ok(text);
  };
  // Switching on succeeds although the service has not answered; remoteError stays null until an
  // attempt has failed.
  EXPECT_EQ(set(true), with_remote(kOn, "unreachable"));
  EXPECT_EQ(status(), with_remote(kOn, "unreachable"));
  // Stores a failure as a real attempt would. The status then gives a plain sentence for the kind
  // of failure, followed by the details passed in here.
  engine::set_rdv_error(*hosting->worker, rdv_client::RdvError::unreachable("Failed to connect to 127.0.0.1 port 9",
                                                                            rdv_client::Reach::Refused));
  EXPECT_EQ(status(), with_remote(kOn, "unreachable",
                                  R"("The rendezvous service refused the connection. Details: Failed to connect to )"
                                  R"(127.0.0.1 port 9")"));
  // The worker now counts as registered. The stored error is cleared by a call of its own, since
  // kOn expects both remote "on" and a null remoteError.
  hosting->worker->set_device_id(7);
  engine::clear_rdv_error(*hosting->worker);
  EXPECT_EQ(status(), ok(std::string(kOn)));
  EXPECT_EQ(set(false), ok(std::string(kOff)));
}

TEST_F(HostingSwitchTest, AnUnreadableSettingsFileRefusesOn) {
  std::filesystem::create_directories(config_dir());
  // A lone brace is JSON that breaks off, so the file exists but cannot be parsed.
  std::ofstream(config_dir() / "unattended.json") << "{";
  const InvokeResult on = set(true);
  EXPECT_FALSE(on.ok);
  // Just the beginning is compared; what follows is the detail of the read error.
  EXPECT_EQ(on.json.rfind("Could not read the unattended-access settings: ", 0), 0u) << on.json;
  EXPECT_EQ(status(), ok(std::string(kOff)));
}

TEST_F(HostingSwitchTest, AThreadThatCannotStartIsReportedAndHostingStaysOff) {
  // From here on each thread start fails, the host loop's included.
  spawn_fails_ = true;
  EXPECT_EQ(set(true), err("Could not start the session thread: Resource temporarily unavailable"));
  // A failed start must not leave the run flag set, or the status would claim hosting with no loop
  // behind it.
  EXPECT_EQ(status(), ok(std::string(kOff)));
  spawn_fails_ = false;
  EXPECT_EQ(set(true), ok(std::string(kOn))) << "a later try starts the loop";
}

TEST_F(HostingSwitchTest, WithoutRendezvousBothDirectionsFailWithTheStoredReason) {
  const std::string reason = "Remote connections are disabled in this build (TR_RDV=off).";
  // No hosting state at all, just the reason why. Off fails with it too, unlike off on an engine
  // that can host, which succeeds even when nothing is on.
  make(nullptr, reason);
  EXPECT_EQ(set(true), err(reason));
  EXPECT_EQ(set(false), err(reason));
}

TEST_F(HostingSwitchTest, TheSwitchIsRememberedAndComesBackAtTheNextStart) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool hosting_after_start;
  };
  const Case cases[] = {
      {"left on", R"({"enabled":true})", true},
      {"left off", R"({"enabled":false})", false},
      {"never switched", nullptr, false},
      {"unreadable file", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(std::make_shared<engine::HostingState>(), std::nullopt);
    // Clears what the case before left behind, as each switch by hand writes this file. In the
    // first case nothing is there yet, and remove then simply returns false.
    std::filesystem::remove(config_dir() / std::string(kHostingFileName));
    if (c.file) {
      std::filesystem::create_directories(config_dir());
      std::ofstream(config_dir() / std::string(kHostingFileName)) << c.file;
    }
    // Success in all four cases: a missing or unreadable file means hosting stays off and is not
    // an error.
    EXPECT_TRUE(commands_->restore_hosting().ok());
    EXPECT_EQ(status(), ok(std::string(c.hosting_after_start ? kOn : kOff)));
    (void)set(false);
  }
  // What a switch by hand leaves behind is what the next start reads.
  make(std::make_shared<engine::HostingState>(), std::nullopt);
  EXPECT_EQ(set(true), ok(std::string(kOn)));
  // Hosting was not switched off before this new start, so the file still says on and restoring
  // brings hosting back.
  make(std::make_shared<engine::HostingState>(), std::nullopt);
  EXPECT_TRUE(commands_->restore_hosting().ok());
  EXPECT_EQ(status(), ok(std::string(kOn)));
  EXPECT_EQ(set(false), ok(std::string(kOff)));
  // This time the last switch by hand was off, and the next start keeps to that.
  make(std::make_shared<engine::HostingState>(), std::nullopt);
  EXPECT_TRUE(commands_->restore_hosting().ok());
  EXPECT_EQ(status(), ok(std::string(kOff)));
}

TEST_F(HostingSwitchTest, TheStatusSaysWhetherTheRendezvousServiceIsThere) {
  struct Case {
    const char* name;
    std::optional<std::string> unavailable;
    std::string_view remote;
  };
  // The text alone decides: the engine's own "disabled" text gives "off", any other reason gives
  // "unavailable".
  const Case cases[] = {
      {"TR_RDV=off", std::string(engine::kRdvDisabledText), "off"},
      {"no answer at start", std::string("Could not connect to 127.0.0.1:9"), "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(nullptr, c.unavailable);
    // The reason itself does not appear in the status: remoteError is null in both cases.
    EXPECT_EQ(status(),
              ok(R"({"hosting":false,"inputInjection":true,"screenCapturePermitted":false,"remote":")" +
                 std::string(c.remote) + R"(","screenSource":false,"hostedElsewhere":null,"remoteError":null})"));
  }
}

TEST_F(HostingSwitchTest, WithoutAnEngineTheEngineErrorComesFirst) {
  // The commands got the same video object in make, so emptying it here takes the engine away from
  // them too, without a rebuild.
  services_.video->engine.reset();
  EXPECT_EQ(set(true), err(std::string(kEngineFailedText)));
}

// ---- the admission objects ----------------------------------------------------

class FixedGate final : public IncomingGate {
 public:
  // Stands in for the agent rules: it gives one set answer whatever the request is.
  explicit FixedGate(engine::GateAnswer a) : answer(std::move(a)) {}
  engine::GateAnswer check(const engine::IncomingRequest&) override { return answer; }
  engine::GateAnswer answer;
};

TEST(HostAdmissionTest, TheChainAsksTheSwitchThenThePolicyAndTheAgentSlotWrapsIt) {
  testsupport::TempDir dir;
  // Shared with the admission built from config, so changing it later affects a gate that already
  // exists.
  auto incoming = std::make_shared<IncomingSwitch>();
  HostingSwitchConfig config;
  config.config_dir = [&]() -> base::Result<std::filesystem::path, std::string> { return dir.path(); };
  config.credentials = std::make_shared<host_service::MemoryCredentialStore>();
  config.incoming = incoming;
  std::shared_ptr<IncomingGate> seen_chain;
  engine::IncomingRequest invited;
  invited.peer_device_id = "123456789";
  invited.code_verified = true;
  engine::IncomingRequest stranger = invited;
  // The one difference between the two requests is the verified code, so a different answer can
  // come from nothing else.
  stranger.code_verified = false;

  struct Case {
    std::string name;
    bool incoming_on;
    const engine::IncomingRequest* request;
    engine::GateAnswer answer;
  };
  const std::vector<Case> cases = {
      {"switch off refuses first", false, &invited, engine::Refuse{"incoming_off"}},
      {"a code-verified peer passes", true, &invited, engine::Pass{}},
      {"a peer without a credential is asked about", true, &stranger, engine::Ask{30, 0}},
  };
  {
    // Gone before the next is built: its log's entries are written first.
    auto built = build_host_admission(config);
    ASSERT_TRUE(built) << built.error();
    // One gate serves all cases: the switch is looked at on each check, not when the gate is
    // built. In the first case it refuses even a peer whose code was verified.
    for (const auto& c : cases) {
      incoming->set(c.incoming_on);
      EXPECT_EQ(built->gate->check(*c.request), c.answer) << c.name;
    }
  }

  host_service::AgentDecisionHook report;
  // Receives the finished chain and a hook for reporting verdicts, and returns the gate that takes
  // the chain's place. The test keeps both arguments to call them directly below.
  config.agent.wrap_gate = [&](std::shared_ptr<IncomingGate> chain,
                               host_service::AgentDecisionHook hook) -> std::shared_ptr<IncomingGate> {
    seen_chain = chain;
    report = std::move(hook);
    return std::make_shared<FixedGate>(engine::Refuse{"agent_denied"});
  };
  auto wrapped = build_host_admission(config);
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(seen_chain) << "the agent rules get the chain to ask first";
  // The chain would let this peer pass, so a refusal shows that the gate handed out is the
  // wrapper.
  EXPECT_EQ(wrapped->gate->check(invited), engine::GateAnswer(engine::Refuse{"agent_denied"}));

  // The agent rules' verdict goes to this hosting's access log, after the
  // policy's own entry for the request.
  ASSERT_TRUE(report);
  // Asks the chain directly, because the fixed gate never does. This makes the policy write its
  // entry before the agent rules report theirs.
  EXPECT_EQ(seen_chain->check(invited), engine::GateAnswer(engine::Pass{}));
  ::testing::internal::CaptureStderr();
  // Has two effects: a line on the error output, checked next, and an entry in the access log,
  // checked further down.
  report(host_service::AgentDecisionEvent{"123456789", "Helper", host_service::Refused{"agents_off"}, "192.0.2.4:9"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tovak-remote: agent Helper (123456789): Refused { code: \"agents_off\" }\n");
  // Entries reach the file from the log's own writer thread: wait for both.
  std::vector<host_service::Entry> entries;
  // The loop has no condition of its own; it leaves when both entries are found or after 30
  // seconds, and the assertions after it tell which.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    entries.clear();
    auto text = base::read_file(dir.path() / "access.log");
    ASSERT_TRUE(text.ok());
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
      entries.push_back(host_service::parse_access_entry(line).value());
    // The count alone would not do: the first admission object logged to the same file, so the
    // last entry must also be the agent rules' one.
    if (entries.size() >= 2 && entries.back().credential == "agent-rules") break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(entries.size(), 2u) << "the policy's and the agent rules' entries written";
  // Counted from the end, as entries from the first block stand before these two.
  EXPECT_EQ(entries[entries.size() - 2].decision, "Accept { reason: OneTimeCode }");
  const auto& last = entries.back();
  EXPECT_EQ(last.device_id, "123456789");
  EXPECT_EQ(last.source, "192.0.2.4:9");
  EXPECT_EQ(last.credential, "agent-rules");
  EXPECT_EQ(last.decision, "Agent { allowed: Refused, code: \"agents_off\" }");
  // Opening verifies the log, so entries from the policy and from the agent rules must form one
  // unbroken chain.
  EXPECT_TRUE(host_service::open_access_log(dir.path() / "access.log").ok()) << "the chain holds";
}

TEST(HostAdmissionTest, TheUiPrompterAsksThroughAnEventAndTakesTheAnswerCommand) {
  testsupport::TempDir dir;
  auto events = std::make_shared<RecordingEventSink>();
  auto pending = std::make_shared<PendingConsents>();
  auto prompter = ui_consent_prompter(events, pending,
                                      [&]() -> base::Result<std::filesystem::path, std::string> { return dir.path(); });
  struct Case {
    std::string name;
    // None means the test stays silent and lets the prompter run out of time.
    std::optional<ConsentAnswer> answer;  // none: nobody answers
    ConsentAnswer result;
  };
  const std::vector<Case> cases = {
      {"accept", ConsentAnswer::Accept, ConsentAnswer::Accept},
      {"deny", ConsentAnswer::Refuse, ConsentAnswer::Refuse},
      {"no answer in time is a refusal", std::nullopt, ConsentAnswer::Refuse},
  };
  for (const auto& c : cases) {
    engine::IncomingRequest request;
    request.peer_device_id = "987654321";
    // Asking blocks until there is an answer or the time is up, so it runs on a thread of its own
    // while this one plays the page.
    auto asked = std::async(std::launch::async, [&] { return prompter->ask_host_consent(request, engine::Ask{0, 0}); });
    std::string id;
    // Waits for the question to appear, at most 200 rounds of 5 ms, about a second. The id is made
    // by the prompter and can be learned from the event alone.
    for (int i = 0; i < 200 && id.empty(); ++i) {
      for (const auto& e : events->events())
        if (e.name == "host://consent") id = base::Json::parse(e.payload)["id"].get<std::string>();
      if (id.empty()) std::this_thread::sleep_for(5ms);
    }
    // If this fails, leaving the test still waits for the asking thread, because the destructor of
    // a future from std::async blocks.
    ASSERT_FALSE(id.empty()) << c.name;
    if (c.answer) {
      // True means the id was still pending when the answer came.
      EXPECT_TRUE(pending->answer(id, *c.answer)) << c.name;
    }
    EXPECT_EQ(asked.get(), c.result) << c.name;
    // The closing event comes last however the question ended, by an answer or by running out of
    // time.
    EXPECT_EQ(events->events().back().name, "host://consent-done") << c.name;
    // An unanswered question must be removed as well, or it would stay pending for good.
    EXPECT_EQ(pending->size(), 0u) << c.name;
    // A new sink, so the next case cannot pick up this case's question and its old id. The
    // prompter is tied to the sink it was made with and has to be built again.
    events = std::make_shared<RecordingEventSink>();
    prompter = ui_consent_prompter(events, pending,
                                   [&]() -> base::Result<std::filesystem::path, std::string> { return dir.path(); });
  }
}

}  // namespace
}  // namespace tr::ipc
