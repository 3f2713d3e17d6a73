#pragma once
// Signed refusals: a host that turns a session down sends the viewer a "TRDN"
// datagram with its reason code, signed with its device key, so the viewer can
// stop waiting at once and tell the user why.
//
//   0   4  magic "TRDN"
//   4  16  session id
//   20  1  reason length n, 0..64
//   21  n  reason (UTF-8 expected, not required)
//   21+n 64 Ed25519 signature over the domain label, the session id and the reason

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::link {

inline constexpr std::size_t kSessionDenyIdSize = 16;
inline constexpr std::size_t kMaxDenyReasonSize = 64;
inline constexpr std::size_t kSessionDenyOverhead = 85;  // magic, id, length byte, signature

using SessionIdBytes = std::array<std::uint8_t, kSessionDenyIdSize>;

// A refusal goes out this many times, this far apart: one lost datagram must
// not leave the viewer waiting.
inline constexpr int kDenySends = 3;
inline constexpr std::chrono::milliseconds kDenyRepeatGap{150};

// The host's own refusals besides those of its admission policy. A viewer
// that does not know a code shows it inside its general sentence.
inline constexpr std::string_view kRefusalHostBusy = "host_busy";
inline constexpr std::string_view kRefusalSessionLimit = "session_limit";
inline constexpr std::string_view kRefusalDeviceSessionLimit = "device_session_limit";
// The host could not record the session in its access log in time, and
// starts no session it has not recorded.
inline constexpr std::string_view kRefusalNotRecorded = "not_recorded";

// Builds the datagram; a reason longer than 64 bytes is cut to its first 64.
base::Bytes encode_session_deny(const rdv_client::DeviceKey& key, const SessionIdBytes& session_id,
                                std::string_view reason);

// The reason of a valid refusal for this session signed by the peer (invalid
// UTF-8 replaced), or nullopt for anything else.
std::optional<std::string> verify_session_deny(base::ByteView datagram, const SessionIdBytes& session_id,
                                               const rdv_client::PublicKey& peer_key);

// The sentence the viewer shows for a reason code. An unknown code is quoted
// with its control and direction-changing characters written as escapes, so a
// peer cannot rearrange or break the sentence.
std::string refusal_message(std::string_view reason);

// The escaping refusal_message applies to a peer's text.
std::string escape_peer_text(std::string_view text);

}  // namespace tr::link
