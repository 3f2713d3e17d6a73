/*
 * Translates between the program's records and the JSON exchanged with the page. The writers build
 * objects with fixed key names; the readers turn JSON into requests and patches, or into an error
 * text naming what was wrong. Each record reader opens its value with struct_fields(), which
 * yields one pointer per known field, then checks and copies the fields one by one. Texts that
 * stand for enum values go through read_variant(), whose index is cast to the enum.
 */
#include "tr/ipc/records.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "tr/base/json_record.hpp"
#include "tr/ipc/args.hpp"

namespace tr::ipc {
namespace {

using base::Err;
using base::Json;

Json optional_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_f64(const std::optional<double>& v) { return v ? base::json_f64(*v) : Json(nullptr); }

// The position of a text in these tables is cast straight to its enum, so the order here must
// match the enum's declaration. Inserting a text in the middle would shift the meaning of those
// after it.
constexpr std::string_view kSecretKinds[] = {"oneTimeCode", "password"};
constexpr std::string_view kCodecs[] = {"auto", "h264", "hevc", "av1"};
constexpr std::string_view kThemes[] = {"system", "light", "dark"};

// The index of a unit variant given as its text or as {"text": null}.
base::Result<std::size_t, std::string> read_variant(const Json& v, std::span<const std::string_view> variants) {
  // With kThemes, both "light" and {"light": null} give index 1. An object with no key or with two
  // is refused, and so is one whose single value is not null.
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return Err{std::string("invalid value: map, expected map with a single key")};
    text = v.begin().key();
    if (!v.begin().value().is_null()) return Err{invalid_type_message(v.begin().value(), "unit variant")};
  } else {
    return Err{invalid_type_message(v, "string or map")};
  }
  auto it = std::find(variants.begin(), variants.end(), text);
  if (it == variants.end()) return Err{unknown_variant_message(text, variants)};
  return static_cast<std::size_t>(it - variants.begin());
}

// The fields of a struct, by position in `fields`: nullptr when absent.
// `min_values`: the fewest the array form may hold (all of them unless given).
base::Result<std::vector<const Json*>, std::string> struct_fields(const Json& v, std::string_view name,
                                                                  std::span<const std::string_view> fields,
                                                                  std::optional<std::size_t> min_values = {}) {
  // A record with four fields of which three are required passes 3 here, so its array form may
  // stop before the last one. Without min_values, every position must be filled.
  const std::size_t required = min_values.value_or(fields.size());
  auto record = base::JsonRecord::open(v, fields, required);
  if (!record) {
    const std::string what = "struct " + std::string(name);
    return Err{record.error().message(what, required, invalid_type_message(v, what))};
  }
  // The pointers are read after `record` is gone, so the caller must keep `v` alive for as long as
  // it uses them.
  std::vector<const Json*> out(fields.size(), nullptr);
  for (std::size_t i = 0; i < fields.size(); ++i) out[i] = record->get(i);
  return out;
}

// `v` must not be nullptr; callers test for an absent field first.
base::Result<std::string, std::string> string_field(const Json* v) {
  if (!v->is_string()) return Err{invalid_type_message(*v, "a string")};
  return v->get<std::string>();
}

}  // namespace

Json identity_json(const Identity& id) { return engine::identity_to_json(id); }

Json device_json(const DeviceEntry& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["os"] = std::string(to_string(d.os));
  j["online"] = d.online;
  j["lastSeenAt"] = optional_u64(d.last_seen_at);
  // An unknown latency or last-seen time is written as null, so both keys are present in every
  // device object.
  j["latencyMs"] = d.latency_ms ? Json(*d.latency_ms) : Json(nullptr);
  j["unattended"] = d.unattended;
  return j;
}

Json devices_json(const std::vector<DeviceEntry>& devices) {
  Json j = Json::array();
  for (const auto& d : devices) j.push_back(device_json(d));
  return j;
}

