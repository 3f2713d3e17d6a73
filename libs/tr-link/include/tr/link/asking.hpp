#pragma once
// "Still asking": while the person at the host decides whether to let a
// viewer in, the host repeats a signed "TRAK" datagram to the viewer, saying
// how many seconds its prompt still waits. The viewer's handshake then waits
// that long (and a little more) instead of giving up after its usual limit,
// and can tell its person that an answer is awaited. A viewer that does not
// know the datagram ignores it, as it ignores any unknown magic.
//
//   0   4  magic "TRAK"
//   4  16  session id
//   20  1  seconds the prompt still waits, 0..255
//   21 64  Ed25519 signature over the domain label, the session id and the seconds byte

#include <cstdint>
#include <optional>

#include "tr/base/bytes.hpp"
#include "tr/link/refusal.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::link {

inline constexpr std::size_t kSessionAskingSize = 85;

// Builds the datagram; seconds above 255 are sent as 255.
base::Bytes encode_session_asking(const rdv_client::DeviceKey& key, const SessionIdBytes& session_id,
                                  std::uint64_t seconds);

// The seconds of a valid signal for this session signed by the peer, or
// nullopt for anything else.
std::optional<std::uint32_t> verify_session_asking(base::ByteView datagram, const SessionIdBytes& session_id,
                                                   const rdv_client::PublicKey& peer_key);

}  // namespace tr::link
