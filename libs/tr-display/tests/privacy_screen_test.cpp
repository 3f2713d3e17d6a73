/*
 * Drives the privacy screen with fake gamma tables, a fake key, a fake input lock and a clock
 * moved by hand, then does the same through the commands and through the host that serves
 * sessions. Switching on saves and blanks the displays one after another and then starts the lock;
 * a request, three key presses or the deadline ends it and puts the saved tables back. Most tests
 * call the watchdog pass themselves, so time and key position are exact. The session tests send
 * requests to the host and wait for its answers, which arrive through callbacks.
 */
#include "tr/display/privacy_screen.hpp"

#include "tr/display/privacy_commands.hpp"
#include "tr/display/session_privacy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>

namespace tr::display {
namespace {

// The clock counts microseconds, so a millisecond is 1000 and a second 1,000,000.
constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kS = 1000 * kMs;

// Two entries are enough for a ramp: the bottom stays 0 and the top is v, so tables with different
// tops can be told apart.
SavedGamma tables_of(float v) { return SavedGamma{{0.0F, v}, {0.0F, v}, {0.0F, v}}; }
const SavedGamma kBlack = SavedGamma{{0.0F, 0.0F}, {0.0F, 0.0F}, {0.0F, 0.0F}};

// A display id put in one of the sets makes that one operation fail for that display. Failing
// calls return before they touch the log or the tables, so the log lists only changes that took
// effect.
class FakeGamma final : public GammaBackend {
 public:
  std::vector<std::string> ids = {"cg-1", "cg-2"};
  // The tops differ on purpose: with 0.8 on cg-2, a restore that wrote a plain full ramp or mixed
  // up the two displays would be noticed.
  std::map<std::string, SavedGamma> current = {{"cg-1", tables_of(1.0F)}, {"cg-2", tables_of(0.8F)}};
  std::optional<std::string> list_failure;
  std::set<std::string> unreadable, empty, unblankable, unwritable;
  std::vector<std::string> log;

  base::Result<std::vector<std::string>, std::string> list_displays() override {
    if (list_failure) return base::Err{*list_failure};
    return ids;
  }
  base::Result<SavedGamma, std::string> read_gamma(const std::string& id) override {
    if (unreadable.contains(id)) return base::Err{std::string("X error 147")};
    if (empty.contains(id)) return base::Err{std::string("0 entries")};
    return current.at(id);
  }
  base::Result<void, std::string> blank(const std::string& id) override {
    if (unblankable.contains(id)) return base::Err{std::string("X error 147")};
    log.push_back("blank " + id);
    current[id] = kBlack;
    return base::ok_result;
  }
  base::Result<void, std::string> write_gamma(const std::string& id, const SavedGamma& t) override {
    if (unwritable.contains(id)) return base::Err{std::string("X error 147")};
    log.push_back("write " + id);
    current[id] = t;
    return base::ok_result;
  }
  // Cannot fail, as it is the last resort after write_gamma did. It gives the full ramp whatever
  // was saved, so for cg-2 the result would be 1.0 and not 0.8.
  void reset_gamma(const std::string& id) override {
    log.push_back("reset " + id);
    current[id] = tables_of(1.0F);
  }
};

class FakeKeys final : public KeyStateReader {
 public:
  bool down = false;
  std::uint32_t asked = 0;
  bool key_down(std::uint32_t keysym) override {
    // The keysym is kept so that a test can check which key the watchdog looks at.
    asked = keysym;
    return down;
  }
};

class FakeLock final : public InputLockControl {
 public:
  bool refuse = false;
  bool on = false;
  int starts = 0, stops = 0;
  std::function<void()> while_starting;  // runs inside start, as a slow lock thread would
  base::Result<void, PrivacyError> start() override {
    ++starts;
    // Runs before the outcome is decided, while the caller is still inside set.
    if (while_starting) while_starting();
    if (refuse) return base::Err{PrivacyError{PrivacyError::Kind::Permission, "no access to the input devices"}};
    on = true;
    return base::ok_result;
  }
  void stop() override {
    // Only a stop that ends a running lock is counted, so harmless extra calls do not change the
    // number.
    if (on) ++stops;
    on = false;
  }
  bool running() const override { return on; }
};

// The fakes are shared with the screens object, so a test can change or inspect them while it
// runs. screens is declared last because it is built from the other members; being destroyed
// first, it can still use the clock and the fakes while it shuts down.
struct Fixture {
  std::shared_ptr<FakeGamma> gamma = std::make_shared<FakeGamma>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  base::ManualClock clock{5 * kS};
  PrivacyScreens screens{gamma, keys, lock, clock};

