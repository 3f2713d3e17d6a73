/*
 * Checks how the agent gate combines the host's answer, the agent rules and a person's reply into
 * one final answer, and how the event prompter waits for that reply. Scripted doubles replace the
 * inner gate, the rules and the prompter, so a table row fixes the inputs and the outcome is read
 * from the answer, the reports and the shared grant slot. One test puts a real access policy and
 * log behind the gate. The prompter tests that need a reply run the blocking question on a second
 * thread while the test thread plays the person.
 */
#include "tr/mcp/agent_gate.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tr/base/file.hpp"
#include "tr/host_service/access_policy.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::mcp {
namespace {

using engine::Ask;
using engine::GateAnswer;
using engine::IncomingRequest;
using engine::Pass;
using engine::Refuse;

// Gives the same answer to each request and counts the calls, so a test can prove that the inner
// gate was consulted exactly once.
class FixedGate final : public engine::IncomingGate {
 public:
  explicit FixedGate(GateAnswer a) : answer(std::move(a)) {}
  GateAnswer check(const IncomingRequest&) override {
    ++asked;
    return answer;
  }
  GateAnswer answer;
  int asked = 0;
};

// Hands out a stored result on each load. Storing an error instead of rules plays the part of a
// rules file that cannot be read.
class FixedRules final : public AgentRulesSource {
 public:
  explicit FixedRules(base::Result<AgentRules, std::string> r) : rules(std::move(r)) {}
  base::Result<AgentRules, std::string> load_agent_rules() override { return rules; }
  base::Result<AgentRules, std::string> rules;
};

// Replies at once with the scripted answer, where nullopt means the person declined. It does not
// trim the answer to the wanted scope, so any trimming a test sees was done by the gate.
class ScriptedPrompter final : public AgentPrompter {
 public:
  std::optional<Scope> answer;
  // Wanted scope and time-out in seconds of each question, in call order. An empty list proves
  // that nobody was prompted.
  std::vector<std::pair<Scope, std::uint32_t>> asked;
  std::optional<Scope> ask_agent_access(const AgentRequest&, const Scope& wanted, std::uint32_t timeout_s) override {
    asked.emplace_back(wanted, timeout_s);
    return answer;
  }
};

// The four flags are view, control, files and run, in that order.
const Scope kViewOnly{true, false, false, false};
const Scope kViewControl{true, true, false, false};
const Scope kAll{true, true, true, true};

// Wires one gate to its doubles and keeps shared pointers to them, so a test can script them
// before the check and inspect them after it.
struct Fixture {
  std::shared_ptr<FixedGate> inner;
  std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
  std::shared_ptr<AgentGrantSlot> slot = std::make_shared<AgentGrantSlot>();
  // Declared before the gate, as is the key set, because the gate's callbacks use both. Members
  // are destroyed in reverse order, so the gate goes first.
  std::vector<AgentReport> reports;
  std::set<std::string> agent_keys;
  std::unique_ptr<AgentGate> gate;

