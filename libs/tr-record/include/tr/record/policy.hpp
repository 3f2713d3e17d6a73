#pragma once
// The recording policy: "policy.json" in the recordings folder, read afresh
// for every decision. A file that cannot be read as a policy does not turn
// compliance recording off: the last good policy (in memory, else the copy
// kept beside the file at every good save) stays in force and the fault is
// reported once per distinct error.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/store.hpp"

namespace tr::record {

enum class RecordingMode : std::uint8_t { Off, Always, Ask };
const char* recording_mode_name(RecordingMode mode);  // "off", "always", "ask"

struct DeviceRule {
  std::string device_id;
  RecordingMode mode = RecordingMode::Off;
  bool operator==(const DeviceRule&) const = default;
};

inline constexpr std::uint64_t kDefaultQuotaBytes = 21474836480ULL;  // 20 GiB
inline constexpr std::uint32_t kDefaultRetentionDays = 90;
inline constexpr std::uint64_t kDayMs = 86400000ULL;

struct RecordingPolicy {
  RecordingMode auto_mode = RecordingMode::Off;
  std::vector<DeviceRule> devices;
  bool host_mandatory = false;
  std::uint64_t quota_bytes = kDefaultQuotaBytes;
  std::uint32_t mandatory_retention_days = kDefaultRetentionDays;
  bool include_audio = true;
  bool operator==(const RecordingPolicy&) const = default;
};

inline constexpr const char* kPolicyFile = "policy.json";
inline constexpr const char* kPolicyTempFile = "policy.tmp";
inline constexpr const char* kPolicyGoodFile = "policy.good.json";

base::Result<RecordingPolicy, std::string> policy_from_json(const base::Json& value);
base::Json policy_to_json(const RecordingPolicy& policy);
std::string policy_file_text(const RecordingPolicy& policy);  // pretty, two-space indent, no final newline

// "no", "yes", "ask", "mandatory".
std::string record_decide(const RecordingPolicy& policy, std::string_view device_id, bool peer_requires);
// Removes the device's rules and appends one when a mode is given.
void set_device_mode(RecordingPolicy& policy, std::string_view device_id, std::optional<RecordingMode> mode);

// A compliance recording younger than the retention may not be deleted.
bool is_protected(const RecordingMeta& meta, const RecordingPolicy& policy, std::uint64_t now_ms);
// Whole days of protection left (retention minus whole days of age).
std::uint64_t remaining_days(const RecordingMeta& meta, const RecordingPolicy& policy, std::uint64_t now_ms);

class PolicyFile {
 public:
  // Unset: recording storage did not open; reads give the default policy and
  // writes fail with "Recording storage is not available.".
  explicit PolicyFile(std::optional<std::filesystem::path> path = std::nullopt) : path_(std::move(path)) {}
  RecordingPolicy load_policy();
  base::Result<RecordingPolicy, std::string> save_policy(const RecordingPolicy& policy);
  // The last fault met while reading, if the file is bad now.
  std::optional<std::string> last_error() const;

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::optional<RecordingPolicy> last_good_;
  std::optional<std::string> error_;
};

// The four policy commands; `args` in table order.
base::Result<base::Json, std::string> run_policy_command(PolicyFile& file, std::string_view name,
                                                         const std::vector<base::Json>& args);

}  // namespace tr::record
