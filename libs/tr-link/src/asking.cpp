/*
 * Builds and checks a signed datagram that says a session is still being asked about, and turns
 * accepted ones into a waiting deadline. Encoding and verifying both rebuild the signed bytes
 * through signed_message, so the two sides cannot drift apart in field order. AnswerWait::heard
 * takes the verified sequence and seconds and keeps the deadline between calls.
 */
#include "tr/link/asking.hpp"

#include <algorithm>

namespace tr::link {
namespace {

constexpr std::string_view kAskingMagic = "TRA2";
// Its own label: a signature made for this signal can never pass for a
// refusal's, for the first format's or for any other message's.
constexpr std::string_view kAskingDomainLabel{"tovak-remote session asking v2\0", 31};
// The explicit length keeps the label's trailing zero byte, which a string_view made from the bare
// literal would drop.
static_assert(kAskingDomainLabel.size() == 31);
constexpr std::size_t kSequenceOffset = 20;
constexpr std::size_t kSecondsOffset = 24;
constexpr std::size_t kSignatureOffset = 26;
constexpr std::size_t kSignatureSize = 64;
static_assert(kSignatureOffset + kSignatureSize == kSessionAskingSize);

// The magic is not covered by the signature; the label takes its place. Any change to the order or
// widths here invalidates signatures from peers that lack it.
base::Bytes signed_message(const SessionIdBytes& session_id, std::uint32_t sequence, std::uint16_t seconds) {
  base::Bytes msg;
  base::ByteWriter w(msg);
  w.text(kAskingDomainLabel);
  w.bytes(session_id);
  w.u32le(sequence);
  w.u16le(seconds);
  return msg;
}

}  // namespace

base::Bytes encode_session_asking(const rdv_client::DeviceKey& key, const SessionIdBytes& session_id,
                                  std::uint32_t sequence, std::uint64_t seconds) {
  // Clamped because a plain cast would wrap: 70000 becomes 65535, not 4464.
  const auto s = static_cast<std::uint16_t>(std::min<std::uint64_t>(seconds, 0xFFFF));
  const auto signature = key.sign(signed_message(session_id, sequence, s));
  base::Bytes out;
  out.reserve(kSessionAskingSize);
  base::ByteWriter w(out);
  w.text(kAskingMagic);
  w.bytes(session_id);
  w.u32le(sequence);
  w.u16le(s);
  w.bytes(signature);
  return out;
}

std::optional<StillAsking> verify_session_asking(base::ByteView datagram, const SessionIdBytes& session_id,
                                                 const rdv_client::PublicKey& peer_key) {
  // The exact size check comes first, since the fixed-offset reads below rely on it.
  if (datagram.size() != kSessionAskingSize) return std::nullopt;
  if (!std::equal(kAskingMagic.begin(), kAskingMagic.end(), datagram.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return std::nullopt;
  if (!std::equal(session_id.begin(), session_id.end(), datagram.begin() + kAskingMagic.size())) return std::nullopt;
  if (!rdv_client::is_valid_public_key(peer_key)) return std::nullopt;
  const std::uint32_t sequence = base::get_u32le(datagram, kSequenceOffset);
  const std::uint16_t seconds = base::get_u16le(datagram, kSecondsOffset);
  rdv_client::Signature signature{};
  std::copy_n(datagram.begin() + kSignatureOffset, kSignatureSize, signature.begin());
  if (!rdv_client::verify_signature(peer_key, signed_message(session_id, sequence, seconds), signature))
    return std::nullopt;
  return StillAsking{sequence, seconds};
}

bool AnswerWait::heard(const StillAsking& signal, std::uint64_t now) {
  // Repeated or overtaken datagrams change nothing. Sequences do not wrap, so after 0xFFFFFFFF no
  // signal is accepted.
  if (last_sequence_ && signal.sequence <= *last_sequence_) return false;
  const bool first = !last_sequence_;
  last_sequence_ = signal.sequence;
  // A prompt's end does not move, so each signal can only confirm or bring
  // forward the end the first one named.
  const std::uint64_t ends = now + std::uint64_t{signal.seconds} * 1'000'000 + grace_us_;
  if (first) {
    // Set once, so later signals cannot extend the cap. With a 60 s cap and 5 s grace, a first
    // signal at 0 naming 30 s gives a deadline of 35 s; one at 10 s naming 15 s brings it to 30 s.
    hard_end_ = now + cap_us_ + grace_us_;
    deadline_ = ends;
  } else {
    deadline_ = std::min(deadline_, ends);
  }
  deadline_ = std::min(deadline_, hard_end_);
  return true;
}

}  // namespace tr::link