  // The two callbacks capture this, so a fixture has to stay where it was built. Copying or moving
  // it would leave them pointing at the old object.
  Fixture(GateAnswer inner_answer, base::Result<AgentRules, std::string> rules) {
    inner = std::make_shared<FixedGate>(std::move(inner_answer));
    gate = std::make_unique<AgentGate>(
        inner, std::make_unique<FixedRules>(std::move(rules)), prompter, slot,
        [this](const AgentReport& r) { reports.push_back(r); },
        [this](std::string_view key) { return agent_keys.count(std::string(key)) > 0; });
  }
};

// Builds a request with a fixed device id. Address, password and code state keep their defaults,
// since these tests tell agents from ordinary devices by name or key.
IncomingRequest request(std::string name, std::string key = "") {
  IncomingRequest r;
  r.peer_device_id = "123456789";
  r.peer_device_name = std::move(name);
  r.peer_device_key = std::move(key);
  return r;
}

// Runs one check per row and compares the answer, the report, the prompt and the slot together, so
// a change that fixes one output and upsets another shows up.
TEST(AgentGateTest, DecisionTable) {
  const AgentRules off{};  // defaults: agents refused
  const AgentRules policy{true, kViewControl, false};
  const AgentRules prompt_view{true, kViewOnly, true};
  // Agents are allowed here, but the scope has control without view. The gate treats that like
  // agents being off and refuses with agents_off.
  const AgentRules no_view{true, Scope{false, true, false, false}, false};
  struct Case {
    const char* name;
    std::string device_name;
    GateAnswer inner;
    base::Result<AgentRules, std::string> rules;
    std::optional<Scope> user_answer;
    GateAnswer expected;
    std::optional<AgentVerdict> verdict;          // nullopt: not an agent, nothing reported
    std::optional<std::uint32_t> prompt_timeout;  // nullopt: no prompt
  };
  // The marker is "AI agent: " with its trailing space, ten bytes and case-sensitive. What follows
  // it, here "Helper", becomes the reported agent name.
  const std::string name = "AI agent: Helper";
  // An Ask from the host forces a prompt even when the rules do not, with its seconds held to 1 to
  // 600: 0 becomes 1 and 900 becomes 600. A prompt forced by the rules alone lasts 30 s. A grant
  // is the overlap of wanted and answered scope, so an all-true answer to a view-only wish yields
  // view only, and an answer lacking view counts as declined.
  const Case cases[] = {
      {"nine bytes is an ordinary request", "AI agent:", Pass{}, off, {}, Pass{}, std::nullopt, std::nullopt},
      {"letter case differs", "ai agent: x", Refuse{"x"}, off, {}, Refuse{"x"}, std::nullopt, std::nullopt},
      {"default rules refuse even when the host accepts",
       name,
       Pass{},
       off,
       {},
       Refuse{"agents_off"},
       Refused{"agents_off"},
       std::nullopt},
      {"view not allowed", name, Pass{}, no_view, {}, Refuse{"agents_off"}, Refused{"agents_off"}, std::nullopt},
      {"unreadable rules",
       name,
       Pass{},
       base::Result<AgentRules, std::string>(base::Err{std::string("bad")}),
       {},
       Refuse{"policy_error"},
       Refused{"policy_error"},
       std::nullopt},
      {"policy admits", name, Pass{}, policy, {}, Pass{}, Granted{kViewControl, "policy"}, std::nullopt},
      {"host refuses with its own code",
       name,
       Refuse{"denied_by_rule"},
       policy,
       {},
       Refuse{"denied_by_rule"},
       Refused{"denied_by_rule"},
       std::nullopt},
      {"always prompt asks for 30 s", name, Pass{}, prompt_view, kViewOnly, Pass{}, Granted{kViewOnly, "prompt"}, 30u},
      {"ask 0 becomes 1", name, Ask{0, 0}, policy, kViewControl, Pass{}, Granted{kViewControl, "prompt"}, 1u},
      {"ask 900 becomes 600", name, Ask{900, 0}, policy, kViewControl, Pass{}, Granted{kViewControl, "prompt"}, 600u},
      {"all-true answer to a view-only request grants view only", name, Pass{}, prompt_view, kAll, Pass{},
       Granted{kViewOnly, "prompt"}, 30u},
      {"declined", name, Pass{}, prompt_view, std::nullopt, Refuse{"prompt_declined"}, Refused{"prompt_declined"}, 30u},
      {"answer without view", name, Pass{}, prompt_view, Scope{false, true, false, false}, Refuse{"prompt_declined"},
       Refused{"prompt_declined"}, 30u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.inner, c.rules);
    // The script has to be set before the check, because the prompter replies during that call.
    f.prompter->answer = c.user_answer;
    EXPECT_EQ(f.gate->check(request(c.device_name)), c.expected);
    EXPECT_EQ(f.inner->asked, 1) << "the host chain is asked first in every case";
    // For an ordinary request the host's answer passes through unchanged, and neither a report nor
    // a grant may appear.
    if (!c.verdict) {
      EXPECT_TRUE(f.reports.empty());
      EXPECT_FALSE(f.slot->get());
      continue;
    }
    // An assertion rather than an expectation, because the next lines index the first report. A
    // failure ends the whole test, including the remaining rows.
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0].decision, *c.verdict);
    EXPECT_EQ(f.reports[0].agent_name, "Helper");
    if (c.prompt_timeout) {
      ASSERT_EQ(f.prompter->asked.size(), 1u);
      EXPECT_EQ(f.prompter->asked[0].second, *c.prompt_timeout);
    } else {
      EXPECT_TRUE(f.prompter->asked.empty());
    }
    // The slot has to hold exactly the scope that was reported, since the input hook later decides
    // from the slot. A refusal has to leave it empty.
    if (const auto* g = std::get_if<Granted>(&*c.verdict)) {
      EXPECT_EQ(f.slot->get(), g->scope);
    } else {
      EXPECT_FALSE(f.slot->get());
    }
  }
}