Json session_info_json(const SessionInfo& info) {
  Json displays = Json::array();
  for (const auto& d : info.displays) {
    Json o = Json::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["width"] = d.width;
    o["height"] = d.height;
    o["refreshHz"] = d.refresh_hz;
    o["primary"] = d.primary;
    displays.push_back(std::move(o));
  }
  Json j = Json::object();
  j["sessionId"] = info.session_id;
  j["device"] = device_json(info.peer);
  j["displays"] = std::move(displays);
  j["activeDisplayId"] = info.active_display_id;
  j["quality"] = std::string(to_string(info.quality));
  j["codec"] = std::string(to_string(info.codec));
  // A negative time is written as 0; cast directly to unsigned, -1 would become
  // 18446744073709551615.
  j["startedAt"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, info.connected_at));
  return j;
}

Json recent_json(const std::vector<RecentConnection>& recent) {
  Json j = Json::array();
  for (const auto& r : recent) j.push_back(engine::recent_to_json(r));
  return j;
}

Json settings_json(const Settings& s) { return engine::settings_to_json(s); }

Json session_state_payload(const SessionStateEvent& e) {
  Json j = Json::object();
  j["sessionId"] = e.session_id;
  j["phase"] = std::string(to_string(e.phase));
  // The reason is left out when there is none, and recordingRequired appears only as true, so a
  // reader must take its absence as false.
  if (e.reason) j["reason"] = *e.reason;
  if (e.recording_required) j["recordingRequired"] = true;
  return j;
}

Json session_stats_payload(const SessionStatsEvent& e) {
  Json j = Json::object();
  j["sessionId"] = e.session_id;
  j["at"] = e.at;
  j["rttMs"] = base::json_f32(e.rtt_ms);
  j["fps"] = base::json_f32(e.fps);
  j["bitrateKbps"] = base::json_f32(e.bitrate_kbps);
  j["lossPct"] = base::json_f32(e.loss_pct);
  // From here on, values that were not measured are left out altogether, unlike the path figures
  // in session_paths_payload(), which are written as null.
  if (e.pipeline_ms) j["pipelineMs"] = base::json_f32(*e.pipeline_ms);
  if (e.moving_share) j["movingShare"] = base::json_f32(*e.moving_share);
  if (e.refresh_hz) j["refreshHz"] = base::json_f32(*e.refresh_hz);
  if (e.chroma) j["chroma"] = *e.chroma;
  if (e.width) j["width"] = *e.width;
  if (e.height) j["height"] = *e.height;
  return j;
}

Json session_paths_payload(const SessionPathsEvent& e) {
  Json paths = Json::array();
  for (const auto& p : e.paths) {
    Json o = Json::object();
    o["index"] = p.index;
    o["kind"] = p.kind;
    o["remote"] = p.remote;
    o["active"] = p.active;
    o["standby"] = p.standby;
    o["alive"] = p.alive;
    o["srttMs"] = optional_f64(p.srtt_ms);
    o["minRttMs"] = optional_f64(p.min_rtt_ms);
    o["fwdLossPct"] = base::json_f64(p.fwd_loss_pct);
    o["rtLossPct"] = base::json_f64(p.rt_loss_pct);
    o["scoreMs"] = optional_f64(p.score_ms);
    paths.push_back(std::move(o));
  }
  Json j = Json::object();
  j["sessionId"] = e.session_id;
  j["at"] = e.at;
  j["paths"] = std::move(paths);
  return j;
}

// Present fields are checked in order before absent ones are reported, so a secret of the wrong
// type is named even when deviceId is missing too.
base::Result<ConnectRequest, std::string> read_connect_request(const Json& v) {
  // "connectId" is optional (null counts as absent), also at the end of the array form.
  static constexpr std::string_view kFields[] = {"deviceId", "secret", "secretKind", "connectId"};
  constexpr std::size_t kRequired = 3;
  auto fields = struct_fields(v, "ConnectRequest", kFields, kRequired);
  if (!fields) return Err{std::move(fields).error()};
  const auto& f = *fields;
  ConnectRequest r;
  if (f[0]) {
    auto s = string_field(f[0]);
    if (!s) return Err{s.error()};
    r.device_id = std::move(*s);
  }
  if (f[1]) {
    auto s = string_field(f[1]);
    if (!s) return Err{s.error()};
    r.secret = std::move(*s);
  }
  if (f[2]) {
    auto k = read_variant(*f[2], kSecretKinds);
    if (!k) return Err{k.error()};
    r.secret_kind = static_cast<SecretKind>(*k);
  }
  // An absent or null connectId leaves the request's connect_id at its default, while a value of
  // another type than string is an error.
  if (f[3] && !f[3]->is_null()) {
    auto s = string_field(f[3]);
    if (!s) return Err{s.error()};
    r.connect_id = std::move(*s);
  }
  // Stops at kRequired so that a missing connectId, at index 3, is not reported.
  for (std::size_t i = 0; i < kRequired; ++i)
    if (!f[i]) return Err{missing_field_message(kFields[i])};
  return r;
}

