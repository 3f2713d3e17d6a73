#pragma once
// The report of the AI-agent gate's decisions: one line on standard error per
// decision, written with a single write. The agent's name and device ID come
// from the peer, so control and bidirectional characters in them are escaped
// before they reach a terminal or a log collector.
//
// The host policy's access-log entry for an agent's request is written before
// the agent rules are heard, and they may refuse it or take control away; so
// the decision also closes the agent's admission in the access log with what
// the agent was finally allowed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "tr/host_service/access_log.hpp"
#include "tr/host_service/access_policy.hpp"

namespace tr::host_service {

struct Scope {
  bool view = false;
  bool control = false;
  bool files = false;
  bool run = false;
  bool operator==(const Scope&) const = default;
};

struct Granted {
  Scope scope;
  std::string how;  // "policy" or "prompt"
  bool operator==(const Granted&) const = default;
};
struct Refused {
  std::string code;
  bool operator==(const Refused&) const = default;
};
using AgentDecision = std::variant<Granted, Refused>;

struct AgentDecisionEvent {
  std::string device_id;
  std::string agent_name;  // the device name without its "AI agent: " prefix
  AgentDecision decision;
  std::string source;  // where the rendezvous service saw the agent; may be empty
};

// Called once per decision on an AI agent's request, on the asking thread.
using AgentDecisionHook = std::function<void(const AgentDecisionEvent&)>;

// "\"text\"" with \" \\ \t \r \n \0 and \u{hex} for characters that are not
// printable or that extend a grapheme.
std::string quoted_text(std::string_view text);
// "Scope { view: true, control: false, files: false, run: false }"
std::string scope_text(const Scope& scope);
// "Granted { scope: ..., how: \"policy\" }" or "Refused { code: \"agents_off\" }"
std::string agent_decision_text(const AgentDecision& decision);
// "tovak-remote: agent NAME (ID): DECISION", without the line feed.
std::string agent_report_line(const AgentDecisionEvent& event);

// The access-log entry's credential and decision for an agent's final verdict:
// "Agent { allowed: Refused, code: \"agents_off\" }",
// "Agent { allowed: View, how: \"policy\" }", "Agent { allowed: Control, how: \"prompt\" }".
inline constexpr std::string_view kAgentRulesCredential = "agent-rules";
std::string agent_access_text(const AgentDecision& decision);

// Writes agent_report_line and a line feed to standard error.
void report_agent_decision(const AgentDecisionEvent& event);
// A fresh hook for a new gate: the report line and, given the host's access
// log, the entry of the verdict there (timed by `clock`).
AgentDecisionHook make_agent_report_hook(std::shared_ptr<AccessLog> log = nullptr,
                                         ScheduleClock clock = local_schedule_clock);

}  // namespace tr::host_service
