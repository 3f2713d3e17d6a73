/*
 * Turns the agent permission record into JSON and back, and keeps it in one file in the config
 * folder. Loading goes from the file through parse_json and rules_from_json, which hands the
 * nested scope to scope_from_json; saving runs the other way through rules_to_json and an atomic
 * write, then loads the file again. Nothing is kept in memory between calls, so the file is the
 * shared state. Failures travel up as message strings, and the first one ends the work.
 */
#include "tr/mcp/agent_rules.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/json_record.hpp"

namespace tr::mcp {
namespace {

using base::Json;

// Reads a record given as an object (every key required, others skipped) or
// as an array of exactly its values in declared order.
template <std::size_t N>
base::Result<std::array<const Json*, N>, std::string> record_fields(const Json& value, std::string_view record,
                                                                    const std::array<std::string_view, N>& keys) {
  // Fields come back in the order of keys, so callers index them by position. The pointers outlive
  // the local record and refer into value, which must stay alive while they are used.
  auto r = base::JsonRecord::open(value, keys);
  if (!r) return base::Err{r.error().message(record, N, "invalid type, expected " + std::string(record))};
  std::array<const Json*, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = r->get(i);
    if (!out[i]) return base::Err{"missing field `" + std::string(keys[i]) + "` in " + std::string(record)};
  }
  return out;
}

// Takes only a JSON true or false; 1 or "true" is an error rather than being converted.
base::Result<bool, std::string> boolean(const Json* v, std::string_view key) {
  if (!v->is_boolean()) return base::Err{"invalid type for `" + std::string(key) + "`, expected a boolean"};
  return v->get<bool>();
}

}  // namespace

// A flag survives only if both sides grant it: view and control combined with view and files
// leaves view alone.
Scope scope_and(const Scope& a, const Scope& b) {
  return Scope{a.view && b.view, a.control && b.control, a.files && b.files, a.run && b.run};
}

Json scope_to_json(const Scope& s) {
  Json j = Json::object();
  j["view"] = s.view;
  j["control"] = s.control;
  j["files"] = s.files;
  j["run"] = s.run;
  return j;
}

Json rules_to_json(const AgentRules& r) {
  Json j = Json::object();
  j["allowAgents"] = r.allow_agents;
  j["scope"] = scope_to_json(r.scope);
  j["alwaysPrompt"] = r.always_prompt;
  return j;
}

base::Result<Scope, std::string> scope_from_json(const Json& value) {
  static constexpr std::array<std::string_view, 4> kKeys{"view", "control", "files", "run"};
  auto f = record_fields(value, "struct Scope", kKeys);
  if (!f) return base::Err{f.error()};
  Scope s;
  // dest must follow the order of kKeys, since one index picks both the key and the flag it sets.
  bool* dest[] = {&s.view, &s.control, &s.files, &s.run};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto b = boolean((*f)[i], kKeys[i]);
    if (!b) return base::Err{b.error()};
    *dest[i] = *b;
  }
  return s;
}

base::Result<AgentRules, std::string> rules_from_json(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys{"allowAgents", "scope", "alwaysPrompt"};
  auto f = record_fields(value, "struct AgentRules", kKeys);
  if (!f) return base::Err{f.error()};
  AgentRules r;
  auto allow = boolean((*f)[0], kKeys[0]);
  if (!allow) return base::Err{allow.error()};
  auto scope = scope_from_json(*(*f)[1]);
  if (!scope) return base::Err{scope.error()};
  auto prompt = boolean((*f)[2], kKeys[2]);
  if (!prompt) return base::Err{prompt.error()};
  r.allow_agents = *allow;
  r.scope = *scope;
  r.always_prompt = *prompt;
  return r;
}

std::string rules_file_text(const AgentRules& rules) { return rules_to_json(rules).dump(2); }

std::filesystem::path agent_rules_path(const std::filesystem::path& config_dir) { return config_dir / kAgentRulesFile; }

base::Result<AgentRules, std::string> read_agent_rules(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    // A file that does not exist yields default rules, while an unreadable or malformed one is an
    // error, so damage is not mistaken for defaults.
    if (text.error().err == ENOENT) return AgentRules{};
    const std::string cause = text.error().err != 0 ? std::strerror(text.error().err) : text.error().text;
    return base::Err{path.string() + ": " + cause};
  }
  auto json = base::parse_json(*text);
  if (!json) return base::Err{path.string() + ": " + json.error().text};
  auto rules = rules_from_json(*json);
  if (!rules) return base::Err{path.string() + ": " + rules.error()};
  return *rules;
}

base::Result<AgentRules, std::string> write_agent_rules(const std::filesystem::path& path, const AgentRules& rules) {
  const auto parent = path.parent_path();
  if (parent.empty()) return base::Err{std::string("rules path has no parent")};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return base::Err{ec.message()};
  // Several processes may save at once; each writes its own temporary, and
  // the rename puts one whole file in place.
  if (auto w = base::write_file_atomic(path, rules_file_text(rules), 0644); !w) {
    return base::Err{w.error().err != 0 ? std::string(std::strerror(w.error().err)) : w.error().text};
  }
  // The reply comes from the disk, so if another process saved just after this one, the caller
  // sees those rules instead of its own.
  return read_agent_rules(path);
}

Json agent_rules_reply(const AgentRules& rules) {
  Json j = Json::object();
  j["rules"] = rules_to_json(rules);
  j["linkScope"] = scope_to_json(kLinkScope);
  return j;
}

}  // namespace tr::mcp