  // One watchdog pass with the key in a given position, after `gap`.
  void tick(bool down, std::uint64_t gap = 50 * kMs) {
    // Time and key are set before the pass, so the watchdog sees both together.
    clock.advance_us(gap);
    keys->down = down;
    screens.watchdog_tick();
  }
  // A press and its release.
  void press(std::uint64_t gap_since_last_release) {
    // The release follows with no time in between, so the gap given is also the distance from the
    // previous press to this one.
    tick(true, gap_since_last_release);
    tick(false, 0);
  }
};

TEST(PrivacyScreenTest, OnBlanksEveryDisplayAndLocksInput) {
  Fixture f;
  auto on = f.screens.set(true);
  ASSERT_TRUE(on.ok()) << on.error();
  // 28,800,000 ms is eight hours, the longest the screen stays on. The clock has not moved yet, so
  // the full time remains.
  EXPECT_EQ(write_privacy_state(*on),
            R"({"active":true,"remainingMs":28800000,"endReason":null,"inputLocked":true,"shielded":["cg-1","cg-2"]})");
  EXPECT_EQ(f.gamma->current.at("cg-1"), kBlack);
  EXPECT_EQ(f.gamma->current.at("cg-2"), kBlack);

  f.clock.advance_us(1500 * kMs);
  auto again = f.screens.set(true);  // already on: nothing changes
  ASSERT_TRUE(again.ok());
  // The second request must not start the eight hours afresh: 28,800,000 - 1500 = 28,798,500 are
  // left.
  EXPECT_EQ(again->remaining_ms, 28800000U - 1500);
  EXPECT_EQ(f.lock->starts, 1);
  // Still one blanking per display. Saving the tables a second time would store black ones, and
  // switching off would then restore black.
  EXPECT_EQ(f.gamma->log, (std::vector<std::string>{"blank cg-1", "blank cg-2"}));

  auto off = f.screens.set(false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(write_privacy_state(*off),
            R"({"active":false,"remainingMs":null,"endReason":"requested","inputLocked":false,"shielded":[]})");
  EXPECT_EQ(f.gamma->current.at("cg-1"), tables_of(1.0F));
  EXPECT_EQ(f.gamma->current.at("cg-2"), tables_of(0.8F));
  EXPECT_EQ(f.lock->stops, 1);
}

TEST(PrivacyScreenTest, OffWhenNeverOnAndAfterAnEarlierEnd) {
  Fixture f;
  auto off = f.screens.set(false);
  ASSERT_TRUE(off.ok());
  // Switching off what was never on succeeds and gives no end reason; "requested" is kept for a
  // request that really ended something.
  EXPECT_EQ(write_privacy_state(*off),
            R"({"active":false,"remainingMs":null,"endReason":null,"inputLocked":false,"shielded":[]})");
  ASSERT_TRUE(f.screens.set(true).ok());
  ::testing::internal::CaptureStderr();
  // Exactly eight hours after switching on already counts as the deadline.
  f.tick(false, 28800 * kS);  // deadline
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tovak-remote: privacy screen ended (Deadline)\n");
  auto later = f.screens.set(false);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->end_reason, PrivacyEndReason::Deadline);  // switching off again keeps the reason
}

TEST(PrivacyScreenTest, FailedSwitchOnRestoresWhatItBlanked) {
  struct Case {
    const char* name;
    std::function<void(FakeGamma&)> arrange;
    std::string error;
    std::vector<std::string> log;
  };
  // The displays are handled one at a time, reading and then blanking, which is why cg-1 is
  // already black when reading cg-2 fails and has to be written back. When cg-1 itself cannot be
  // read nothing was changed, so the log stays empty.
  const Case cases[] = {
      {"second display cannot be blanked",
       [](FakeGamma& g) { g.unblankable.insert("cg-2"); },
       "blank display cg-2 failed (X error 147)",
       {"blank cg-1", "write cg-1"}},
      {"second display cannot be read",
       [](FakeGamma& g) { g.unreadable.insert("cg-2"); },
       "read gamma of display cg-2 failed (X error 147)",
       {"blank cg-1", "write cg-1"}},
      {"a table of 0 entries",
       [](FakeGamma& g) { g.empty.insert("cg-1"); },
       "read gamma of display cg-1 failed (0 entries)",
       {}},
      {"restoring fails too: the linear ramp instead",
       [](FakeGamma& g) {
         g.unblankable.insert("cg-2");
         // Now cg-1 cannot be written back either, so it gets a reset. The error reported stays
         // the one that stopped the switch, not the one met while undoing it.
         g.unwritable.insert("cg-1");
       },
       "blank display cg-2 failed (X error 147)",
       {"blank cg-1", "reset cg-1"}},
      {"display list fails",
       [](FakeGamma& g) { g.list_failure = "no displays are attached"; },
       "no displays are attached",
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.arrange(*f.gamma);
    auto on = f.screens.set(true);
    ASSERT_FALSE(on.ok()) << c.name;
    EXPECT_EQ(on.error(), c.error) << c.name;
    EXPECT_EQ(f.gamma->log, c.log) << c.name;
    // Whatever went wrong, no display may be left black once the switch has failed.
    EXPECT_NE(f.gamma->current.at("cg-1"), kBlack) << c.name;
    const PrivacyState s = f.screens.state();
    EXPECT_FALSE(s.active) << c.name;
    EXPECT_TRUE(s.shielded.empty()) << c.name;
    // The input lock comes after the blanking, so a failed blanking must not have locked anyone
    // out of the keyboard.
    EXPECT_EQ(f.lock->starts, 0) << c.name;
  }
}

TEST(PrivacyScreenTest, HotkeyPressesDeadlineAndHeldKey) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> act;
    std::optional<PrivacyEndReason> ended;
  };
  // Only a change from up to down counts as a press, and three presses end the screen if no gap is
  // longer than 1.2 s. The last two cases sit on both sides of the deadline: one microsecond short
  // of eight hours keeps it on, eight hours ends it.
  const Case cases[] = {
      {"three presses within 1.2 s gaps",
       [](Fixture& f) {
         f.press(100 * kMs);
         f.press(1200 * kMs);
         // A gap of exactly 1.2 s still counts, so this is the third press.
         f.press(1200 * kMs);
       },
       PrivacyEndReason::Hotkey},
      {"a 1.3 s gap counts as the first press again",
       [](Fixture& f) {
         f.press(100 * kMs);
         f.press(1200 * kMs);
         // 0.1 s over the limit: the count of two is dropped and this press is number one. The
         // next one makes two, so the screen stays on.
         f.press(1300 * kMs);
         f.press(1000 * kMs);
       },
       std::nullopt},
      {"after a restart three quick presses still end it",
       [](Fixture& f) {
         f.press(100 * kMs);
         // The count starts again here at one, and the two quick presses that follow make it
         // three.
         f.press(1300 * kMs);
         f.press(500 * kMs);
         f.press(500 * kMs);
       },
       PrivacyEndReason::Hotkey},
      {"holding the key counts once",
       [](Fixture& f) {
         // Forty passes 50 ms apart are 2 s of holding. Counting passes instead of presses would
         // end the screen at the third.
         for (int i = 0; i < 40; ++i) f.tick(true);
         f.tick(false);
       },
       std::nullopt},
      {"eight hours less a tick", [](Fixture& f) { f.tick(false, 28800 * kS - 1); }, std::nullopt},
      {"eight hours", [](Fixture& f) { f.tick(false, 28800 * kS); }, PrivacyEndReason::Deadline},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.screens.set(true).ok()) << c.name;
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the act alone, because an end must print exactly one line
    // and a screen that stays on must print nothing.
    c.act(f);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const PrivacyState s = f.screens.state();
    EXPECT_EQ(s.active, !c.ended) << c.name;
    EXPECT_EQ(s.end_reason, c.ended) << c.name;
    EXPECT_EQ(f.keys->asked, 0xFF1BU) << c.name;
    if (c.ended) {
      EXPECT_EQ(err,
                std::string("tovak-remote: privacy screen ended (") + privacy_end_reason_log_name(*c.ended) + ")\n")
          << c.name;
      EXPECT_EQ(f.gamma->current.at("cg-1"), tables_of(1.0F)) << c.name;
      EXPECT_FALSE(s.input_locked) << c.name;
      EXPECT_EQ(s.remaining_ms, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_TRUE(s.input_locked) << c.name;
    }
  }
}

TEST(PrivacyScreenTest, RemainingTimeCountsDownToZero) {
  Fixture f;
  ASSERT_TRUE(f.screens.set(true).ok());
  f.clock.advance_us(1234 * kMs + 999);
  // 1234.999 ms have passed, which leaves 28,798,765.001; cut to whole milliseconds that is
  // 28,798,765, hence the extra 1 subtracted.
  EXPECT_EQ(f.screens.state().remaining_ms, 28800000U - 1234 - 1);  // whole milliseconds, rounded down
  f.clock.advance_us(30000 * kS);                                   // past the limit before the watchdog looked
  // More than eight hours have passed without a watchdog pass, so the screen is still on. The
  // remaining time is unsigned and must stop at 0 instead of wrapping to a huge number.
  EXPECT_EQ(f.screens.state().remaining_ms, 0U);
}

TEST(PrivacyScreenTest, ALockThatCannotStartLeavesTheScreenShielded) {
  Fixture f;
  f.lock->refuse = true;
  ::testing::internal::CaptureStderr();
  auto on = f.screens.set(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tr-display: privacy input lock failed (permission needed: no access to the input devices); screen still "
            "shielded\n");
  // The lock is an extra: its failure goes to standard error and to input_locked, while set itself
  // succeeds and both displays stay black.
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->active);
  EXPECT_FALSE(on->input_locked);
  EXPECT_EQ(on->shielded.size(), 2U);
}

