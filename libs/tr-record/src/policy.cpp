/*
 * Reads, checks, stores and applies the policy that says when a session is recorded. JSON from the
 * policy file or from a command passes through policy_from_json, which refuses the whole policy at
 * the first bad field. PolicyFile guards its file, the last good policy and the last error with
 * one mutex, and falls back to the last good policy when the file cannot be read or parsed.
 * record_decide, is_protected and remaining_days are plain functions of the policy they are given,
 * and run_policy_command maps named commands onto all but the retention checks.
 */
#include "tr/record/policy.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tr/base/file.hpp"
#include "tr/base/json_record.hpp"
#include "tr/record/audit_seal.hpp"

namespace tr::record {
namespace {

using base::Json;

base::Result<RecordingMode, std::string> mode_from_json(const Json& v) {
  if (!v.is_string()) return base::Err{std::string("invalid type: expected a recording mode")};
  const std::string s = v.get<std::string>();
  if (s == "off") return RecordingMode::Off;
  if (s == "always") return RecordingMode::Always;
  if (s == "ask") return RecordingMode::Ask;
  return base::Err{"unknown variant `" + s + "`, expected one of `off`, `always`, `ask`"};
}

// Both fields are required, unlike those of the policy itself. The shape is checked first, then
// the presence of each field, then the types, so the error names the first of these to fail.
base::Result<DeviceRule, std::string> rule_from_json(const Json& v) {
  static constexpr std::string_view kKeys[] = {"deviceId", "mode"};
  auto record = base::JsonRecord::open(v, kKeys);
  if (!record) {
    return base::Err{std::string(record.error().kind == base::JsonRecord::ShapeError::Kind::Length
                                     ? "invalid length, expected struct DeviceRule with 2 elements"
                                     : "invalid type: expected struct DeviceRule")};
  }
  auto id_field = record->required(0);
  if (!id_field) return base::Err{id_field.error().text};
  auto mode_field = record->required(1);
  if (!mode_field) return base::Err{mode_field.error().text};
  const Json* id = *id_field;
  const Json* mode = *mode_field;
  if (!id->is_string()) return base::Err{std::string("invalid type for `deviceId`, expected a string")};
  auto m = mode_from_json(*mode);
  if (!m) return base::Err{m.error()};
  return DeviceRule{id->get<std::string>(), *m};
}

std::string os_error(int e) { return std::strerror(e); }

}  // namespace

const char* recording_mode_name(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::Off: return "off";
    case RecordingMode::Always: return "always";
    case RecordingMode::Ask: return "ask";
  }
  // Reached only if the enum holds a value outside its three names.
  return "off";
}

base::Result<RecordingPolicy, std::string> policy_from_json(const Json& v) {
  static constexpr std::array<std::string_view, 6> kKeys{
      "auto", "devices", "hostMandatory", "quotaBytes", "mandatoryRetentionDays", "includeAudio"};
  // Every field may be left off, in either form.
  auto record = base::JsonRecord::open(v, kKeys, 0);
  if (!record) {
    return base::Err{std::string(record.error().kind == base::JsonRecord::ShapeError::Kind::Length
                                     ? "invalid length, expected at most 6 elements"
                                     : "invalid type: expected struct RecordingPolicy")};
  }
  // The index ties each slot to its place in kKeys, so a change in the order of the keys must be
  // matched in the numbered checks below. A slot left null means the field was not given, and the
  // default from RecordingPolicy stays.
  std::array<const Json*, 6> f{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) f[i] = record->get(i);
  RecordingPolicy p;
  if (f[0]) {
    auto m = mode_from_json(*f[0]);
    if (!m) return base::Err{m.error()};
    p.auto_mode = *m;
  }
  if (f[1]) {
    if (!f[1]->is_array()) return base::Err{std::string("invalid type for `devices`, expected a list")};
    // One bad rule refuses the whole policy, so a typing error in a device rule is reported and
    // not silently skipped.
    for (const Json& r : *f[1]) {
      auto rule = rule_from_json(r);
      if (!rule) return base::Err{rule.error()};
      p.devices.push_back(std::move(*rule));
    }
  }
  if (f[2]) {
    if (!f[2]->is_boolean()) return base::Err{std::string("invalid type for `hostMandatory`, expected a boolean")};
    p.host_mandatory = f[2]->get<bool>();
  }
  // A non-negative number may be stored as signed or unsigned depending on how the JSON value was
  // built, so both are accepted. A float such as 5.0 is refused.
  const auto whole = [](const Json& n) {
    return n.is_number_unsigned() || (n.is_number_integer() && n.get<std::int64_t>() >= 0);
  };
  if (f[3]) {
    if (!whole(*f[3])) return base::Err{std::string("invalid value for `quotaBytes`, expected an unsigned integer")};
    p.quota_bytes = f[3]->get<std::uint64_t>();
  }
  if (f[4]) {
    // The sign is tested before the conversion, because -1 read as unsigned would become a huge
    // number. 4294967295 is accepted and 4294967296 is refused, so the cast below loses nothing.
    if (!whole(*f[4]) || f[4]->get<std::uint64_t>() > UINT32_MAX) {
      return base::Err{std::string("invalid value for `mandatoryRetentionDays`, expected a u32")};
    }
    p.mandatory_retention_days = static_cast<std::uint32_t>(f[4]->get<std::uint64_t>());
  }
  if (f[5]) {
    if (!f[5]->is_boolean()) return base::Err{std::string("invalid type for `includeAudio`, expected a boolean")};
    p.include_audio = f[5]->get<bool>();
  }
  return p;
}

