#pragma once
// The rendezvous service's reply records. Reading is strict: required keys
// must be there with the right type, a repeated key is refused, unknown keys
// are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/rdv_client/client.hpp"

namespace tr::rdv_client {

struct RegisterResp {
  std::uint64_t device_id = 0;
  bool created = false;
};

struct PeerInfo {
  std::uint64_t device_id = 0;
  std::string name;
  std::string platform;
  std::string pubkey;                   // 32-byte Ed25519 key, hex
  std::vector<std::string> candidates;  // ip:port texts
  std::optional<std::string> observed_ip;
};

struct RelayInfo {
  std::vector<std::string> udp;
  std::optional<std::string> tcp;
};

struct RelayEntry {
  std::string id;
  std::string region;
  std::vector<std::string> udp;
  std::optional<std::string> tcp;
  std::optional<std::string> tls;
};

struct SessionOffer {
  std::string session_id;  // 16 bytes, hex
  std::string role;
  std::string token;  // relay token, base64
  std::uint64_t token_expires_at = 0;
  PeerInfo peer;
  RelayInfo relay;
  std::vector<RelayEntry> relays;
  std::uint64_t max_bps = 0;
};

struct PollResp {
  std::vector<SessionOffer> offers;
};

struct CodeResp {
  std::string code;
  std::uint64_t expires_at = 0;  // seconds since the epoch, service clock
};

template <>
base::Result<RegisterResp, base::JsonError> read_record<RegisterResp>(const base::Json& value);
template <>
base::Result<PeerInfo, base::JsonError> read_record<PeerInfo>(const base::Json& value);
template <>
base::Result<RelayInfo, base::JsonError> read_record<RelayInfo>(const base::Json& value);
template <>
base::Result<RelayEntry, base::JsonError> read_record<RelayEntry>(const base::Json& value);
template <>
base::Result<SessionOffer, base::JsonError> read_record<SessionOffer>(const base::Json& value);
template <>
base::Result<PollResp, base::JsonError> read_record<PollResp>(const base::Json& value);
template <>
base::Result<CodeResp, base::JsonError> read_record<CodeResp>(const base::Json& value);

}  // namespace tr::rdv_client
