/*
 * Builds, checks and words the signed datagram with which one computer refuses another's session.
 * Sender and verifier both run the signature over the bytes from signed_message, so a change to
 * that layout breaks verification unless both sides have it. The session id is in the datagram and
 * in the signed bytes, which ties a refusal to one session. A verified reason is still the peer's
 * own text: refusal_message swaps known codes for fixed sentences and escapes the rest.
 */
#include "tr/link/refusal.hpp"

#include <algorithm>
#include <cstdio>

#include "tr/base/utf8.hpp"

namespace tr::link {
namespace {

constexpr std::string_view kDenyMagic = "TRDN";
// 28 ASCII bytes and a zero byte: signatures made for refusals can never be
// taken for signatures of any other message of this system.
constexpr std::string_view kDenyDomainLabel{"tovak-remote session deny v1\0", 29};
// The length is given by hand because a string_view made from the literal alone would stop at the
// zero byte and hold 28.
static_assert(kDenyDomainLabel.size() == 29);
// Four magic bytes and a 16-byte session id come before the length byte. With the reason "blocked"
// the datagram is 4 + 16 + 1 + 7 + 64 = 92 bytes.
constexpr std::size_t kReasonLengthOffset = 20;
constexpr std::size_t kReasonOffset = 21;
constexpr std::size_t kSignatureSize = 64;

struct ReasonText {
  std::string_view code;
  std::string_view message;
};

// Codes are matched exactly, and a code without a row here is shown to the user in its escaped raw
// form.
constexpr ReasonText kReasonTexts[] = {
    {"blocked", "This device is blocked on the other computer."},
    {"declined", "The person at the other computer declined the connection."},
    {"prompt_timeout", "The person at the other computer declined the connection."},
    {"locked_out", "Too many failed attempts. Try again later."},
    {"not_trusted", "The other computer only accepts trusted devices."},
    {"incoming_off", "The other computer is not accepting connections right now."},
    {"host_not_accepting", "The other computer is not accepting connections right now."},
    {"outside_schedule", "Unattended access is outside its allowed hours on the other computer."},
    {kRefusalHostBusy, "The other computer is busy answering other connection requests. Try again in a moment."},
    {kRefusalSessionLimit,
     "The other computer already has as many sessions as it takes. Try again once one of them has ended."},
    {kRefusalDeviceSessionLimit,
     "This device already has as many sessions with the other computer as it may. End one of them first."},
    {kRefusalNotRecorded,
     "The other computer cannot record this session in its access log right now, so it did not start it. Try again "
     "in a moment."},
};

// The reason needs no length in front: label and session id have fixed sizes, so whatever follows
// them is the reason.
base::Bytes signed_message(const SessionIdBytes& session_id, base::ByteView reason) {
  base::Bytes msg;
  base::ByteWriter w(msg);
  w.text(kDenyDomainLabel);
  w.bytes(session_id);
  w.bytes(reason);
  return msg;
}

// Control characters, and the marks and overrides that reorder text shown
// around them.
bool needs_escape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

base::Bytes encode_session_deny(const rdv_client::DeviceKey& key, const SessionIdBytes& session_id,
                                std::string_view reason) {
  // The cut counts bytes and may split a character, which utf8_lossy on the other side copes with.
  // The cut text is what gets signed, since only that travels.
  const std::string_view cut = reason.substr(0, std::min(reason.size(), kMaxDenyReasonSize));
  const base::ByteView reason_bytes = base::as_bytes(cut);
  const auto signature = key.sign(signed_message(session_id, reason_bytes));
  base::Bytes out;
  out.reserve(kSessionDenyOverhead + cut.size());
  base::ByteWriter w(out);
  w.text(kDenyMagic);
  w.bytes(session_id);
  // One byte holds the length, so kMaxDenyReasonSize must not exceed 255.
  w.u8(static_cast<std::uint8_t>(cut.size()));
  w.bytes(reason_bytes);
  w.bytes(signature);
  return out;
}

std::optional<std::string> verify_session_deny(base::ByteView datagram, const SessionIdBytes& session_id,
                                               const rdv_client::PublicKey& peer_key) {
  // The reads at fixed offsets below depend on this check.
  if (datagram.size() < kSessionDenyOverhead) return std::nullopt;
  if (!std::equal(kDenyMagic.begin(), kDenyMagic.end(), datagram.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return std::nullopt;
  if (!std::equal(session_id.begin(), session_id.end(), datagram.begin() + kDenyMagic.size())) return std::nullopt;
  const std::size_t n = datagram[kReasonLengthOffset];
  // An exact match turns away both cut and padded datagrams and keeps the signature copy in
  // bounds: with n = 7 it starts at 21 + 7 = 28.
  if (n > kMaxDenyReasonSize || datagram.size() != n + kSessionDenyOverhead) return std::nullopt;
  if (!rdv_client::is_valid_public_key(peer_key)) return std::nullopt;
  const base::ByteView reason = datagram.subspan(kReasonOffset, n);
  rdv_client::Signature signature{};
  std::copy_n(datagram.begin() + kReasonOffset + n, kSignatureSize, signature.begin());
  if (!rdv_client::verify_signature(peer_key, signed_message(session_id, reason), signature)) return std::nullopt;
  // Converted only now, because the signature covers the raw bytes. The result is not yet escaped
  // for display.
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size()));
}

std::string escape_peer_text(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto b0 = static_cast<std::uint8_t>(valid[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    if (cp == '\\') {
      out += "\\\\";
    } else if (needs_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

std::string refusal_message(std::string_view reason) {
  for (const auto& r : kReasonTexts)
    if (r.code == reason) return std::string(r.message);
  return "The other computer refused the connection (" + escape_peer_text(reason) + ").";
}

}  // namespace tr::link
