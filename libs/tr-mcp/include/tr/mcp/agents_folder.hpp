#pragma once
// The folder shared with the agent bridge (a separate program): one JSON file
// per live agent session in "sessions", stop requests in "stop", the agent
// audit database, and "agent-keys" with one empty file per device key that
// belongs to an agent (named by the key in lower-case hex).
//
// This program reads session files and deletes the ones that went quiet; it
// never writes or changes them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/mcp/agent_rules.hpp"

namespace tr::mcp {

inline constexpr std::uint64_t kStaleAfterMs = 15000;
inline constexpr std::uint64_t kRemoveAfterMs = 60000;
inline constexpr std::size_t kSnapshotAuditRows = 20;

// TOVAK_AGENTS_DIR as given, else $XDG_DATA_HOME/tovak-remote/agents
// (~/.local/share/... without XDG_DATA_HOME; the temporary folder stands in
// for a missing HOME). Resolved on every call.
std::filesystem::path agents_dir();

struct LiveSession {
  std::string session_id;
  std::string agent_id;
  std::string agent_name;
  std::string device_id;
  std::string device_name;
  Scope scope;
  std::uint32_t pid = 0;
  std::uint64_t started_ms = 0;
  std::uint64_t last_ms = 0;
  std::string last_action;
  std::uint64_t actions = 0;
};

// Object with all eleven keys (others ignored) or an array of the values in
// declared order; nothing but white space after it.
base::Result<LiveSession, std::string> parse_live_session(std::string_view text);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_ms();

// The agents_snapshot reply. `device_key` (32 bytes, may be empty) is the key
// the audit head must be signed with.
base::Result<base::Json, std::string> snapshot_agents(const std::filesystem::path& dir, std::uint64_t now_ms,
                                                      std::span<const std::uint8_t> device_key = {});

// agents_stop: "bad session id", or the system's error text.
base::Result<void, std::string> write_stop_request(const std::filesystem::path& dir,
                                                   const std::optional<std::string>& session_id, std::uint64_t now_ms);

// Agent device keys.
bool is_registered_agent_key(const std::filesystem::path& dir, std::string_view device_key_hex);
base::Result<void, std::string> register_agent_key(const std::filesystem::path& dir, std::string_view device_key_hex);

}  // namespace tr::mcp
