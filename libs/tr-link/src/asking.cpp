#include "tr/link/asking.hpp"

#include <algorithm>

namespace tr::link {
namespace {

constexpr std::string_view kAskingMagic = "TRAK";
// Its own label: a signature made for this signal can never pass for a
// refusal's or any other message's.
constexpr std::string_view kAskingDomainLabel{"tovak-remote session asking v1\0", 31};
static_assert(kAskingDomainLabel.size() == 31);
constexpr std::size_t kSecondsOffset = 20;
constexpr std::size_t kSignatureOffset = 21;
constexpr std::size_t kSignatureSize = 64;
static_assert(kSignatureOffset + kSignatureSize == kSessionAskingSize);

base::Bytes signed_message(const SessionIdBytes& session_id, std::uint8_t seconds) {
  base::Bytes msg;
  base::ByteWriter w(msg);
  w.text(kAskingDomainLabel);
  w.bytes(session_id);
  w.u8(seconds);
  return msg;
}

}  // namespace

base::Bytes encode_session_asking(const rdv_client::DeviceKey& key, const SessionIdBytes& session_id,
                                  std::uint64_t seconds) {
  const auto s = static_cast<std::uint8_t>(std::min<std::uint64_t>(seconds, 255));
  const auto signature = key.sign(signed_message(session_id, s));
  base::Bytes out;
  out.reserve(kSessionAskingSize);
  base::ByteWriter w(out);
  w.text(kAskingMagic);
  w.bytes(session_id);
  w.u8(s);
  w.bytes(signature);
  return out;
}

std::optional<std::uint32_t> verify_session_asking(base::ByteView datagram, const SessionIdBytes& session_id,
                                                   const rdv_client::PublicKey& peer_key) {
  if (datagram.size() != kSessionAskingSize) return std::nullopt;
  if (!std::equal(kAskingMagic.begin(), kAskingMagic.end(), datagram.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return std::nullopt;
  if (!std::equal(session_id.begin(), session_id.end(), datagram.begin() + kAskingMagic.size())) return std::nullopt;
  if (!rdv_client::is_valid_public_key(peer_key)) return std::nullopt;
  const std::uint8_t seconds = datagram[kSecondsOffset];
  rdv_client::Signature signature{};
  std::copy_n(datagram.begin() + kSignatureOffset, kSignatureSize, signature.begin());
  if (!rdv_client::verify_signature(peer_key, signed_message(session_id, seconds), signature)) return std::nullopt;
  return seconds;
}

}  // namespace tr::link
