/*
 * Runs a host consent prompt from the question shown to the answer or the time-out, without a real
 * window. ask_host_consent() blocks its thread while the request sits in PendingConsents;
 * host_consent_answer(), called from the test's thread, finds it by id and releases it. Deadlines
 * follow a manual clock, so they are tested to the microsecond without waiting. Rig wires these to
 * a fake surface and a temporary configuration file, and its run() plays one whole prompt. A
 * prompt has to be pending before the clock moves or an answer is sent.
 */
#include "tr/host_service/consent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tr/base/file.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

using testsupport::TempDir;

// Records what the prompter shows. The calls can arrive on a prompt's own thread, so the mutex
// guards the lists; the tests read them without it, after that thread has been joined.
struct FakeSurface final : ConsentSurface {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  std::vector<std::string> calls;                           // "raise", "tray:<tooltip>|<title>"
  bool fail_emit = false;

  base::Result<void, std::string> emit(std::string_view event, const base::Json& payload) override {
    std::lock_guard lock(mutex);
    if (fail_emit) return base::Err{std::string("no window to emit to")};
    events.emplace_back(std::string(event), base::dump_json(payload));
    return base::ok_result;
  }
  void raise_main_window() override {
    std::lock_guard lock(mutex);
    calls.push_back("raise");
  }
  void set_tray_text(std::string_view tooltip, std::string_view title) override {
    std::lock_guard lock(mutex);
    calls.push_back("tray:" + std::string(tooltip) + "|" + std::string(title));
  }
};

// One prompter on a manual clock, with its events, lines and config file.
struct Rig {
  base::ManualClock clock{1'000'000};
  PendingConsents pending{clock};
  FakeSurface surface;
  TempDir dir;
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // Declared last so that it is built after, and destroyed before, everything its options point
  // to: the surface, the pending list, the directory and the line list. The fixed 1700000000123 is
  // the time stored with a newly trusted device.
  HostConsentPrompter prompter{HostConsentPrompter::Options{
      &surface, &pending,
      [this]() -> base::Result<std::filesystem::path, std::string> { return dir.path() / "unattended.json"; },
      [] { return std::uint64_t{1'700'000'000'123}; },
      [this](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
      }}};

