/*
 * Runs the gaming commands against scripted pads, a fake system-key hook and a host without
 * virtual pads. Most tests call run(), which passes the fixture's state and environment to
 * run_gaming_command, and then look at the answer, at what is left in state_ and at how often the
 * environment was asked to start something. The last tests go through the command owner and the
 * dispatcher instead, where arguments are raw JSON text. Capture, bench and slow starts run beside
 * the test thread, so these tests wait on events, futures or promises before they check.
 */
#include "tr/gamepad/gaming_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_pads_util.hpp"
#include "tr/ipc/command_table.hpp"

namespace tr::gamepad {
namespace {

using base::Json;

// Environment functions capture `this` and read the fixture's fields at each call. A test can thus
// change facility_error_, hook_error_ or permitted_ between two commands and the next command
// meets the new value.
class GamingCommandsTest : public ::testing::Test {
 protected:
  GamingCommandsTest() {
    env_.emit = events_.emitter();
    env_.pad_source = [this]() -> base::Result<std::unique_ptr<PadSource>, std::string> {
      // Counted before the error check, so failed attempts are in sources_made_ too.
      ++sources_made_;
      if (!facility_error_.empty()) return base::Err{facility_error_};
      return std::unique_ptr<PadSource>(std::make_unique<FakePadSource>(pads_));
    };
    env_.syskeys_permitted = [this] { return permitted_; };
    env_.start_syskeys = [this](EventEmitter) -> base::Result<SyskeyHook, std::string> {
      ++hooks_started_;
      if (!hook_error_.empty()) return base::Err{hook_error_};
      // The hook gets the sending end and the fixture keeps the receiver, which is how a test sees
      // that a hook was told to stop. A start that fails with hook_error_ returns before this and
      // adds no receiver, so hook_stops_ counts successful starts only, while hooks_started_
      // counts both.
      auto [stop, rx] = Channel<bool>::make();
      hook_stops_.push_back(std::move(rx));
      return SyskeyHook{std::move(stop), std::make_shared<SyskeyHookState>(), std::make_shared<ThreadsAlive>()};
    };
    // Fails each time with a fixed text, which makes the host_virtual_pad_error part of the status
    // predictable.
    env_.virtual_pads = []() -> base::Result<std::shared_ptr<PadDeviceFactory>, std::string> {
      return base::Err{std::string("/dev/uinput: No such file or directory")};
    };
  }
  // The destructor body runs before any member is destroyed, so whatever a test left running is
  // told to stop while pads_, events_ and the fields behind the lambdas still exist.
  ~GamingCommandsTest() override { (void)run("gaming_stop"); }

  base::Result<Json, std::string> run(std::string_view command, std::vector<Json> args = {}) {
    return run_gaming_command(state_, env_, command, args);
  }
  // `i` is the place among the successful starts, from 0, and must be below their number. Every
  // result but Timeout counts as stopped; Timeout means that nothing has come and the hook is
  // still wanted.
  bool hook_stopped(std::size_t i) {
    std::optional<bool> m;
    return hook_stops_[i].try_recv(m) != Channel<bool>::Status::Timeout;
  }

  GamingState state_;
  GamingEnv env_;
  EventLog events_;
  std::shared_ptr<FakePads> pads_ = std::make_shared<FakePads>();
  std::atomic<int> sources_made_{0};
  std::string facility_error_;
  bool permitted_ = true;
  int hooks_started_ = 0;
  std::string hook_error_;
  std::vector<Channel<bool>::Receiver> hook_stops_;
};

TEST_F(GamingCommandsTest, StatusStartsOneCaptureAndListsPadsLater) {
  auto first = run("gaming_status");
  ASSERT_TRUE(first);
  // The whole text is compared, so names, order and null values of the status are fixed here. No
  // pad is connected yet, hence the empty list.
  EXPECT_EQ(
      base::dump_json(*first),
      R"({"pads":[],"host_virtual_pad":null,"host_virtual_pad_error":"virtual gamepads are not available on this host: /dev/uinput: No such file or directory","syskeys_permission":true,"syskeys_active":false})");
  // The capture notices the new pad on its own thread. Without the wait for the event, the second
  // status could be asked too early and still list no pads.
  pads_->connect(1, "Pad", 0x045E, 0x028E);
  ASSERT_TRUE(events_.wait_for(
      R"({"pad":0,"state":{"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0},"detached":false})"));
  auto second = run("gaming_status");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["pads"].size(), 1u);
  EXPECT_EQ((*second)["pads"][0]["kind"], "xbox360");
  EXPECT_EQ(sources_made_, 1) << "two status calls start one capture";

