/*
 * Carries out the unattended access commands, which arrive by name with JSON arguments.
 * run_unattended_command checks the arguments and dispatches; saving the config and setting or
 * clearing the password change the config file or the credential store, then answer with a freshly
 * read state, so the reply reflects what was stored. UnattendedEnv supplies the folder, the
 * credential store and the callbacks they use. prepare_host_admission stands apart from the
 * commands: it prepares the access log, reads the config and builds an AccessPolicy from both.
 */
#include "tr/host_service/unattended_commands.hpp"

#include <system_error>

#include "tr/base/utf8.hpp"

#include "tr/wol/linux_net.hpp"
#include "tr/wol/readiness.hpp"

namespace tr::host_service {

PathResult unattended_config_path(const UnattendedEnv& env) {
  auto dir = env.config_dir();
  if (!dir) return base::Err{dir.error()};
  return *dir / kUnattendedFileName;
}

// The first failure ends the read, so a status is either complete or an error. A config file that
// does not exist is no failure, since parse_unattended_config then returns the defaults.
base::Result<UnattendedStatus, std::string> read_unattended_status(const UnattendedEnv& env) {
  auto path = unattended_config_path(env);
  if (!path) return base::Err{path.error()};
  auto config = parse_unattended_config(*path);
  if (!config) return base::Err{config.error().text};
  if (!env.credentials) return base::Err{credential_error_text(CredentialError::unavailable("no credential store"))};
  auto stored = env.credentials->get(kUnattendedPasswordAccount);
  if (!stored) return base::Err{credential_error_text(stored.error())};
  UnattendedStatus s;
  s.config = std::move(*config);
  // The result has two layers: an error means the store could not be read, an empty optional means
  // no password is set. Only the presence goes into the status, not the password.
  s.password_set = stored->has_value();
  std::error_code ec;
  // The error_code overload does not throw when the lookup fails; such a failure counts as not
  // installed.
  s.installed = std::filesystem::exists(env.daemon_unit, ec) && !ec;
  if (env.key_store) s.key_store = env.key_store();
  return s;
}

base::Json unattended_status(const UnattendedStatus& s) {
  base::Json j = base::Json::object();
  j["config"] = unattended_config_to_json(s.config);
  j["passwordSet"] = s.password_set;
  base::Json service = base::Json::object();
  service["platform"] = s.platform;
  service["installed"] = s.installed;
  j["service"] = std::move(service);
  // keyStore is left out when the status has no key store information, and keyFile appears only
  // for the file kind.
  if (s.key_store) {
    j["keyStore"] = s.key_store->keyring ? "keyring" : "file";
    if (!s.key_store->keyring) j["keyFile"] = s.key_store->file.string();
  }
  return j;
}

// Turns the argument back into text so that it passes through the same parser, checks and messages
// as the config file. A line and column in an error therefore refer to this dumped text, not to
// what the caller sent.
base::Result<UnattendedConfig, std::string> read_config_argument(const base::Json& value) {
  auto c = parse_unattended_config_text(base::dump_json(value));
  if (!c) return base::Err{c.error().text};
  return std::move(*c);
}

CommandResult unattended_get_state(const UnattendedEnv& env) {
  auto s = read_unattended_status(env);
  if (!s) return base::Err{s.error()};
  return unattended_status(*s);
}

// Accepts nine digits, plain or grouped in threes, with spaces or tabs around them. " 123 456 789
// " gives "123456789", while "123-456-789" gives nullopt.
std::optional<std::string> device_id_from_typed(std::string_view typed) {
  const auto first = typed.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank character was found above, so the search from the end finds one too and the length
  // is at least 1.
  typed = typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
  // Nine digits and two spaces make 11 characters, with the spaces at index 3 and 7.
  const bool grouped = typed.size() == 11 && typed[3] == ' ' && typed[7] == ' ';
  if (typed.size() != 9 && !grouped) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (grouped && (i == 3 || i == 7)) continue;
    if (typed[i] < '0' || typed[i] > '9') return std::nullopt;
    digits.push_back(typed[i]);
  }
  return digits;
}

// Brings the IDs in all three lists to the bare nine-digit spelling before they are saved. An
// entry that does not read as a device ID is kept unchanged, not dropped or refused.
void normalise_device_ids(UnattendedConfig& config) {
  auto normalise = [](std::string& id) {
    if (auto digits = device_id_from_typed(id)) id = std::move(*digits);
  };
  for (auto& t : config.trusted) normalise(t.device_id);
  for (auto& b : config.blocked) normalise(b);
  for (auto& a : config.approvers) normalise(a.device_id);
}

CommandResult unattended_save_config(const UnattendedEnv& env, UnattendedConfig config) {
  normalise_device_ids(config);
  // Enabling needs a stored password. The check runs before the write, so a refusal leaves the
  // file as it was. A disabled config skips it, although the state read at the end still needs the
  // credential store.
  if (config.enabled) {
    if (!env.credentials) return base::Err{credential_error_text(CredentialError::unavailable("no credential store"))};
    auto stored = env.credentials->get(kUnattendedPasswordAccount);
    if (!stored) return base::Err{credential_error_text(stored.error())};
    if (!stored->has_value()) return base::Err{std::string(kNeedPasswordFirst)};
  }
  auto path = unattended_config_path(env);
  if (!path) return base::Err{path.error()};
  auto written = write_unattended_config(*path, config);
  if (!written) return base::Err{written.error().text};
  // Runs only after a successful write, so the callback does not hear of blocks that were not
  // saved. It receives the full list, not just the new entries.
  if (env.blocked_saved && !config.blocked.empty()) env.blocked_saved(config.blocked);
  return unattended_get_state(env);
}