// Writes every field under the key that policy_from_json reads, so a saved policy loads back with
// the same values.
Json policy_to_json(const RecordingPolicy& p) {
  Json j = Json::object();
  j["auto"] = recording_mode_name(p.auto_mode);
  j["devices"] = Json::array();
  for (const auto& r : p.devices) {
    Json rule = Json::object();
    rule["deviceId"] = r.device_id;
    rule["mode"] = recording_mode_name(r.mode);
    j["devices"].push_back(std::move(rule));
  }
  j["hostMandatory"] = p.host_mandatory;
  j["quotaBytes"] = p.quota_bytes;
  j["mandatoryRetentionDays"] = p.mandatory_retention_days;
  j["includeAudio"] = p.include_audio;
  return j;
}

std::string policy_file_text(const RecordingPolicy& p) { return policy_to_json(p).dump(2); }

// A demand from the peer wins over every local setting. Otherwise the first rule for the device
// replaces the automatic mode; with rules ask and then off for the same device, the answer is ask.
std::string record_decide(const RecordingPolicy& p, std::string_view device_id, bool peer_requires) {
  if (peer_requires) return "mandatory";
  RecordingMode mode = p.auto_mode;
  for (const auto& r : p.devices) {
    if (r.device_id == device_id) {
      mode = r.mode;
      break;
    }
  }
  switch (mode) {
    case RecordingMode::Off: return "no";
    case RecordingMode::Always: return "yes";
    case RecordingMode::Ask: return "ask";
  }
  return "no";
}

// All rules for the device are erased before one is added, so duplicates from a hand-edited file
// disappear. Without a mode no rule is added, and the device follows the automatic mode again.
void set_device_mode(RecordingPolicy& p, std::string_view device_id, std::optional<RecordingMode> mode) {
  std::erase_if(p.devices, [&](const DeviceRule& r) { return r.device_id == device_id; });
  if (mode) p.devices.push_back(DeviceRule{std::string(device_id), *mode});
}

namespace {
// A start time ahead of the clock gives age 0 instead of wrapping around to a huge age, which
// would end the protection at once.
std::uint64_t age_ms(const RecordingMeta& meta, std::uint64_t now_ms) {
  return now_ms > meta.started_at ? now_ms - meta.started_at : 0;
}
}  // namespace

bool is_protected(const RecordingMeta& meta, const RecordingPolicy& policy, std::uint64_t now_ms) {
  // The day count is widened to 64 bits before the multiply, so a long retention does not wrap at
  // 32 bits. With 0 retention days nothing is protected.
  return meta.mandatory && age_ms(meta, now_ms) < std::uint64_t{policy.mandatory_retention_days} * kDayMs;
}

// Elapsed days are rounded down, so a started day still counts as remaining: with 30 days of
// retention and an age of 1.5 days the result is 29. It reaches 0 at the same moment is_protected
// turns false for a mandatory recording. The mandatory flag is not looked at here.
std::uint64_t remaining_days(const RecordingMeta& meta, const RecordingPolicy& policy, std::uint64_t now_ms) {
  const std::uint64_t days = age_ms(meta, now_ms) / kDayMs;
  return policy.mandatory_retention_days > days ? policy.mandatory_retention_days - days : 0;
}