// The input lock's start waits up to 3 s for its thread; the watchdog and the
// state command must not wait with it.
TEST(PrivacyScreenTest, TheWatchdogIsNotHeldUpByASlowLockStart) {
  Fixture f;
  bool watchdog_finished = false;
  // This runs inside the lock's start, on the thread that called set, so the pass and the state
  // query are made from a second thread. They can finish only if set does not hold, during the
  // start, a mutex they need.
  f.lock->while_starting = [&] {
    auto check = std::async(std::launch::async, [&] {
      f.screens.watchdog_tick();
      (void)f.screens.state();
    });
    watchdog_finished = check.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  ASSERT_TRUE(f.screens.set(true).ok());
  EXPECT_TRUE(watchdog_finished);
}

TEST(PrivacyScreenTest, ShutdownRestoresTheDisplays) {
  auto gamma = std::make_shared<FakeGamma>();
  auto lock = std::make_shared<FakeLock>();
  {
    // Built without the fixture so that the inner block can destroy it while the gamma and lock
    // fakes live on to be inspected. The screen is never switched off here: the destructor, with
    // the watchdog started, has to do it.
    PrivacyScreens screens(gamma, std::make_shared<FakeKeys>(), lock);
    ASSERT_TRUE(screens.start_watchdog().ok());
    ASSERT_TRUE(screens.set(true).ok());
  }
  EXPECT_EQ(gamma->current.at("cg-1"), tables_of(1.0F));
  EXPECT_EQ(gamma->current.at("cg-2"), tables_of(0.8F));
  EXPECT_FALSE(lock->on);
}

TEST(PrivacyCommandsTest, SetAndStateAnswerTheStateJson) {
  Fixture f;
  struct Case {
    std::string_view name;
    std::vector<base::Json> args;
    bool ok;
    std::string answer;
  };
  // The rows share one fixture and depend on their order: off, switched on, still on, switched
  // off. The clock stands still, so the remaining time is the full 28,800,000 in both rows where
  // the screen is on.
  const Case cases[] = {
      {"display_privacy_state",
       {"s1"},
       true,
       R"({"active":false,"remainingMs":null,"endReason":null,"inputLocked":false,"shielded":[]})"},
      {"display_privacy_set",
       {"s1", true},
       true,
       R"({"active":true,"remainingMs":28800000,"endReason":null,"inputLocked":true,"shielded":["cg-1","cg-2"]})"},
      {"display_privacy_state",
       {"s1"},
       true,
       R"({"active":true,"remainingMs":28800000,"endReason":null,"inputLocked":true,"shielded":["cg-1","cg-2"]})"},
      {"display_privacy_set",
       {"s1", false},
       true,
       R"({"active":false,"remainingMs":null,"endReason":"requested","inputLocked":false,"shielded":[]})"},
  };
  for (const Case& c : cases) {
    auto answer = run_privacy_command(f.screens, c.name, c.args);
    ASSERT_EQ(answer.ok(), c.ok) << c.name;
    EXPECT_EQ(*answer, c.answer) << c.name;
  }
  // The last row left the screen off, so this request really tries to blank, and the command
  // passes the error text on unchanged.
  f.gamma->unblankable.insert("cg-1");
  auto failed = run_privacy_command(f.screens, "display_privacy_set", {"s1", true});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "blank display cg-1 failed (X error 147)");
}