  // The stop ends the first capture, so the next status has to ask for a source again and the
  // count goes from 1 to 2.
  ASSERT_TRUE(run("gaming_stop"));
  auto after_stop = run("gaming_status");
  EXPECT_EQ(sources_made_, 2) << "a status after stop starts a new capture";
}

TEST_F(GamingCommandsTest, AFacilityThatFailsIsRetriedByTheNextStatus) {
  facility_error_ = "no joystick subsystem";
  auto status = run("gaming_status");
  ASSERT_TRUE(status) << "the failure is logged, never returned";
  EXPECT_TRUE((*status)["pads"].empty());
  // A failed start leaves no capture behind. That is what makes the rumble below report that none
  // is running, and what lets the next status try again.
  EXPECT_FALSE(state_.capture);
  EXPECT_EQ(run("gaming_rumble", {1, 1, 1, 1}).error(), "no controller capture running");
  facility_error_.clear();
  ASSERT_TRUE(run("gaming_status"));
  // One failed attempt and one that worked.
  EXPECT_EQ(sources_made_, 2);
}

TEST_F(GamingCommandsTest, Rumble) {
  // Rumble does not start a capture by itself; only after the status call does the same command
  // succeed.
  EXPECT_EQ(run("gaming_rumble", {0, 1, 1, 1}).error(), "no controller capture running");
  ASSERT_TRUE(run("gaming_status"));
  EXPECT_EQ(*run("gaming_rumble", {200, 65535, 0, 65535}), Json(nullptr)) << "any pad id is accepted";
  struct Case {
    std::vector<Json> args;
    std::string error;
  };
  // Each case breaks one argument: 70000 is above the 65535 that 16 bits hold, -1 is below zero,
  // and a string is no number. The error has to name that argument.
  const Case cases[] = {
      {{0, 70000, 0, 0}, "invalid args `strong` for command `gaming_rumble`: "},
      {{0, 0, -1, 0}, "invalid args `weak` for command `gaming_rumble`: "},
      {{0, 0, 0, 70000}, "invalid args `durationMs` for command `gaming_rumble`: "},
      {{0, 0, 0, "long"}, "invalid args `durationMs` for command `gaming_rumble`: "},
  };
  for (const auto& c : cases) {
    auto r = run("gaming_rumble", c.args);
    ASSERT_FALSE(r) << Json(c.args).dump();
    // rfind with position 0 tests for a prefix. The reader's own explanation after the colon is
    // left open here.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

TEST_F(GamingCommandsTest, MappingIsCheckedNotStored) {
  EXPECT_EQ(*run("gaming_set_mapping", {Json{{"stick_deadzone", 0.2}}}), Json(nullptr));
  // 0.51 lies just over the limit of 0.5. A value of the right type but out of range gets its own
  // text, while a wrong type, as below, gets the `invalid args` prefix.
  EXPECT_EQ(run("gaming_set_mapping", {Json{{"stick_deadzone", 0.51}}}).error(),
            "stick_deadzone must be within 0..=0.5");
  auto wrong = run("gaming_set_mapping", {Json{{"invert_ly", "yes"}}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("invalid args `mapping` for command `gaming_set_mapping`: ", 0), 0u) << wrong.error();
  // Checking a mapping must not start a capture as a side effect.
  EXPECT_FALSE(state_.capture);
}

// Hooks are numbered by successful start: 0 is the first, 1 the one that replaced it, and 2 the
// one started again after switching off. The failed and the denied start add none.
TEST_F(GamingCommandsTest, SyskeysSwitchOnAndOff) {
  EXPECT_EQ(*run("gaming_set_syskeys", {false}), Json(false)) << "off when nothing runs";
  EXPECT_EQ(*run("gaming_set_syskeys", {true}), Json(true));
  EXPECT_EQ((*run("gaming_status"))["syskeys_active"], true) << "the status shows the running capture";
  EXPECT_EQ(*run("gaming_set_syskeys", {true}), Json(true)) << "a second start restarts the hook";
  EXPECT_TRUE(hook_stopped(0));
  EXPECT_FALSE(hook_stopped(1));
  EXPECT_EQ(*run("gaming_set_syskeys", {false}), Json(false));
  EXPECT_TRUE(hook_stopped(1));
  EXPECT_FALSE(state_.syskeys);
  EXPECT_EQ((*run("gaming_status"))["syskeys_active"], false);

  ASSERT_TRUE(run("gaming_set_syskeys", {true}));
  // The old hook is removed before the new one is tried, so a failed restart leaves no hook
  // running at all, rather than the old one.
  hook_error_ = std::string(kHookDidNotStart);
  EXPECT_EQ(run("gaming_set_syskeys", {true}).error(), kHookDidNotStart);
  EXPECT_TRUE(hook_stopped(2)) << "the earlier hook was removed first";
  EXPECT_FALSE(state_.syskeys);

  permitted_ = false;
  // Permission is checked before the hook is started, so the counter must not move, not even for a
  // failed attempt.
  int before = hooks_started_;
  auto denied = run("gaming_set_syskeys", {true});
  EXPECT_EQ(denied.error(), SyskeyError{SyskeyError::Kind::NoPermission}.message());
  EXPECT_EQ(hooks_started_, before) << "no thread is started without access";
}

// Two promises fix the order of the threads: the start enters and blocks, then the stop and the
// off command run to their end, and only then may the start finish.
TEST_F(GamingCommandsTest, SlowSyskeyStartHoldsNoLockAndALaterOffWins) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  // A copy of the fixture's function, taken before env_.start_syskeys is replaced; calling the
  // member from the new lambda would call the lambda itself again.
  auto inner = env_.start_syskeys;
  env_.start_syskeys = [&, inner](EventEmitter emit) {
    // A promise can be set only once, so this replacement serves a single start.
    entered.set_value();
    release_f.wait();  // as a start that waits for its grabs
    return inner(std::move(emit));
  };
  // The command asked for true but answers false, because the off that came during the wait has
  // the last word.
  std::thread starting([&] { EXPECT_EQ(*run("gaming_set_syskeys", {true}), Json(false)); });
  // Makes sure the start is already under way. If the off came before it, the start would be the
  // later command and would rightly win.
  entered.get_future().wait();
  // Other gaming commands answer meanwhile, and switching off is taken at once.
  EXPECT_EQ(*run("gaming_stop"), Json(nullptr));
  EXPECT_EQ(*run("gaming_set_syskeys", {false}), Json(false));
  // Reached only if the two commands above returned while the start was blocked. Had the start
  // kept a lock they need, the test would hang before this line.
  release.set_value();
  starting.join();
  EXPECT_FALSE(state_.syskeys) << "the start that finished last does not override the later off";
  // The late start did create a hook, and it has to be stopped rather than left without an owner.
  EXPECT_TRUE(hook_stopped(0));
}

TEST_F(GamingCommandsTest, StopWithNothingRunningAndWithBoth) {
  EXPECT_EQ(*run("gaming_stop"), Json(nullptr));
  ASSERT_TRUE(run("gaming_status"));
  ASSERT_TRUE(run("gaming_set_syskeys", {true}));
  // Taken before the stop, which clears state_.capture; afterwards there would be no way to reach
  // the threads.
  auto threads = state_.capture->threads;
  EXPECT_EQ(*run("gaming_stop"), Json(nullptr));
  EXPECT_FALSE(state_.capture);
  EXPECT_FALSE(state_.syskeys);
  EXPECT_TRUE(hook_stopped(0));
  // Waits for the threads to end before asking whether the source was destroyed, so the second
  // check does not depend on timing.
  EXPECT_TRUE(threads->wait_all_ended(std::chrono::seconds(5)));
  EXPECT_TRUE(pads_->destroyed());
}

// Arguments are count and rate. Values outside the limits are moved to the nearest limit instead
// of refused: 10 becomes 100 and 100,000 becomes 10,000, so one run sends for about 10 ms.
TEST_F(GamingCommandsTest, BenchLimitsItsArguments) {
  auto runs = run("gaming_bench", {10, 100'000});
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_EQ((*runs)[0]["sent"], 100) << "count is raised to 100";
  EXPECT_EQ((*runs)[0]["rate_hz"], 10'000) << "rate is cut to 10000";
  EXPECT_EQ((*runs)[1]["received"], 100);
}

// 50,000 rounds at 10 Hz would run for hours: a stop ends the bench, which
// says it was stopped. The stop is asked again until the bench has ended,
// as a bench may not have begun when the first one comes.
TEST_F(GamingCommandsTest, StopEndsALongBench) {
  auto bench = std::async(std::launch::async, [this] { return run("gaming_bench", {50'000, 10}); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each round gives the bench 100 ms to end and then asks for another stop. The 30 second limit
  // turns a bench that ignores them into a failed check below.
  while (bench.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until)
    EXPECT_EQ(*run("gaming_stop"), Json(nullptr));
  ASSERT_EQ(bench.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the bench went on after the stop";
  auto result = bench.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kBenchStoppedText);
  // A new bench after it runs as ever.
  auto again = run("gaming_bench", {100, 10'000});
  // The many stop requests above must not carry over: a leftover one would end this bench as well.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[1]["received"], 100);
}

// The result is read right after invoke returns, so both commands have to answer within the call.
// Success carries JSON text, failure the plain error text.
TEST(GamingCommandOwner, AnswersThroughTheDispatcherShape) {
  auto sink = std::make_shared<ipc::RecordingEventSink>();
  auto owner = make_gaming_commands(sink);
  const auto* spec = ipc::find_command("gaming_stop");
  ASSERT_NE(spec, nullptr);
  ipc::InvokeResult result;
  owner->invoke(ipc::CallContext{}, *spec, {}, [&](ipc::InvokeResult r) { result = std::move(r); });
  EXPECT_EQ(result, (ipc::InvokeResult{true, "null"}));
  const auto* mapping = ipc::find_command("gaming_set_mapping");
  owner->invoke(ipc::CallContext{}, *mapping, {Json{{"remap", Json::array()}}},
                [&](ipc::InvokeResult r) { result = std::move(r); });
  EXPECT_EQ(result, (ipc::InvokeResult{false, "remap must have 21 entries, got 0"}));
}

}  // namespace
}  // namespace tr::gamepad

namespace tr::gamepad {
namespace {

// The argument checks a caller meets through the real dispatcher.
TEST(GamingCommandOwner, ArgumentErrorsThroughTheDispatcher) {
  ipc::Dispatcher dispatcher{ipc::Services{}};
  dispatcher.set_owner(ipc::Owner::Gaming, make_gaming_commands(std::make_shared<ipc::RecordingEventSink>()));
  // Turns the callback into a return value: the promise is set by the answer, and get() blocks
  // until that has happened, on whichever thread it comes.
  auto call = [&](std::string_view name, std::string_view args) {
    std::promise<ipc::InvokeResult> answer;
    dispatcher.invoke(ipc::CallContext{}, name, args, [&](ipc::InvokeResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  struct Case {
    const char* command;
    const char* args;
    ipc::InvokeResult expected;
  };
  // Arguments are given as text with named fields, so a repeated key can be put to the reader,
  // which has to refuse it rather than take one of the two values. Unlike the prefix checks above,
  // the complete error text is compared.
  const Case cases[] = {
      {"gaming_rumble",
       R"({"pad":0,"strong":1,"weak":1,"durationMs":70000})",
       {false, "invalid args `durationMs` for command `gaming_rumble`: invalid value: integer `70000`, expected u16"}},
      {"gaming_rumble", R"({"pad":0,"strong":1,"weak":1,"durationMs":1})", {false, "no controller capture running"}},
      {"gaming_set_mapping",
       R"({"mapping":{"swap_sticks":true,"swap_sticks":false}})",
       {false, "invalid args `mapping` for command `gaming_set_mapping`: duplicate field `swap_sticks`"}},
      {"gaming_set_mapping", R"({"mapping":{"remap":[0,1,2]}})", {false, "remap must have 21 entries, got 3"}},
      {"gaming_set_syskeys", R"({"enabled":false})", {true, "false"}},
      {"gaming_stop", "{}", {true, "null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
}

}  // namespace
}  // namespace tr::gamepad
