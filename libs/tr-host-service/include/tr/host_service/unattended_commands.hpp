#pragma once
// The bodies of the unattended-access commands: status, save, set and clear
// password, the service plan, and the hosting switch's preparation of the
// admission objects. Each reads unattended.json and the credential store
// afresh and keeps no state; arguments arrive already read by the command
// layer, and answers are JSON values (errors their display text).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/host_service/access_log.hpp"
#include "tr/host_service/access_policy.hpp"
#include "tr/host_service/credential_store.hpp"
#include "tr/host_service/password.hpp"
#include "tr/host_service/service_plan.hpp"
#include "tr/host_service/unattended_config.hpp"

namespace tr::host_service {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kNeedPasswordFirst = "Set a device password before turning on unattended access.";
inline constexpr std::string_view kSettingsUnreadable = "Could not read the unattended-access settings: ";
inline constexpr std::string_view kAccessLogUnverified = "Could not verify the access log: ";

using PathResult = base::Result<std::filesystem::path, std::string>;

// What the commands work on; tests point them at a temporary folder, a memory
// store and a unit path of their own.
// Where the password and keys are kept: the system keyring (the Secret
// Service), or, where none is running, an owner-only file. Shown as
// "keyStore": "keyring" | "file", with "keyFile" the file's path.
struct KeyStore {
  bool keyring = false;
  std::filesystem::path file;
};

struct UnattendedEnv {
  std::function<PathResult()> config_dir = [] { return PathResult(app_config_dir()); };
  std::shared_ptr<CredentialStore> credentials;
  std::filesystem::path daemon_unit{kDaemonUnitPath};  // `installed` when it exists
  std::function<PathResult()> host_service_source = host_service_source_path;
  // Which store keeps the password and keys, as the page shows it, asked
  // after the store has answered (so it is known by then); nothing: not said.
  std::function<std::optional<KeyStore>()> key_store;
  // Told the blocked devices once a configuration is saved: a block takes
  // effect on the sessions they hold now, not only on their next connection.
  std::function<void(const std::vector<std::string>& blocked)> blocked_saved;
};

struct UnattendedStatus {
  UnattendedConfig config;
  bool password_set = false;
  std::string platform{kPlatform};
  bool installed = false;
  std::optional<KeyStore> key_store;
};

PathResult unattended_config_path(const UnattendedEnv& env);
base::Result<UnattendedStatus, std::string> read_unattended_status(const UnattendedEnv& env);
// {"config":{...},"passwordSet":b,"service":{"platform":"linux","installed":b}}
base::Json unattended_status(const UnattendedStatus& status);

using CommandResult = base::Result<base::Json, std::string>;

// The `config` argument of unattended_save_config read by the rules of
// unattended.json; the error is the reader's message.
base::Result<UnattendedConfig, std::string> read_config_argument(const base::Json& value);

// A device ID as a person types it: nine digits, alone or in three groups
// of three with one blank between them ("123 456 789"), blanks around it
// ignored. Gives the nine digits, or nothing for anything else.
std::optional<std::string> device_id_from_typed(std::string_view typed);

// Every device ID of the configuration (trusted devices, blocked IDs,
// approvers) that reads as one (device_id_from_typed) in the stored form of
// nine digits, since the host compares an incoming ID byte for byte. Any
// other text is kept as it is: the configuration stores IDs without testing
// their form (such an entry then matches no device), and the page is where
// a person is told an ID is not one.
void normalise_device_ids(UnattendedConfig& config);

CommandResult unattended_get_state(const UnattendedEnv& env);
// Keeps grouped device IDs as their digits (normalise_device_ids); refuses
// `enabled` without a stored password, and writes nothing then.
CommandResult unattended_save_config(const UnattendedEnv& env, UnattendedConfig config);
// Blocks for one Argon2id hash: the command layer runs it on its blocking pool.
CommandResult unattended_set_password(const UnattendedEnv& env, std::string_view password);
// Deletes the password, then turns unattended access off.
CommandResult unattended_clear_password(const UnattendedEnv& env);
// The systemd plan of this system, as service_plan_reply writes it.
CommandResult unattended_service_plan(const UnattendedEnv& env);

// The seven unattended commands by name, for the command layer's owner of
// them: `args` in the order the command table lists them, already checked
// against their types (null for an absent optional one): save_config
// [config], set_password [password], wol_wake [mac, targets]. The answer is
// the command's JSON value or its error text; the caller runs this on its
// blocking pool.
inline constexpr std::string_view kUnattendedCommands[] = {
    "unattended_get_state",    "unattended_save_config", "unattended_set_password", "unattended_clear_password",
    "unattended_service_plan", "unattended_wol_check",   "unattended_wol_wake"};
CommandResult run_unattended_command(const UnattendedEnv& env, std::string_view name,
                                     const std::vector<base::Json>& args);

// The hosting switch's preparation when hosting is turned on: the access log
// (created if missing, then verified), unattended.json, and the access policy
// built on both. Any failure keeps hosting off, with "Could not verify the
// access log: ..." or "Could not read the unattended-access settings: ...".
struct HostAdmission {
  std::shared_ptr<AccessLog> log;
  std::shared_ptr<AccessPolicy> policy;
};
base::Result<HostAdmission, std::string> prepare_host_admission(
    const UnattendedEnv& env, ScheduleClock clock = local_schedule_clock,
    std::optional<rdv_client::DeviceKey> log_key = std::nullopt);

}  // namespace tr::host_service
