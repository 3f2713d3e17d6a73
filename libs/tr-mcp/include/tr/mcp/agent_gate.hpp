#pragma once
// The gate in front of the host's admission chain that decides requests from
// AI agents itself: by the agent rules, the host's own answer and, where
// needed, a prompt to the local user ("agents://prompt"). Agents never see
// the host's ordinary consent prompt.
//
// A request is an agent's when its device key is registered as an agent, or
// when its name starts with "AI agent: ". The name alone can only make more
// requests count as agents, never fewer: an agent that drops the prefix is
// still recognised by its key.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "tr/engine/gate.hpp"
#include "tr/host_service/agent_report.hpp"
#include "tr/mcp/agent_rules.hpp"
#include "tr/session/input.hpp"

namespace tr::mcp {

inline constexpr std::string_view kAgentNamePrefix = "AI agent: ";
inline constexpr std::string_view kAgentsOff = "agents_off";
inline constexpr std::string_view kPolicyError = "policy_error";
inline constexpr std::string_view kPromptDeclined = "prompt_declined";
inline constexpr std::string_view kPromptTimedOut = "This request already timed out.";
inline constexpr std::uint32_t kAlwaysPromptTimeoutS = 30;
inline constexpr std::uint32_t kMaxPromptTimeoutS = 600;

struct AgentRequest {
  std::string device_id;
  std::string agent_name;
};

// The decision on one agent request and its report line, as the host
// service reports them.
using Granted = host_service::Granted;
using Refused = host_service::Refused;
using AgentVerdict = host_service::AgentDecision;
using AgentReport = host_service::AgentDecisionEvent;
using AgentReportFn = host_service::AgentDecisionHook;

// Granted { scope: Scope { view: true, ... }, how: "policy" } / Refused { code: "agents_off" }
inline std::string verdict_text(const AgentVerdict& verdict) { return host_service::agent_decision_text(verdict); }
// Prints "tovak-remote: agent {} ({}): {}" to standard error.
inline void report_agent_verdict(const AgentReport& report) { host_service::report_agent_decision(report); }

class AgentPrompter {
 public:
  virtual ~AgentPrompter() = default;
  // The scope the user granted (already limited to `wanted`), or none.
  virtual std::optional<Scope> ask_agent_access(const AgentRequest& request, const Scope& wanted,
                                                std::uint32_t timeout_s) = 0;
};

// Prompts waiting for the user's answer, by prompt id. Separate from the
// host's consent prompts.
class PendingAgentPrompts {
 public:
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    std::optional<Scope> answer;
  };
  void insert(const std::string& id, std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> take(const std::string& id);
  // The agents_prompt_answer command: false when no prompt with that id waits.
  bool answer(const std::string& id, std::optional<Scope> scope);
  // While on, every prompt waiting ends without an answer, and every new one
  // at once: hosting is going off, and no one waits for a person meanwhile.
  void set_refusing(bool refusing);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Channel>> pending_;
  bool refusing_ = false;
};

// "prm_" + 16 lower-case hex digits from the OS random source.
std::string new_prompt_id();

// The prompter on the desktop shell: emits "agents://prompt", raises the main
// window, waits time-out + 2 s, emits "agents://prompt-done".
class EventAgentPrompter final : public AgentPrompter {
 public:
  struct Shell {
    // Emits an event with a JSON payload; false when it could not be sent.
    std::function<bool(std::string_view event, const std::string& payload_json)> emit;
    std::function<void()> show_main;  // may be empty
  };
  EventAgentPrompter(std::shared_ptr<PendingAgentPrompts> pending, Shell shell)
      : pending_(std::move(pending)), shell_(std::move(shell)) {}
  std::optional<Scope> ask_agent_access(const AgentRequest& request, const Scope& wanted,
                                        std::uint32_t timeout_s) override;

 private:
  std::shared_ptr<PendingAgentPrompts> pending_;
  Shell shell_;
};

// The scope granted to the admission being set up on the calling thread;
// empty for a non-agent. The host decides several offers at once, each on a
// thread of its own that also starts the offer's session, so one offer's
// grant never becomes another's.
class AgentGrantSlot {
 public:
  void clear();
  void put(const Scope& scope);
  std::optional<Scope> get() const;
  // get() and clear() in one: the session being started has taken it.
  std::optional<Scope> take();

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, Scope> scopes_;
};

class NoInputSink final : public session::InputSink {
 public:
  void inject(const session::InputEvent&) override {}
  void release() override {}
  bool takes_input() const override { return false; }
};

// The input-sink factory the host loop calls for an admitted session: an
// agent without control gets a sink that drops every event.
class AgentInputHook {
 public:
  using Factory = std::function<std::shared_ptr<session::InputSink>()>;
  AgentInputHook(std::shared_ptr<AgentGrantSlot> slot, Factory factory)
      : slot_(std::move(slot)), factory_(std::move(factory)) {}
  std::shared_ptr<session::InputSink> agent_hook_call() const;

 private:
  std::shared_ptr<AgentGrantSlot> slot_;
  Factory factory_;
};

// Tells whether a device key (lower-case hex) belongs to a registered agent.
using AgentKeyCheck = std::function<bool(std::string_view device_key_hex)>;

class AgentGate final : public engine::IncomingGate {
 public:
  AgentGate(std::shared_ptr<engine::IncomingGate> inner, std::unique_ptr<AgentRulesSource> rules,
            std::shared_ptr<AgentPrompter> prompter, std::shared_ptr<AgentGrantSlot> grant, AgentReportFn report,
            AgentKeyCheck is_agent_key = {})
      : inner_(std::move(inner)),
        rules_(std::move(rules)),
        prompter_(std::move(prompter)),
        grant_(std::move(grant)),
        report_(std::move(report)),
        is_agent_key_(std::move(is_agent_key)) {}

  engine::GateAnswer check(const engine::IncomingRequest& request) override { return gate_agent_request(request); }
  engine::GateAnswer gate_agent_request(const engine::IncomingRequest& request);
  void admitted(const engine::IncomingRequest& request, const engine::Admitted& outcome) override {
    if (inner_) inner_->admitted(request, outcome);
  }

 private:
  std::shared_ptr<engine::IncomingGate> inner_;
  std::unique_ptr<AgentRulesSource> rules_;
  std::shared_ptr<AgentPrompter> prompter_;
  std::shared_ptr<AgentGrantSlot> grant_;
  AgentReportFn report_;
  AgentKeyCheck is_agent_key_;
};

// 0 -> 1, above 600 -> 600.
std::uint32_t clamp_prompt_timeout(std::uint64_t timeout_s);

}  // namespace tr::mcp
