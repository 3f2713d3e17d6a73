/*
 * Answers the agents_ commands by name. Each branch takes its arguments by position, checks their
 * JSON types before anything is written or answered, then hands the work to the rules file, the
 * waiting prompts or the agents folder. Failures come back as error text, and nothing is kept
 * between calls, so the rules path and the agents folder are worked out anew each time.
 */
#include "tr/mcp/agent_commands.hpp"

#include "tr/mcp/agents_folder.hpp"

namespace tr::mcp {
namespace {

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

}  // namespace

// Keep this list in step with the branches of run_agent_command; a name missing there ends in its
// "not found" error.
bool is_agent_command(std::string_view name) {
  return name == "agents_rules_get" || name == "agents_rules_set" || name == "agents_prompt_answer" ||
         name == "agents_snapshot" || name == "agents_stop";
}

base::Result<base::Json, std::string> run_agent_command(const AgentEnv& env, std::string_view name,
                                                        const std::vector<base::Json>& args) {
  static const base::Json kNull;
  // A missing argument reads as null, so optional ones may be left off the end. The null is static
  // because a reference to it is returned.
  const auto arg = [&](std::size_t i) -> const base::Json& { return i < args.size() ? args[i] : kNull; };
  const auto path = agent_rules_path(env.config_dir);

  if (name == "agents_rules_get") {
    auto rules = read_agent_rules(path);
    if (!rules) return base::Err{rules.error()};
    return agent_rules_reply(*rules);
  }
  if (name == "agents_rules_set") {
    auto rules = rules_from_json(arg(0));
    if (!rules) return base::Err{invalid("rules", name, rules.error())};
    // The reply shows the rules as read back from the file, not as sent.
    auto back = write_agent_rules(path, *rules);
    if (!back) return base::Err{back.error()};
    return agent_rules_reply(*back);
  }
  if (name == "agents_prompt_answer") {
    if (!arg(0).is_string()) return base::Err{invalid("id", name, "expected a string")};
    std::optional<Scope> scope;
    // A null scope is the user's refusal: it still answers the prompt, with no scope.
    if (!arg(1).is_null()) {
      auto s = scope_from_json(arg(1));
      if (!s) return base::Err{invalid("scope", name, s.error())};
      scope = *s;
    }
    // An answered id leaves the map, so a second answer to the same prompt gets this error too.
    if (!env.prompts || !env.prompts->answer(arg(0).get<std::string>(), scope)) {
      return base::Err{std::string(kPromptTimedOut)};
    }
    return base::Json(nullptr);
  }
  if (name == "agents_snapshot") {
    return snapshot_agents(env.agents_folder(), unix_now_ms(), env.device_public_key);
  }
  if (name == "agents_stop") {
    std::optional<std::string> id;
    if (!arg(0).is_null()) {
      if (!arg(0).is_string()) return base::Err{invalid("sessionId", name, "expected a string")};
      id = arg(0).get<std::string>();
    }
    auto written = write_stop_request(env.agents_folder(), id, unix_now_ms());
    if (!written) return base::Err{written.error()};
    return base::Json(nullptr);
  }
  return base::Err{"Command " + std::string(name) + " not found"};
}

}  // namespace tr::mcp