  // Runs a prompt on its own thread; `answer_at_us` after the start, answers
  // with `text` (none: never) and returns what the command said.
  struct Outcome {
    ConsentAnswer answer;
    std::optional<base::Result<void, std::string>> command;
  };
  Outcome run(const IncomingRequest& r, std::uint64_t timeout_s, std::optional<std::uint64_t> answer_at_us,
              const char* text) {
    std::atomic<bool> done{false};
    ConsentAnswer got = ConsentAnswer::Deny;
    // The prompt's id contains the clock reading at its start, so start is taken before the thread
    // runs and the clock stays put until the prompt is pending. The done flag ends that wait if
    // the prompt returns without having been seen as pending.
    const std::uint64_t start = clock.now_us();
    std::thread t([&] {
      got = prompter.ask_host_consent(r, Ask{timeout_s, 0});
      done = true;
    });
    while (pending.size() == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<base::Result<void, std::string>> command;
    if (answer_at_us) {
      clock.set_us(start + *answer_at_us);
      const std::string id = "consent-" + r.device_id + "-" + std::to_string(start);
      command = host_consent_answer(pending, "main", id, text);
    } else {
      // A prompt stays open for two seconds beyond its timeout, so three seconds beyond is past
      // the end: 8 s for a timeout of 5.
      clock.set_us(start + (timeout_s + 3) * 1'000'000);
    }
    t.join();
    return {got, std::move(command)};
  }
};

TEST(Consent, AnswerTexts) {
  struct Case {
    const char* text;
    ConsentAnswer answer;
  };
  // The text has to match exactly: another case, a trailing space or an empty string means deny,
  // so a garbled answer does not let the viewer in.
  const Case cases[] = {{"accept", ConsentAnswer::Allow}, {"acceptTrust", ConsentAnswer::AllowAndTrust},
                        {"deny", ConsentAnswer::Deny},    {"", ConsentAnswer::Deny},
                        {"Accept", ConsentAnswer::Deny},  {"accept ", ConsentAnswer::Deny}};
  for (const auto& c : cases) EXPECT_EQ(consent_answer_from_text(c.text), c.answer) << c.text;
  EXPECT_EQ(consent_answer_name(ConsentAnswer::AllowAndTrust), "AllowAndTrust");
}

TEST(Consent, PayloadEventsAndLine) {
  struct Case {
    const char* what;
    IncomingRequest request;
    const char* shown;
    const char* escaped;
  };
  const Case cases[] = {
      {"named", {"123456789", "Ada's laptop", "", std::nullopt, true}, "Ada's laptop", "Ada's laptop"},
      {"unnamed", {"42", "", "", std::nullopt, true}, "Device 42", "Device 42"},
      {"name with a line feed",
       {"7", "evil\nfake line", "", std::nullopt, true},
       "evil\nfake line",
       "evil\\u{a}fake line"},
  };
  for (const auto& c : cases) {
    Rig rig;
    const std::uint64_t start = rig.clock.now_us();
    auto out = rig.run(c.request, 30, 1'000'000, "accept");
    ASSERT_TRUE(out.command && out.command->ok()) << c.what;
    EXPECT_EQ(out.answer, ConsentAnswer::Allow) << c.what;
    const std::string id = "consent-" + c.request.device_id + "-" + std::to_string(start);
    base::Json payload = base::Json::object();
    payload["id"] = id;
    payload["deviceId"] = c.request.device_id;
    payload["deviceName"] = c.shown;
    payload["trusted"] = false;
    payload["timeoutS"] = 30;
    ASSERT_EQ(rig.surface.events.size(), 2u) << c.what;
    EXPECT_EQ(rig.surface.events[0], (std::pair<std::string, std::string>{"host://consent", base::dump_json(payload)}));
    EXPECT_EQ(rig.surface.events[1], (std::pair<std::string, std::string>{"host://consent-done", "\"" + id + "\""}));
    EXPECT_EQ(rig.surface.calls,
              (std::vector<std::string>{"raise", "tray:Allow " + std::string(c.escaped) + "?|Allow " + c.escaped + "?",
                                        "tray:Tovak Remote|"}))
        << c.what;
    EXPECT_EQ(rig.lines,
              (std::vector<std::string>{"consent for device " + c.request.device_id + " (" + c.escaped + "): Allow"}))
        << c.what;
    EXPECT_EQ(rig.pending.size(), 0u);
  }
  // The exact first payload, as the front end reads it.
  Rig rig;
  rig.run({"9", "Bob", "", std::nullopt, true}, 5, 1, "deny");
  EXPECT_EQ(rig.surface.events[0].second,
            R"({"id":"consent-9-1000000","deviceId":"9","deviceName":"Bob","trusted":false,"timeoutS":5})");
}

TEST(Consent, AnswersUntilTheTimeOutPlusTwoSeconds) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> at_us;
    const char* text;
    ConsentAnswer answer;
    std::optional<std::string> command_error;
  };
  // The deadline is the timeout plus 2 s and is itself too late: with a timeout of 5, an answer at
  // 6 999 999 µs counts, while one at 7 000 000 µs gets kConsentTimedOut and the prompt ends in
  // Deny.
  const Case cases[] = {
      {"at 6 s of 5", 6'000'000, "accept", ConsentAnswer::Allow, std::nullopt},
      {"at 6.999 s of 5", 6'999'999, "acceptTrust", ConsentAnswer::AllowAndTrust, std::nullopt},
      {"at 7.5 s of 5", 7'500'000, "accept", ConsentAnswer::Deny, std::string(kConsentTimedOut)},
      {"at 7 s of 5", 7'000'000, "accept", ConsentAnswer::Deny, std::string(kConsentTimedOut)},
      {"never", std::nullopt, "", ConsentAnswer::Deny, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto out = rig.run({"77", "Carol", "", std::nullopt, true}, 5, c.at_us, c.text);
    EXPECT_EQ(out.answer, c.answer) << c.what;
    if (c.at_us) {
      ASSERT_TRUE(out.command) << c.what;
      if (c.command_error) {
        ASSERT_FALSE(out.command->ok()) << c.what;
        EXPECT_EQ(out.command->error(), *c.command_error) << c.what;
      } else {
        EXPECT_TRUE(out.command->ok()) << c.what;
      }
    }
    EXPECT_EQ(rig.lines.back(), "consent for device 77 (Carol): " + std::string(consent_answer_name(c.answer)))
        << c.what;
    EXPECT_EQ(rig.pending.size(), 0u) << c.what;
    // A second answer after the prompt ended is too late as well.
    const auto again = host_consent_answer(rig.pending, "main", rig.surface.events[0].second, "accept");
    EXPECT_FALSE(again.ok());
  }
}

