/*
 * Turns decisions about agents into one-line text and sends it to the diagnostics and, when there
 * is one, the access log. The hook from make_agent_report_hook first prints the event through
 * report_agent_decision, then posts the shorter wording of agent_access_text to the log. Both
 * wordings pass the decision's own strings through quoted_text, so those strings cannot break out
 * of their quotes or start a new line.
 */
#include "tr/host_service/agent_report.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "tr/base/log.hpp"
#include "tr/base/text.hpp"

namespace tr::host_service {

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;  // bytes that are not UTF-8 show as the replacement character
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!u_isprint(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xFFFD && text.substr(static_cast<std::size_t>(start), 3) != "\xEF\xBF\xBD") {
      // Malformed input comes here; copying its range, as the branch below does, would pass the
      // bad bytes on.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out + "\"";
}

std::string scope_text(const Scope& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("Scope { view: ") + b(s.view) + ", control: " + b(s.control) + ", files: " + b(s.files) +
         ", run: " + b(s.run) + " }";
}

std::string agent_decision_text(const AgentDecision& decision) {
  if (const auto* g = std::get_if<Granted>(&decision))
    return "Granted { scope: " + scope_text(g->scope) + ", how: " + quoted_text(g->how) + " }";
  return "Refused { code: " + quoted_text(std::get<Refused>(decision).code) + " }";
}

std::string agent_report_line(const AgentDecisionEvent& e) {
  return "tovak-remote: agent " + base::escape_display_text(e.agent_name) + " (" +
         base::escape_display_text(e.device_id) + "): " + agent_decision_text(e.decision);
}

std::string agent_access_text(const AgentDecision& decision) {
  if (const auto* g = std::get_if<Granted>(&decision)) {
    // View is what every admitted agent has; control is the one further grant
    // that reaches this computer.
    return std::string("Agent { allowed: ") + (g->scope.control ? "Control" : "View") +
           ", how: " + quoted_text(g->how) + " }";
  }
  return "Agent { allowed: Refused, code: " + quoted_text(std::get<Refused>(decision).code) + " }";
}

void report_agent_decision(const AgentDecisionEvent& event) { base::diag_with_prefix("", agent_report_line(event)); }

// Without a log the hook only prints. Otherwise it holds its own share of the log and its own
// clock; an empty clock gives the entry time 0.
AgentDecisionHook make_agent_report_hook(std::shared_ptr<AccessLog> log, ScheduleClock clock) {
  if (!log) return report_agent_decision;
  return [log = std::move(log), clock = std::move(clock)](const AgentDecisionEvent& event) {
    report_agent_decision(event);
    log->post(clean_log_text(event.device_id), clean_log_text(event.source), kAgentRulesCredential,
              clean_log_text(agent_access_text(event.decision)), clock ? clock().now_ms : 0);
  };
}

}  // namespace tr::host_service