// The host's screen as its sessions switch it: each step is a session's
// request, the end of a session, or the person here switching; "on"/"off" is
// the screen afterwards.
TEST(SessionPrivacyHostTest, AScreenASessionSwitchedOnEndsWithThatSessionOnly) {
  struct Step {
    std::string who;   // a session id, or "here" for the person at this computer
    std::string what;  // "on", "off", "query" or "ended"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool on_after;
    std::optional<std::string> holder;
  };
  // The holder is the session whose request took the screen from off to on, and only its end
  // switches the screen off. Asking for a screen that is already on does not make a session the
  // holder, and a local "on" takes the holding away. In the row with two sessions, s1 lost it when
  // s2 switched off, so its end leaves the screen of s2 alone.
  const Case cases[] = {
      {"the session that switched it on ends", {{"s1", "on"}, {"s1", "ended"}}, false, std::nullopt},
      {"another session ends", {{"s1", "on"}, {"s2", "ended"}}, true, "s1"},
      {"it was on before the session asked", {{"here", "on"}, {"s1", "on"}, {"s1", "ended"}}, true, std::nullopt},
      {"the person here took it over", {{"s1", "on"}, {"here", "on"}, {"s1", "ended"}}, true, std::nullopt},
      {"the session switched it off itself", {{"s1", "on"}, {"s1", "off"}, {"s1", "ended"}}, false, std::nullopt},
      {"switched off by one session, on by the next",
       {{"s1", "on"}, {"s2", "off"}, {"s2", "on"}, {"s1", "ended"}},
       true,
       "s2"},
      {"a query changes nothing", {{"s1", "query"}, {"s1", "ended"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The screens object belongs to the fixture, so the shared pointer gets a deleter that does
    // nothing; the default one would delete a member of a local object. The host is declared after
    // the fixture and is therefore gone before it.
    SessionPrivacyHost host(std::shared_ptr<PrivacyScreens>(&f.screens, [](PrivacyScreens*) {}));
    std::uint32_t id = 0;
    const auto ask = [&](const std::string& session, proto::PrivacyAction action) {
      std::promise<proto::PrivacyStatus> answered;
      auto future = answered.get_future();
      // The answer arrives through a callback and not as a return value, so a promise carries it
      // back to the test. A new request id is used each time, and the answer must repeat it.
      host.request(session, proto::PrivacyRequest{++id, action},
                   [&answered](proto::PrivacyStatus s) { answered.set_value(std::move(s)); });
      EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
      return future.get();
    };
    for (const auto& step : c.steps) {
      if (step.who == "here") {
        // The local switch returns its result directly, without a request id or a callback.
        ASSERT_TRUE(host.set_locally(step.what == "on").ok()) << c.name;
      } else if (step.what == "ended") {
        host.session_ended(step.who);
      } else {
        const auto action = step.what == "on"    ? proto::PrivacyAction::On
                            : step.what == "off" ? proto::PrivacyAction::Off
                                                 : proto::PrivacyAction::Query;
        const auto status = ask(step.who, action);
        EXPECT_EQ(status.request_id, id) << c.name;
        EXPECT_EQ(status.result, proto::PrivacyResult::Done) << c.name;
      }
    }
    // The end runs on the host's thread in order: a query after it sees it.
    const auto last = ask("probe", proto::PrivacyAction::Query);
    // The answer given to a session and the state of the screens themselves are checked
    // separately, since the first is a copy sent in a message.
    EXPECT_EQ(last.active, c.on_after) << c.name;
    EXPECT_EQ(f.screens.state().active, c.on_after) << c.name;
    EXPECT_EQ(host.holder(), c.holder) << c.name;
  }
}

TEST(SessionPrivacyHostTest, AFailedSwitchIsAnsweredWithTheHostsText) {
  Fixture f;
  // cg-2 is the second display, so cg-1 is already black when the switch fails.
  f.gamma->unblankable.insert("cg-2");
  SessionPrivacyHost host(std::shared_ptr<PrivacyScreens>(&f.screens, [](PrivacyScreens*) {}));
  std::promise<proto::PrivacyStatus> answered;
  auto future = answered.get_future();
  host.request("s1", proto::PrivacyRequest{3, proto::PrivacyAction::On},
               [&answered](proto::PrivacyStatus s) { answered.set_value(std::move(s)); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto status = future.get();
  EXPECT_EQ(status.result, proto::PrivacyResult::Failed);
  // The text is passed on word for word, so the session learns which display failed and why.
  EXPECT_EQ(status.text, "blank display cg-2 failed (X error 147)");
  EXPECT_FALSE(status.active);
  EXPECT_EQ(f.gamma->current.at("cg-1"), tables_of(1.0F)) << "the one blanked first is given back";
  // A failed switch must not make s1 the holder; there is no screen for its end to switch off.
  EXPECT_EQ(host.holder(), std::nullopt);
}

// What the viewer's window is told of the host's answer.
TEST(SessionPrivacyHostTest, AnswersBecomeTheStateJsonOrTheirText) {
  struct Case {
    const char* name;
    proto::PrivacyStatus status;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"on",
       {1, proto::PrivacyResult::Done, true, true, 0, 28'799'000, ""},
       true,
       R"({"active":true,"remainingMs":28799000,"endReason":null,"inputLocked":true,"shielded":[]})"},
      {"ended by the hotkey",
       {1, proto::PrivacyResult::Done, false, false, 1, {}, ""},
       true,
       R"({"active":false,"remainingMs":null,"endReason":"hotkey","inputLocked":false,"shielded":[]})"},
      {"switched off",
       {1, proto::PrivacyResult::Done, false, false, 3, {}, ""},
       true,
       R"({"active":false,"remainingMs":null,"endReason":"requested","inputLocked":false,"shielded":[]})"},
      {"view only", {1, proto::PrivacyResult::NoControl, false, false, 0, {}, ""}, false, kViewOnlyPrivacyText},
      {"failed, with a control character in the host's text",
       {1, proto::PrivacyResult::Failed, false, false, 0, {}, "no gamma\x1b[2J"},
       false,
       std::string(kRemotePrivacyFailedText) + "no gamma\\u{1b}[2J"},
  };
  for (const auto& c : cases) {
    auto answer = privacy_answer_json(c.status);
    ASSERT_EQ(answer.ok(), c.ok) << c.name;
    // One column serves both outcomes: the JSON when the answer is good, the error text when it is
    // not.
    EXPECT_EQ(c.ok ? *answer : answer.error(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace tr::display