base::Result<FileTransferRequest, std::string> read_file_transfer_request(const Json& v) {
  static constexpr std::string_view kFields[] = {"sessionId", "paths"};
  auto fields = struct_fields(v, "FileTransferRequest", kFields);
  if (!fields) return Err{std::move(fields).error()};
  const auto& f = *fields;
  FileTransferRequest r;
  if (f[0]) {
    auto s = string_field(f[0]);
    if (!s) return Err{s.error()};
    r.session_id = std::move(*s);
  }
  if (f[1]) {
    if (!f[1]->is_array()) return Err{invalid_type_message(*f[1], "a sequence")};
    // One entry that is not a string refuses the whole request; an empty list is accepted and
    // gives no paths.
    for (const Json& p : *f[1]) {
      if (!p.is_string()) return Err{invalid_type_message(p, "a string")};
      r.paths.push_back(p.get<std::string>());
    }
  }
  for (std::size_t i = 0; i < f.size(); ++i)
    if (!f[i]) return Err{missing_field_message(kFields[i])};
  return r;
}

// Each top-level setting is optional: one that is absent or null stays unset in the patch, which
// is different from setting it to false. The array form still needs all five places, with null for
// those not being set.
base::Result<SettingsPatch, std::string> read_settings_patch(const Json& v) {
  static constexpr std::string_view kFields[] = {"quality", "codec", "unattendedAccess", "twoFactorEnabled", "theme"};
  auto fields = struct_fields(v, "SettingsPatch", kFields);
  if (!fields) return Err{std::move(fields).error()};
  const auto& f = *fields;
  auto present = [&](std::size_t i) { return f[i] != nullptr && !f[i]->is_null(); };
  SettingsPatch p;
  if (present(0)) {
    // Uses the same list of names as quality_from_arg(), so both accept the same texts.
    auto q = read_variant(*f[0], enum_variants("Quality"));
    if (!q) return Err{q.error()};
    p.quality = static_cast<Quality>(*q);
  }
  if (present(1)) {
    auto c = read_variant(*f[1], kCodecs);
    if (!c) return Err{c.error()};
    p.codec = static_cast<CodecPreference>(*c);
  }
  if (present(2)) {
    static constexpr std::string_view kUnattended[] = {"enabled"};
    auto u = struct_fields(*f[2], "UnattendedPatch", kUnattended);
    if (!u) return Err{std::move(u).error()};
    // Once unattendedAccess is given, its inner "enabled" is mandatory: {} is a missing field and
    // {"enabled": null} a wrong type, where null one level up merely means unset.
    const Json* enabled = (*u)[0];
    if (!enabled) return Err{missing_field_message("enabled")};
    if (!enabled->is_boolean()) return Err{invalid_type_message(*enabled, "a boolean")};
    p.unattended_access = UnattendedPatch{enabled->get<bool>()};
  }
  if (present(3)) {
    if (!f[3]->is_boolean()) return Err{invalid_type_message(*f[3], "a boolean")};
    p.two_factor_enabled = f[3]->get<bool>();
  }
  if (present(4)) {
    auto t = read_variant(*f[4], kThemes);
    if (!t) return Err{t.error()};
    p.theme = static_cast<Theme>(*t);
  }
  return p;
}

// Has no way to report an error: an unknown text or a value of the wrong type gives Balanced, just
// as the text for Balanced would.
Quality quality_from_arg(const Json& v) {
  auto q = read_variant(v, enum_variants("Quality"));
  return q ? static_cast<Quality>(*q) : Quality::Balanced;
}

}  // namespace tr::ipc