// The default rules refuse agents while the inner gate passes everyone, so the answer alone shows
// how a request was classed: agents_off for an agent, Pass for an ordinary device.
TEST(AgentGateTest, RegisteredKeyMakesAnAgentWhateverTheName) {
  const std::string key(64, 'a');
  Fixture f(Pass{}, AgentRules{});
  f.agent_keys.insert(key);
  EXPECT_EQ(f.gate->check(request("Office PC", key)), GateAnswer{Refuse{"agents_off"}});
  ASSERT_EQ(f.reports.size(), 1u);
  // Recognised by key, the device has no marker to strip, so its full name is reported.
  EXPECT_EQ(f.reports[0].agent_name, "Office PC");
  // An unregistered key with an ordinary name stays an ordinary request.
  EXPECT_EQ(f.gate->check(request("Office PC", std::string(64, 'b'))), GateAnswer{Pass{}});
  // The name prefix alone still makes an agent.
  EXPECT_EQ(f.gate->check(request("AI agent: ", std::string(64, 'b'))), GateAnswer{Refuse{"agents_off"}});
  // A name made of the marker alone is still an agent, reported with an empty name.
  EXPECT_EQ(f.reports.back().agent_name, "");
}

// Gate and hook share one slot, and the hook reads it at call time. A grant left over from an
// agent would therefore restrict the next ordinary session.
TEST(AgentGateTest, OrdinaryRequestAfterAnAgentEmptiesTheSlot) {
  Fixture f(Pass{}, AgentRules{true, kViewOnly, false});
  int real_sinks = 0;
  // The factory counts its calls, which shows whether the hook really asked for a working input
  // sink.
  AgentInputHook hook(f.slot, [&] {
    ++real_sinks;
    return std::make_shared<session::LogOnlyInputSink>();
  });
  ASSERT_EQ(f.gate->check(request("AI agent: x")), GateAnswer{Pass{}});
  // The slot now holds view without control, so the hook returns a sink that takes no input and
  // leaves the factory alone.
  EXPECT_TRUE(std::dynamic_pointer_cast<NoInputSink>(hook.agent_hook_call()));
  EXPECT_EQ(real_sinks, 0);
  ASSERT_EQ(f.gate->check(request("Laptop")), GateAnswer{Pass{}});
  // The check for "Laptop" cleared the slot, so the hook falls through to the factory and the
  // count rises to 1.
  EXPECT_FALSE(std::dynamic_pointer_cast<NoInputSink>(hook.agent_hook_call()));
  EXPECT_EQ(real_sinks, 1);
}

// The host's policy as the hosting switch puts it in the chain: it writes its
// access-log entry for every request before the agent rules are heard.
class PolicyGate final : public engine::IncomingGate {
 public:
  explicit PolicyGate(std::shared_ptr<host_service::AccessPolicy> policy) : policy_(std::move(policy)) {}
  GateAnswer check(const IncomingRequest& r) override {
    // The fields are passed by position, so their order has to match the policy's own request
    // type.
    const auto answer = policy_->decide_access(host_service::IncomingRequest{
        r.peer_device_id, r.peer_device_name, r.peer_address, r.password, r.code_verified});
    if (const auto* refuse = std::get_if<host_service::Refuse>(&answer)) return Refuse{refuse->code};
    if (const auto* ask = std::get_if<host_service::Ask>(&answer)) return Ask{ask->seconds, 0};
    // Whatever is neither a refusal nor a question counts as accepted. The reason for accepting is
    // dropped here and survives only in the access log.
    return Pass{};
  }

 private:
  std::shared_ptr<host_service::AccessPolicy> policy_;
};