TEST(Consent, TrustIsStoredOnce) {
  Rig rig;
  const IncomingRequest unnamed{"555", "", "", std::nullopt, true};
  EXPECT_EQ(rig.run(unnamed, 30, 1'000'000, "acceptTrust").answer, ConsentAnswer::AllowAndTrust);
  auto c = parse_unattended_config(rig.dir.path() / "unattended.json");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->trusted.size(), 1u);
  // The stored name is the name as it came (empty), not the displayed one.
  EXPECT_EQ(c->trusted[0], (TrustedDevice{"555", "", 1'700'000'000'123, false}));
  EXPECT_EQ(rig.lines.back(), "consent for device 555 (Device 555): AllowAndTrust");

  const auto before = std::filesystem::last_write_time(rig.dir.path() / "unattended.json");
  // Lets the file system's time move on, so that a second write would show as a different time. An
  // unchanged time means that a device already trusted is not written again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.run(unnamed, 30, 2'000'000, "acceptTrust").answer, ConsentAnswer::AllowAndTrust);
  EXPECT_EQ(std::filesystem::last_write_time(rig.dir.path() / "unattended.json"), before);
  c = parse_unattended_config(rig.dir.path() / "unattended.json");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->trusted.size(), 1u);
}

TEST(Consent, TrustFailureKeepsTheAnswer) {
  Rig rig;
  // The value 3 is not a boolean, so the configuration cannot be read and the device cannot be
  // added. The answer still stands, and the failure is reported in a line before the usual one.
  ASSERT_TRUE(base::write_file_atomic(rig.dir.path() / "unattended.json", "{\"enabled\": 3}").ok());
  EXPECT_EQ(rig.run({"8", "Dan", "", std::nullopt, true}, 30, 1'000'000, "acceptTrust").answer,
            ConsentAnswer::AllowAndTrust);
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_EQ(rig.lines[0].rfind("could not save trusted device 8: ", 0), 0u) << rig.lines[0];
  EXPECT_EQ(rig.lines[1], "consent for device 8 (Dan): AllowAndTrust");
}

TEST(Consent, AFailedEmitDeniesAtOnce) {
  Rig rig;
  rig.surface.fail_emit = true;
  // Called straight on the test's thread with the clock at rest: if the prompt waited for an
  // answer after the failed emit, this call would not return. The tray is still reset, but the
  // window is not raised.
  const auto answer = rig.prompter.ask_host_consent({"3", "Eve", "", std::nullopt, true}, Ask{30, 0});
  EXPECT_EQ(answer, ConsentAnswer::Deny);
  EXPECT_EQ(rig.surface.calls, (std::vector<std::string>{"tray:Tovak Remote|"}));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"consent for device 3 (Eve): Deny"}));
  EXPECT_EQ(rig.pending.size(), 0u);
}

TEST(Consent, OnlyTheMainWindowAnswersAndPromptsStayApart) {
  Rig rig;
  const IncomingRequest r{"11", "Fay", "", std::nullopt, true};
  std::atomic<int> finished{0};
  // Each starts with the opposite of the expected answer, so a prompt that never wrote its result
  // would fail the test.
  ConsentAnswer first = ConsentAnswer::Allow, second = ConsentAnswer::Deny;
  std::thread a([&] {
    first = rig.prompter.ask_host_consent(r, Ask{30, 0});
    ++finished;
  });
  while (rig.pending.size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string id1 = "consent-11-" + std::to_string(rig.clock.now_us());
  // Both prompts are for device 11, and the id is made of the device and the clock reading, so
  // this one microsecond is what keeps the two ids apart.
  rig.clock.advance_us(1);
  std::thread b([&] {
    second = rig.prompter.ask_host_consent(r, Ask{30, 0});
    ++finished;
  });
  while (rig.pending.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string id2 = "consent-11-" + std::to_string(rig.clock.now_us());

  const auto refused = host_consent_answer(rig.pending, "settings", id2, "accept");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kConsentNotFromMain);
  EXPECT_EQ(rig.pending.size(), 2u);

  ASSERT_TRUE(host_consent_answer(rig.pending, "main", id2, "accept").ok());
  b.join();
  EXPECT_EQ(second, ConsentAnswer::Allow);
  // One finished thread shows that answering id2 did not release the older prompt with it.
  EXPECT_EQ(finished.load(), 1);
  ASSERT_TRUE(host_consent_answer(rig.pending, "main", id1, "deny").ok());
  a.join();
  EXPECT_EQ(first, ConsentAnswer::Deny);
}

}  // namespace
}  // namespace tr::host_service