// Leaves the enabled flag alone: setting a password does not turn unattended access on.
CommandResult unattended_set_password(const UnattendedEnv& env, std::string_view password) {
  if (!env.credentials) return base::Err{credential_error_text(CredentialError::unavailable("no credential store"))};
  auto stored = store_unattended_password(*env.credentials, password);
  if (!stored) return base::Err{stored.error().text};
  return unattended_get_state(env);
}

CommandResult unattended_clear_password(const UnattendedEnv& env) {
  if (!env.credentials) return base::Err{credential_error_text(CredentialError::unavailable("no credential store"))};
  // The password goes first, so an error from the config steps below is returned with the password
  // already removed.
  auto removed = env.credentials->remove(kUnattendedPasswordAccount);
  if (!removed) return base::Err{credential_error_text(removed.error())};
  auto path = unattended_config_path(env);
  if (!path) return base::Err{path.error()};
  auto config = parse_unattended_config(*path);
  if (!config) return base::Err{config.error().text};
  // Keeps the rule from unattended_save_config that enabled needs a password. The config was read
  // back from disk so that the other settings survive the rewrite.
  config->enabled = false;
  auto written = write_unattended_config(*path, *config);
  if (!written) return base::Err{written.error().text};
  return unattended_get_state(env);
}

CommandResult unattended_service_plan(const UnattendedEnv& env) {
  auto path = unattended_config_path(env);
  if (!path) return base::Err{path.error()};
  auto config = parse_unattended_config(*path);
  if (!config) return base::Err{config.error().text};
  auto source = env.host_service_source();
  if (!source) return base::Err{source.error()};
  // Only start_at_boot is taken from the config. The commands are returned to the caller, not run.
  return service_plan_reply(build_systemd_plan(source->string(), config->start_at_boot));
}

CommandResult run_unattended_command(const UnattendedEnv& env, std::string_view name,
                                     const std::vector<base::Json>& args) {
  // A missing argument reads as null, so a short list and an explicit null are treated alike. The
  // static object gives the returned reference something that outlives the call.
  const auto arg = [&](std::size_t i) -> const base::Json& {
    static const base::Json kNull;
    return i < args.size() ? args[i] : kNull;
  };
  const auto text_arg = [&](std::size_t i, std::string_view key) -> base::Result<std::string, std::string> {
    if (!arg(i).is_string())
      return base::Err{"invalid args `" + std::string(key) + "` for command `" + std::string(name) +
                       "`: expected a string"};
    return arg(i).get<std::string>();
  };
  if (name == "unattended_get_state") return unattended_get_state(env);
  if (name == "unattended_save_config") {
    auto config = read_config_argument(arg(0));
    if (!config) return base::Err{"invalid args `config` for command `unattended_save_config`: " + config.error()};
    return unattended_save_config(env, std::move(*config));
  }
  if (name == "unattended_set_password") {
    auto password = text_arg(0, "password");
    if (!password) return base::Err{password.error()};
    return unattended_set_password(env, *password);
  }
  if (name == "unattended_clear_password") return unattended_clear_password(env);
  if (name == "unattended_service_plan") return unattended_service_plan(env);
  if (name == "unattended_wol_check") return wol::wake_readiness_json(wol::check_wake_readiness());
  if (name == "unattended_wol_wake") {
    auto mac = text_arg(0, "mac");
    if (!mac) return base::Err{mac.error()};
    // A missing or null argument leaves this empty, while an empty array becomes a present but
    // empty list, so the wake call can tell the two apart. A value of another type is refused.
    std::optional<std::vector<std::string>> targets;
    if (arg(1).is_array()) {
      targets.emplace();
      for (const auto& t : arg(1)) {
        if (!t.is_string())
          return base::Err{std::string("invalid args `targets` for command `unattended_wol_wake`: expected a string")};
        targets->push_back(t.get<std::string>());
      }
    } else if (!arg(1).is_null()) {
      return base::Err{std::string("invalid args `targets` for command `unattended_wol_wake`: expected a sequence")};
    }
    auto woken = wol::wake_from_this_computer(*mac, targets);
    if (!woken) return base::Err{woken.error().text};
    return wol::wake_result_json(*woken);
  }
  return base::Err{"Command " + std::string(name) + " not found"};
}

// Both the log and the config must be usable before a policy is built; a failure in either returns
// an error and no HostAdmission. Log failures carry their own prefix, so they can be told from
// unreadable settings.
base::Result<HostAdmission, std::string> prepare_host_admission(const UnattendedEnv& env, ScheduleClock clock,
                                                                std::optional<rdv_client::DeviceKey> log_key) {
  auto fail = [](const std::string& why) { return base::Err{std::string(kSettingsUnreadable) + why}; };
  auto dir = env.config_dir();
  if (!dir) return fail(dir.error());
  auto log = prepare_access_log(*dir / kAccessLogFileName, std::move(log_key));
  if (!log) return base::Err{std::string(kAccessLogUnverified) + log.error().text};
  const auto config_path = *dir / kUnattendedFileName;
  auto config = parse_unattended_config(config_path);
  if (!config) return fail(config.error().text);
  AccessPolicy::Options o;
  o.config_path = config_path;
  // Copied rather than moved, because the returned HostAdmission needs the log as well.
  o.log = *log;
  o.credentials = env.credentials;
  o.clock = std::move(clock);
  o.config = std::move(*config);
  return HostAdmission{*log, std::make_shared<AccessPolicy>(std::move(o))};
}

}  // namespace tr::host_service