// The access log ends with what the agent was finally allowed, whatever the
// policy's own entry before it says.
TEST(AgentGateTest, TheAccessLogEndsWithWhatTheAgentWasAllowed) {
  struct Case {
    const char* name;
    AgentRules rules;
    std::optional<Scope> user_answer;
    std::string last;
  };
  const Case cases[] = {
      {"agents off", AgentRules{}, std::nullopt, R"(Agent { allowed: Refused, code: "agents_off" })"},
      {"control by policy", AgentRules{true, kViewControl, false}, std::nullopt,
       R"(Agent { allowed: Control, how: "policy" })"},
      {"view by policy", AgentRules{true, kViewOnly, false}, std::nullopt, R"(Agent { allowed: View, how: "policy" })"},
      {"control wanted, the person gives view", AgentRules{true, kViewControl, true}, kViewOnly,
       R"(Agent { allowed: View, how: "prompt" })"},
      {"the person declines", AgentRules{true, kViewControl, true}, std::nullopt,
       R"(Agent { allowed: Refused, code: "prompt_declined" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per row gives each log a clean start, which the count of two entries below
    // relies on.
    testsupport::TempDir dir;
    auto log = host_service::prepare_access_log(dir.path() / "access.log");
    ASSERT_TRUE(log.ok()) << log.error().text;
    // A fixed clock makes the logged time predictable. The same reading serves the policy and the
    // report hook.
    const host_service::ScheduleClock clock = [] { return host_service::ClockReading{1'767'225'600'000, 600, 0}; };
    host_service::AccessPolicy::Options options;
    options.log = *log;
    options.clock = clock;
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->answer = c.user_answer;
    // The policy and the report hook write to the same log object, so their entries share one file
    // and one order.
    AgentGate gate(std::make_shared<PolicyGate>(std::make_shared<host_service::AccessPolicy>(std::move(options))),
                   std::make_unique<FixedRules>(c.rules), prompter, std::make_shared<AgentGrantSlot>(),
                   host_service::make_agent_report_hook(*log, clock));
    IncomingRequest r = request("AI agent: Helper");
    r.peer_address = "198.51.100.7:4000";
    // A verified code makes the policy accept, which leaves the outcome to the agent rules in each
    // row.
    r.code_verified = true;
    ::testing::internal::CaptureStderr();
    (void)gate.check(r);
    (void)::testing::internal::GetCapturedStderr();

    std::vector<host_service::Entry> entries;
    // The file is read back only after the flush succeeds, so both entries are on disk by then.
    ASSERT_TRUE((*log)->flush(std::chrono::seconds(30)));
    std::istringstream lines(base::read_file((*log)->path()).value());
    for (std::string line; std::getline(lines, line);)
      entries.push_back(host_service::parse_access_entry(line).value());
    ASSERT_EQ(entries.size(), 2u);
    // The policy's entry says Accept even in rows where the agent is refused afterwards. Only the
    // second entry carries the final outcome.
    EXPECT_EQ(entries[0].decision, "Accept { reason: OneTimeCode }");
    EXPECT_EQ(entries[1].decision, c.last);
    EXPECT_EQ(entries[1].device_id, "123456789");
    EXPECT_EQ(entries[1].source, "198.51.100.7:4000");
    EXPECT_EQ(entries[1].credential, "agent-rules");
    EXPECT_EQ(entries[1].ts_ms, 1'767'225'600'000u);
    EXPECT_TRUE(host_service::open_access_log((*log)->path()).ok()) << "one chain";
  }
}

// Quotes and line breaks inside a code are escaped, so the text stays on one line: a quote comes
// out as backslash-quote, a newline as backslash-n.
TEST(AgentGateTest, VerdictText) {
  EXPECT_EQ(verdict_text(Granted{kViewOnly, "policy"}),
            R"(Granted { scope: Scope { view: true, control: false, files: false, run: false }, how: "policy" })");
  EXPECT_EQ(verdict_text(Refused{"agents_off"}), R"(Refused { code: "agents_off" })");
  EXPECT_EQ(verdict_text(Refused{"a\"b\n"}), R"(Refused { code: "a\"b\n" })");
}

