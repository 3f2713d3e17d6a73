#include "tr/rdv_client/records.hpp"

namespace tr::rdv_client {
namespace {

using base::Err;
using base::Json;
using base::JsonError;
using base::Result;

JsonError in(std::string_view where, const JsonError& e) { return JsonError{std::string(where) + ": " + e.text}; }

Result<void, JsonError> expect_object(const Json& v) {
  if (!v.is_object()) return Err{JsonError{std::string("expected an object, found ") + v.type_name()}};
  return base::ok_result;
}

Result<std::vector<std::string>, JsonError> string_list(const Json& v, std::string_view key) {
  if (!v.is_array()) return Err{JsonError{"field `" + std::string(key) + "` must be a list"}};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = base::as_string(item, key);
    if (!s) return Err{s.error()};
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<std::string>, JsonError> read_string_list(const Json& object, std::string_view key) {
  auto f = base::field(object, key);
  if (!f) return Err{f.error()};
  return string_list(**f, key);
}

// Absent or null: nothing; otherwise it must be a string.
Result<std::optional<std::string>, JsonError> read_optional_string(const Json& object, std::string_view key) {
  const Json* f = base::optional_field(object, key);
  if (f == nullptr) return std::optional<std::string>();
  auto s = base::as_string(*f, key);
  if (!s) return Err{s.error()};
  return std::optional<std::string>(std::move(*s));
}

#define TR_TAKE(target, expr)                \
  do {                                       \
    auto taken_ = (expr);                    \
    if (!taken_) return Err{taken_.error()}; \
    target = std::move(*taken_);             \
  } while (0)

}  // namespace

template <>
Result<RegisterResp, JsonError> read_record<RegisterResp>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  RegisterResp r;
  TR_TAKE(r.device_id, base::read_u64(v, "device_id"));
  TR_TAKE(r.created, base::read_bool(v, "created"));
  return r;
}

template <>
Result<PeerInfo, JsonError> read_record<PeerInfo>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  PeerInfo p;
  TR_TAKE(p.device_id, base::read_u64(v, "device_id"));
  TR_TAKE(p.name, base::read_string(v, "name"));
  TR_TAKE(p.platform, base::read_string(v, "platform"));
  TR_TAKE(p.pubkey, base::read_string(v, "pubkey"));
  TR_TAKE(p.candidates, read_string_list(v, "candidates"));
  TR_TAKE(p.observed_ip, read_optional_string(v, "observed_ip"));
  return p;
}

template <>
Result<RelayInfo, JsonError> read_record<RelayInfo>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  RelayInfo r;
  TR_TAKE(r.udp, read_string_list(v, "udp"));
  TR_TAKE(r.tcp, read_optional_string(v, "tcp"));
  return r;
}

template <>
Result<RelayEntry, JsonError> read_record<RelayEntry>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  RelayEntry r;
  TR_TAKE(r.id, base::read_string(v, "id"));
  if (auto it = v.find("region"); it != v.end()) TR_TAKE(r.region, base::as_string(*it, "region"));
  if (auto it = v.find("udp"); it != v.end()) TR_TAKE(r.udp, string_list(*it, "udp"));
  TR_TAKE(r.tcp, read_optional_string(v, "tcp"));
  TR_TAKE(r.tls, read_optional_string(v, "tls"));
  return r;
}

template <>
Result<SessionOffer, JsonError> read_record<SessionOffer>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  SessionOffer s;
  TR_TAKE(s.session_id, base::read_string(v, "session_id"));
  TR_TAKE(s.role, base::read_string(v, "role"));
  TR_TAKE(s.token, base::read_string(v, "token"));
  TR_TAKE(s.token_expires_at, base::read_u64(v, "token_expires_at"));
  {
    auto f = base::field(v, "peer");
    if (!f) return Err{f.error()};
    auto peer = read_record<PeerInfo>(**f);
    if (!peer) return Err{in("peer", peer.error())};
    s.peer = std::move(*peer);
  }
  {
    auto f = base::field(v, "relay");
    if (!f) return Err{f.error()};
    auto relay = read_record<RelayInfo>(**f);
    if (!relay) return Err{in("relay", relay.error())};
    s.relay = std::move(*relay);
  }
  if (auto it = v.find("relays"); it != v.end()) {
    if (!it->is_array()) return Err{JsonError{"field `relays` must be a list"}};
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto entry = read_record<RelayEntry>((*it)[i]);
      if (!entry) return Err{in("relays[" + std::to_string(i) + "]", entry.error())};
      s.relays.push_back(std::move(*entry));
    }
  }
  TR_TAKE(s.max_bps, base::read_u64(v, "max_bps"));
  return s;
}

template <>
Result<PollResp, JsonError> read_record<PollResp>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  auto f = base::field(v, "offers");
  if (!f) return Err{f.error()};
  const Json& offers = **f;
  if (!offers.is_array()) return Err{JsonError{"field `offers` must be a list"}};
  PollResp r;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    auto offer = read_record<SessionOffer>(offers[i]);
    if (!offer) return Err{in("offers[" + std::to_string(i) + "]", offer.error())};
    r.offers.push_back(std::move(*offer));
  }
  return r;
}

template <>
Result<CodeResp, JsonError> read_record<CodeResp>(const Json& v) {
  if (auto o = expect_object(v); !o) return Err{o.error()};
  CodeResp r;
  TR_TAKE(r.code, base::read_string(v, "code"));
  TR_TAKE(r.expires_at, base::read_u64(v, "expires_at"));
  return r;
}

}  // namespace tr::rdv_client
