#pragma once
// What AI agents may do on this computer: the host's rules record, kept in
// agent_rules.json in the configuration folder and read afresh for every
// agent request, so a change applies to the next request.

#include <filesystem>
#include <string>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/host_service/agent_report.hpp"

namespace tr::mcp {

// view, control, files, run: shared with the decision report.
using Scope = host_service::Scope;

struct AgentRules {
  bool allow_agents = false;
  Scope scope{.view = true};
  bool always_prompt = true;
  bool operator==(const AgentRules&) const = default;
};

// The most the agent gate grants over a remote link.
inline constexpr Scope kLinkScope{.view = true, .control = true, .files = false, .run = false};

inline constexpr const char* kAgentRulesFile = "agent_rules.json";

// Field-by-field AND.
Scope scope_and(const Scope& a, const Scope& b);

base::Json scope_to_json(const Scope& scope);
base::Json rules_to_json(const AgentRules& rules);
// An object with every key (others skipped) or an array of the values in
// declared order. The error names the record ("struct Scope", ...).
base::Result<Scope, std::string> scope_from_json(const base::Json& value);
base::Result<AgentRules, std::string> rules_from_json(const base::Json& value);
// The exact file form: two-space indentation, no newline at the end.
std::string rules_file_text(const AgentRules& rules);

// "<config>/agent_rules.json".
std::filesystem::path agent_rules_path(const std::filesystem::path& config_dir);

// A missing file gives the default rules; any other failure reads
// "<path>: <cause>".
base::Result<AgentRules, std::string> read_agent_rules(const std::filesystem::path& path);
// Replaces the file whole (temporary + rename) and reads it back.
base::Result<AgentRules, std::string> write_agent_rules(const std::filesystem::path& path, const AgentRules& rules);

// The reply of agents_rules_get and agents_rules_set.
base::Json agent_rules_reply(const AgentRules& rules);

class AgentRulesSource {
 public:
  virtual ~AgentRulesSource() = default;
  virtual base::Result<AgentRules, std::string> load_agent_rules() = 0;
};

// Holds the path only: no cached rules.
class FileAgentRulesSource final : public AgentRulesSource {
 public:
  explicit FileAgentRulesSource(std::filesystem::path path) : path_(std::move(path)) {}
  base::Result<AgentRules, std::string> load_agent_rules() override { return read_agent_rules(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace tr::mcp