// Records what the prompter sends to the page. The mutex is needed because the prompter may send
// from its own thread while the test thread polls the list.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;
  bool fail = false;
  // The returned callback captures this, so the Events object has to outlive the prompter that
  // uses it.
  EventAgentPrompter::Shell shell() {
    return {[this](std::string_view e, const std::string& p) {
              std::lock_guard lock(mutex);
              list.emplace_back(std::string(e), p);
              // The event is stored before failure is reported, so a test can still see what was
              // attempted.
              return !fail;
            },
            {}};
  }
  // Polls every 5 ms until the first event arrives and returns its id. There is no time limit, so
  // a prompter that sends nothing hangs the test.
  std::string first_prompt_id() {
    for (;;) {
      {
        // Held only inside the inner block, so the sending thread can take the lock during the
        // sleep.
        std::lock_guard lock(mutex);
        if (!list.empty()) {
          auto j = base::parse_json(list[0].second);
          return (*j)["id"].get<std::string>();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST(AgentPromptTest, AnswerLimitsToWantedAndSecondAnswerIsLate) {
  auto pending = std::make_shared<PendingAgentPrompts>();
  Events events;
  EventAgentPrompter prompter(pending, events.shell());
  std::optional<Scope> got;
  // The question blocks until it is answered or times out, so it needs a thread of its own.
  std::thread t([&] { got = prompter.ask_agent_access({"123", "Helper"}, kViewOnly, 5); });
  const std::string id = events.first_prompt_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("prm_[0-9a-f]{16}")));
  // The person ticks everything, but only view was wanted, so the thread receives view only.
  EXPECT_TRUE(pending->answer(id, kAll));
  // After the join, got and the event list can be read without the lock.
  t.join();
  EXPECT_EQ(got, kViewOnly);
  EXPECT_FALSE(pending->answer(id, kAll)) << "a second answer finds nothing waiting";
  ASSERT_EQ(events.list.size(), 2u);
  EXPECT_EQ(events.list[0].first, "agents://prompt");
  EXPECT_EQ(
      events.list[0].second,
      R"({"id":")" + id +
          R"(","agentName":"Helper","deviceId":"123","wanted":{"view":true,"control":false,"files":false,"run":false},"timeoutS":5})");
  // The closing event carries just the id as a quoted JSON string, which tells the page which
  // prompt to take down.
  EXPECT_EQ(events.list[1], (std::pair<std::string, std::string>{"agents://prompt-done", "\"" + id + "\""}));
}

TEST(AgentPromptTest, AnswerWithinTheGraceIsTakenAndAfterItIsLate) {
  // Time-out 0: the page shows nothing, the wait still lasts two seconds.
  auto pending = std::make_shared<PendingAgentPrompts>();
  Events events;
  EventAgentPrompter prompter(pending, events.shell());
  std::optional<Scope> got;
  std::thread t([&] { got = prompter.ask_agent_access({"1", "a"}, kViewControl, 0); });
  const std::string id = events.first_prompt_id();
  // One second is past the time-out of 0 but inside the two-second wait, so the answer still
  // counts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(pending->answer(id, kViewControl));
  t.join();
  EXPECT_EQ(got, kViewControl);

  // Starts as a full scope, so the nullopt checked below has to come from the prompter.
  std::optional<Scope> late = kAll;
  Events events2;
  EventAgentPrompter prompter2(pending, events2.shell());
  std::thread t2([&] { late = prompter2.ask_agent_access({"1", "a"}, kViewControl, 0); });
  const std::string id2 = events2.first_prompt_id();
  t2.join();
  EXPECT_EQ(late, std::nullopt);
  // Once the wait has ended, its id is no longer pending and a late answer is turned away.
  EXPECT_FALSE(pending->answer(id2, kViewControl));
}

TEST(AgentPromptTest, EventThatCannotBeSentDeclinesAtOnce) {
  auto pending = std::make_shared<PendingAgentPrompts>();
  Events events;
  events.fail = true;
  EventAgentPrompter prompter(pending, events.shell());
  // Called on the test's own thread with 600 s: if a failed send did not end the wait, the test
  // would hang for ten minutes.
  EXPECT_EQ(prompter.ask_agent_access({"1", "a"}, kViewOnly, 600), std::nullopt);
  // The closing event is sent even though the opening one failed.
  ASSERT_EQ(events.list.size(), 2u);
  EXPECT_EQ(events.list[1].first, "agents://prompt-done");
}

}  // namespace
}  // namespace tr::mcp
