#pragma once
// The unattended-access configuration: one record stored as "unattended.json"
// in the application's configuration folder. Reading is strict (duplicate keys,
// out-of-range numbers and unknown enum texts make the whole file unreadable)
// but forgiving about keys it does not know; missing keys of the top-level
// record and of the prompt and idle rules take their defaults. A missing file
// is the all-defaults record.
//
// Writes replace the file by rename from a fresh 0600 temporary of their own,
// flushed to disk, and are serialised within the process, so a reader sees the
// whole previous file or the whole new one and concurrent writers never share
// a temporary.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/host_service/paths.hpp"

namespace tr::host_service {

inline constexpr std::string_view kUnattendedFileName = "unattended.json";
inline constexpr std::string_view kAccessLogFileName = "access.log";

enum class ApprovalMode : std::uint8_t { PasswordOnly, PasswordAndPhone };
enum class OnTimeout : std::uint8_t { Deny, Accept };

struct TrustedDevice {
  std::string device_id;
  std::string name;
  std::uint64_t added_ms = 0;
  bool auto_accept = false;
  bool operator==(const TrustedDevice&) const = default;
};

// A weekly window. Bit 0 of `days` is Monday ... bit 6 Sunday; bit 7 matches
// no day. start == end covers whole days; start > end crosses midnight.
struct Schedule {
  std::uint8_t days = 0;
  std::uint16_t start_min = 0;
  std::uint16_t end_min = 0;
  bool operator==(const Schedule&) const = default;
};

struct PromptRules {
  bool auto_accept_trusted = true;
  bool deny_unknown = false;
  std::uint32_t timeout_s = 30;
  OnTimeout on_timeout = OnTimeout::Deny;
  bool operator==(const PromptRules&) const = default;
};

struct IdleRules {
  std::uint32_t lock_after_min = 0;
  std::uint32_t disconnect_after_min = 30;
  bool lock_on_disconnect = true;
  bool operator==(const IdleRules&) const = default;
};

struct Approver {
  std::string device_id;
  std::string name;
  std::string public_key_hex;
  bool operator==(const Approver&) const = default;
};

struct UnattendedConfig {
  bool enabled = false;
  bool start_at_boot = true;
  ApprovalMode approval = ApprovalMode::PasswordOnly;
  bool trusted_only = false;
  std::vector<TrustedDevice> trusted;
  std::vector<std::string> blocked;
  std::vector<Schedule> schedules;
  PromptRules prompt;
  IdleRules idle;
  std::vector<Approver> approvers;
  bool operator==(const UnattendedConfig&) const = default;
};

struct ConfigError {
  std::string text;
  const std::string& message() const { return text; }
};

// Reads the file; a missing file gives the defaults.
base::Result<UnattendedConfig, ConfigError> parse_unattended_config(const std::filesystem::path& path);
// The same rules on text already in memory.
base::Result<UnattendedConfig, ConfigError> parse_unattended_config_text(std::string_view text);

// The record as a JSON object, keys in declared order (the status commands
// send it compact).
base::Json unattended_config_to_json(const UnattendedConfig& config);

// The stored form: keys in declared order, two blanks per level, no final line feed.
std::string unattended_config_json(const UnattendedConfig& config);
// Creates missing folders, then replaces the file atomically (mode 0600).
base::Result<void, ConfigError> write_unattended_config(const std::filesystem::path& path,
                                                        const UnattendedConfig& config);

// Whether `schedule` covers local minute-of-day `minute` on `weekday` (Monday 0).
bool schedule_contains(const Schedule& schedule, std::uint16_t minute, std::uint8_t weekday);

}  // namespace tr::host_service