RecordingPolicy PolicyFile::load_policy() {
  if (!path_) return RecordingPolicy{};
  std::lock_guard lock(mutex_);
  const auto read = [](const std::filesystem::path& path) -> base::Result<RecordingPolicy, std::string> {
    auto text = base::read_file(path);
    // An empty error text is the signal for a missing file, which the caller treats as normal;
    // other read errors keep their text.
    if (!text) return base::Err{text.error().err == ENOENT ? std::string() : text.error().text};
    auto json = base::parse_json(*text);
    if (!json) return base::Err{json.error().text};
    return policy_from_json(*json);
  };
  auto policy = read(*path_);
  if (policy) {
    last_good_ = *policy;
    error_.reset();
    return *policy;
  }
  if (policy.error().empty()) {  // no file: the defaults are the policy
    error_.reset();
    return RecordingPolicy{};
  }
  // A broken file must not switch compliance recording off.
  if (error_ != policy.error()) {
    const std::string line =
        "tovak-remote: recording policy unreadable (" + policy.error() + "); keeping the last good policy\n";
    std::fputs(line.c_str(), stderr);
  }
  error_ = policy.error();
  // The copy in memory is tried first, then the good file on disk, which covers a program start
  // with a broken file. The defaults apply only if both are lacking. error_ stays set throughout,
  // so last_error still reports the fault.
  if (last_good_) return *last_good_;
  if (auto good = read(path_->parent_path() / kPolicyGoodFile)) {
    last_good_ = *good;
    return *good;
  }
  return RecordingPolicy{};
}

base::Result<RecordingPolicy, std::string> PolicyFile::save_policy(const RecordingPolicy& policy) {
  if (!path_) return base::Err{std::string(kNoRecordingStore)};
  std::lock_guard lock(mutex_);
  const std::string text = policy_file_text(policy);
  // The text goes to a temporary file in the same folder and is then renamed over the real one, so
  // a failed write leaves the old policy in place. The inner block closes the stream before the
  // rename.
  const auto tmp = path_->parent_path() / kPolicyTempFile;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return base::Err{os_error(errno)};
    out << text;
    out.flush();
    if (!out) return base::Err{os_error(errno)};
  }
  if (std::rename(tmp.c_str(), path_->c_str()) != 0) return base::Err{os_error(errno)};
  // The copy that stands in when the file is later found broken.
  (void)base::write_file_atomic(path_->parent_path() / kPolicyGoodFile, text, 0600);
  last_good_ = policy;
  error_.reset();
  return policy;
}

std::optional<std::string> PolicyFile::last_error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

base::Result<Json, std::string> run_policy_command(PolicyFile& file, std::string_view name,
                                                   const std::vector<Json>& args) {
  static const Json kNull;
  // A missing argument reads as null and then fails the type check or, for the mode, means no
  // mode. kNull is static because the lambda returns a reference to it.
  const auto arg = [&](std::size_t i) -> const Json& { return i < args.size() ? args[i] : kNull; };
  const auto invalid = [&](std::string_view key, const std::string& why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + why;
  };
  const auto saved = [](base::Result<RecordingPolicy, std::string> r) -> base::Result<Json, std::string> {
    if (!r) return base::Err{r.error()};
    return policy_to_json(*r);
  };
  if (name == "record_policy_get") return policy_to_json(file.load_policy());
  if (name == "record_policy_set") {
    auto policy = policy_from_json(arg(0));
    if (!policy) return base::Err{invalid("policy", policy.error())};
    return saved(file.save_policy(*policy));
  }
  if (name == "record_decide") {
    if (!arg(0).is_string()) return base::Err{invalid("deviceId", "invalid type: expected a string")};
    if (!arg(1).is_boolean()) return base::Err{invalid("peerRequires", "invalid type: expected a boolean")};
    const RecordingPolicy policy = file.load_policy();
    return Json(record_decide(policy, arg(0).get<std::string>(), arg(1).get<bool>()));
  }
  if (name == "record_set_device_mode") {
    if (!arg(0).is_string()) return base::Err{invalid("deviceId", "invalid type: expected a string")};
    std::optional<RecordingMode> mode;
    if (!arg(1).is_null()) {
      auto m = mode_from_json(arg(1));
      if (!m) return base::Err{invalid("mode", m.error())};
      mode = *m;
    }
    // The edit starts from whatever load_policy returns. If the file is broken that is the
    // fallback policy, and the save then replaces the broken file and clears the error.
    RecordingPolicy policy = file.load_policy();
    set_device_mode(policy, arg(0).get<std::string>(), mode);
    return saved(file.save_policy(policy));
  }
  return base::Err{"Command " + std::string(name) + " not found"};
}

}  // namespace tr::record
