#pragma once
// The agents_ commands, read from their JSON arguments in table order.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/mcp/agent_gate.hpp"
#include "tr/mcp/agents_folder.hpp"

namespace tr::mcp {

struct AgentEnv {
  std::filesystem::path config_dir;  // holds agent_rules.json
  std::shared_ptr<PendingAgentPrompts> prompts;
  std::function<std::filesystem::path()> agents_folder = agents_dir;
  std::vector<std::uint8_t> device_public_key;  // signs the audit head; empty: not checked
};

// True for the names run_agent_command answers.
bool is_agent_command(std::string_view name);

base::Result<base::Json, std::string> run_agent_command(const AgentEnv& env, std::string_view name,
                                                        const std::vector<base::Json>& args);

}  // namespace tr::mcp
