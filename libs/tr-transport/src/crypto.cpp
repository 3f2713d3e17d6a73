/*
 * Runs a signed X25519 key exchange between a host and a controller and turns the result into
 * session keys. build_hello signs our ephemeral public key with the device key and keeps the
 * secret in a HandshakeState, against which verify_hello checks the peer's datagram and computes
 * the shared secret. derive_session_keys then consumes the state and mixes that secret with both
 * hellos into traffic keys and confirmation values. build_key_confirm and key_confirm_counts let
 * each side show that it reached the same keys. verify_hello must succeed first, because
 * derive_session_keys checks nothing itself.
 */
#include "tr/transport/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "tr/base/hash.hpp"

namespace tr::transport {

using base::Bytes;
using base::ByteView;
using base::Err;
using base::Result;

namespace {

// Hello layout: magic at 0, role at 4, session id at 5 to 20, identity length at 21 and 22,
// identity from 23. KeyExchangeHello::encode writes the same order without these constants, so
// both must change together. A key confirmation also has its role at kRoleOffset.
constexpr std::size_t kRoleOffset = 4;
constexpr std::size_t kSessionIdOffset = 5;
constexpr std::size_t kIdentityLengthOffset = 21;
constexpr std::size_t kIdentityOffset = 23;
// The 22-byte prefix of the transcript: the media label and a zero byte.
constexpr std::size_t kLabelPrefixSize = kMediaProtocolLabel.size() + 1;

HandshakeError error(HandshakeError::Kind kind) { return HandshakeError{kind}; }

// sodium_memzero is used because a plain memset on memory about to die may be optimised away.
void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

// Makes the scalar a multiple of 8, clears bit 255 and sets bit 254, as X25519 requires: a first
// byte of 0xFF becomes 0xF8, a last byte of 0x00 becomes 0x40. The result is a second copy of the
// secret, which the caller has to wipe.
X25519Key clamped(const X25519Key& secret) {
  X25519Key k = secret;
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

// The label alone separates keys expanded from one prk, so two uses must never share a label.
SymmetricKey expand(const base::Sha256Digest& prk, std::string_view label) {
  SymmetricKey out{};
  // A 32-byte output is one HMAC block and cannot exceed the HKDF limit.
  (void)base::hkdf_sha256_expand(prk, base::as_bytes(label), out);
  return out;
}

// Both sides get the same pair, because the labels name directions rather than "ours" and
// "theirs".
TrafficKeys expand_traffic_keys(const base::Sha256Digest& prk) {
  TrafficKeys keys;
  keys.host_to_controller = expand(prk, kHostToControllerLabel);
  keys.controller_to_host = expand(prk, kControllerToHostLabel);
  return keys;
}

std::string_view confirm_label(std::uint8_t role) {
  return role == kRoleHost ? kHostConfirmLabel : kControllerConfirmLabel;
}

}  // namespace

std::string HandshakeError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed key-exchange message";
    case Kind::WrongSession: return "hello is for another session";
    case Kind::Reflected: return "hello has our own role (reflection)";
    case Kind::BadPeerKey: return "peer device key is not a valid Ed25519 point";
    case Kind::BadSignature: return "signature does not verify under the peer device key";
    case Kind::LowOrderKey: return "peer ephemeral key is low-order";
  }
  // Reached when kind matches no case; running off the end here would be undefined behaviour.
  return "malformed key-exchange message";
}

// ---------------------------------------------------------------------------
// Hello

Bytes KeyExchangeHello::encode() const {
  // These exact bytes are later hashed into the session keys. The identity length is narrowed to
  // 16 bits, so the identity must be bounded beforehand, as build_hello does.
  Bytes out;
  out.reserve(kFixedSize + identity.size());
  base::ByteWriter w(out);
  w.bytes(kMagic);
  w.u8(role_byte);
  w.bytes(session_id);
  w.u16le(static_cast<std::uint16_t>(identity.size()));
  w.bytes(identity);
  w.bytes(ephemeral_public);
  w.bytes(signature);
  return out;
}

Result<KeyExchangeHello, HandshakeError> KeyExchangeHello::parse(ByteView d) {
  // The size test comes first so that the magic comparison and the fixed-offset reads below stay
  // inside the datagram.
  if (d.size() < kFixedSize || !std::equal(kMagic.begin(), kMagic.end(), d.begin()))
    return Err{error(HandshakeError::Kind::Malformed)};
  const std::uint8_t role_byte = d[kRoleOffset];
  if (role_byte > 1) return Err{error(HandshakeError::Kind::Malformed)};
  const std::size_t identity_length = base::get_u16le(d, kIdentityLengthOffset);
  // The size must match exactly, so neither a truncated identity nor trailing bytes get through.
  if (identity_length > kMaxIdentityLength || d.size() != kFixedSize + identity_length)
    return Err{error(HandshakeError::Kind::Malformed)};

  KeyExchangeHello h;
  h.role_byte = role_byte;
  std::copy_n(d.begin() + kSessionIdOffset, h.session_id.size(), h.session_id.begin());
  h.identity.assign(d.begin() + kIdentityOffset, d.begin() + kIdentityOffset + identity_length);
  // With a 5-byte identity the key starts at 23 + 5 = 28 and the signature at 28 + 32 = 60.
  const std::size_t key_at = kIdentityOffset + identity_length;
  std::copy_n(d.begin() + key_at, h.ephemeral_public.size(), h.ephemeral_public.begin());
  std::copy_n(d.begin() + key_at + h.ephemeral_public.size(), h.signature.size(), h.signature.begin());
  return h;
}

// The bytes a hello's signature covers. Hashing the variable-length identity to 32 bytes keeps
// each field at a fixed place: 22 + 16 + 1 + 32 + 32 = 103 bytes. The role is the signer's, so
// verify_hello passes the peer's role, not its own.
HelloTranscript hello_transcript(const SessionId& session_id, std::uint8_t role, ByteView identity,
                                 const X25519Key& ephemeral_public) {
  HelloTranscript t{};
  auto* p = t.data();
  std::memcpy(p, kMediaProtocolLabel.data(), kMediaProtocolLabel.size());
  p += kLabelPrefixSize;  // the zero byte is already there
  p = std::copy(session_id.begin(), session_id.end(), p);
  *p++ = wire_role_byte(role);
  const auto identity_hash = base::sha256(identity);
  p = std::copy(identity_hash.begin(), identity_hash.end(), p);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), p);
  return t;
}

// ---------------------------------------------------------------------------
// Secrets that wipe themselves

HandshakeState::HandshakeState(HandshakeState&& other) noexcept
    : hello_(std::move(other.hello_)),
      session_id_(other.session_id_),
      peer_device_key_(other.peer_device_key_),
      ephemeral_secret_(other.ephemeral_secret_),
      role_(other.role_) {
  // The initialiser copied the secret, so the source is wiped to leave only one owner.
  wipe(other.ephemeral_secret_);
}

HandshakeState& HandshakeState::operator=(HandshakeState&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the secret.
  if (this != &other) {
    hello_ = std::move(other.hello_);
    session_id_ = other.session_id_;
    peer_device_key_ = other.peer_device_key_;
    ephemeral_secret_ = other.ephemeral_secret_;
    role_ = other.role_;
    wipe(other.ephemeral_secret_);
  }
  return *this;
}

HandshakeState::~HandshakeState() { wipe(ephemeral_secret_); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(bytes_); }

TrafficKeys::~TrafficKeys() {
  wipe(host_to_controller);
  wipe(controller_to_host);
}

SessionKeys::~SessionKeys() {
  wipe(own_confirm);
  wipe(expected_peer_confirm);
}

// ---------------------------------------------------------------------------
// Exchange

Result<HandshakeState, HandshakeError> build_hello(ByteView identity, const rdv_client::DeviceKey& device_key,
                                                   const SessionId& session_id,
                                                   const rdv_client::PublicKey& peer_device_key, std::uint8_t role,
                                                   X25519Key& ephemeral_secret) {
  // Checked before anything is signed, so the length always fits the hello's 16-bit field.
  if (identity.size() > KeyExchangeHello::kMaxIdentityLength || role > kRoleController) {
    wipe(ephemeral_secret);
    return Err{error(HandshakeError::Kind::Malformed)};
  }
  base::init_sodium();

  KeyExchangeHello hello;
  hello.role_byte = wire_role_byte(role);
  hello.session_id = session_id;
  hello.identity.assign(identity.begin(), identity.end());
  X25519Key scalar = clamped(ephemeral_secret);
  crypto_scalarmult_base(hello.ephemeral_public.data(), scalar.data());
  wipe(scalar);
  hello.signature = device_key.sign(hello_transcript(session_id, role, identity, hello.ephemeral_public));

  HandshakeState state;
  // The encoded form is kept because derive_session_keys must hash the same bytes the peer
  // receives.
  state.hello_ = hello.encode();
  state.session_id_ = session_id;
  state.peer_device_key_ = peer_device_key;
  state.ephemeral_secret_ = ephemeral_secret;
  state.role_ = role;
  return state;
}

// Only reads the state, so after a refused datagram another can be tried against it. The checks
// run from cheap to costly, and no shared secret is computed until the signature has verified.
Result<PeerHello, HandshakeError> verify_hello(const HandshakeState& state, ByteView datagram) {
  auto parsed = KeyExchangeHello::parse(datagram);
  if (!parsed.ok()) return Err{parsed.error()};
  const KeyExchangeHello& hello = *parsed;

  if (!base::constant_time_equal(hello.session_id, state.session_id()))
    return Err{error(HandshakeError::Kind::WrongSession)};
  // Our own hello sent back to us carries our role and stops here.
  if (hello.role_byte == wire_role_byte(state.role())) return Err{error(HandshakeError::Kind::Reflected)};
  if (!rdv_client::is_valid_public_key(state.peer_device_key())) return Err{error(HandshakeError::Kind::BadPeerKey)};

  const std::uint8_t their_role = peer_role(state.role());
  const auto transcript = hello_transcript(hello.session_id, their_role, hello.identity, hello.ephemeral_public);
  if (!rdv_client::verify_signature(state.peer_device_key(), transcript, hello.signature))
    return Err{error(HandshakeError::Kind::BadSignature)};

  base::init_sodium();
  PeerHello peer;
  peer.role = their_role;
  peer.ephemeral_public = hello.ephemeral_public;
  // The state keeps the secret as it was given, so it is clamped here just as build_hello did for
  // the public key.
  X25519Key scalar = clamped(state.ephemeral_secret_);
  // libsodium refuses some low-order inputs before computing anything and
  // then leaves the output unwritten; both cases are the all-zero result.
  const bool refused =
      crypto_scalarmult(peer.shared_secret.bytes().data(), scalar.data(), hello.ephemeral_public.data()) != 0;
  wipe(scalar);
  // A low-order peer key yields zero whatever our scalar is, so the secret would depend on nothing
  // private. On this return peer's destructor wipes the buffer.
  if (refused || sodium_is_zero(peer.shared_secret.bytes().data(), peer.shared_secret.bytes().size()))
    return Err{error(HandshakeError::Kind::LowOrderKey)};
  return peer;
}

TrafficKeys derive_traffic_keys(const SessionId& session_id, ByteView key_material) {
  auto prk = base::hkdf_sha256_extract(session_id, key_material);
  TrafficKeys keys = expand_traffic_keys(prk);
  wipe(prk);
  return keys;
}

SessionKeys derive_session_keys(HandshakeState&& state_in, ByteView peer_hello, const SecretBytes& shared_secret) {
  // Taking the state over wipes the caller's secret, and this local's destructor wipes the last
  // copy on return. The views below point into this local, not into state_in.
  const HandshakeState state = std::move(state_in);
  const bool we_are_host = state.role() == kRoleHost;
  // The host's hello is hashed first on both sides; ordering by "own" and "peer" would give each
  // side a different hash and so different keys.
  const ByteView host_hello = we_are_host ? ByteView(state.hello()) : peer_hello;
  const ByteView controller_hello = we_are_host ? peer_hello : ByteView(state.hello());

  base::Sha256 transcript;
  std::uint8_t label_prefix[kLabelPrefixSize] = {};
  std::memcpy(label_prefix, kMediaProtocolLabel.data(), kMediaProtocolLabel.size());
  transcript.update(label_prefix);
  transcript.update(host_hello);
  transcript.update(controller_hello);
  const auto transcript_hash = transcript.finish();

  // Shared secret in bytes 0 to 31, transcript hash in 32 to 63: a change to any byte of either
  // hello changes all the keys.
  std::array<std::uint8_t, 64> key_material{};
  std::copy(shared_secret.bytes().begin(), shared_secret.bytes().end(), key_material.begin());
  std::copy(transcript_hash.begin(), transcript_hash.end(), key_material.begin() + 32);
  auto prk = base::hkdf_sha256_extract(state.session_id(), key_material);
  wipe(key_material);

  SessionKeys keys;
  keys.role = state.role();
  keys.traffic = expand_traffic_keys(prk);
  // The two values are crossed between the sides: the host's own_confirm is the controller's
  // expected_peer_confirm, and the reverse.
  keys.own_confirm = expand(prk, confirm_label(state.role()));
  keys.expected_peer_confirm = expand(prk, confirm_label(peer_role(state.role())));
  wipe(prk);
  return keys;
}

// ---------------------------------------------------------------------------
// Key confirmation

std::array<std::uint8_t, KeyConfirm::kSize> KeyConfirm::encode() const {
  std::array<std::uint8_t, kSize> out{};
  auto* p = std::copy(kMagic.begin(), kMagic.end(), out.begin());
  *p++ = role_byte;
  std::copy(value.begin(), value.end(), p);
  return out;
}

std::array<std::uint8_t, KeyConfirm::kSize> build_key_confirm(const SessionKeys& keys) {
  KeyConfirm confirm{wire_role_byte(keys.role), keys.own_confirm};
  auto out = confirm.encode();
  // The local copy is wiped; the value in out is meant to be sent.
  wipe(confirm.value);
  return out;
}

// False before keys exist. The size test guards the fixed-offset reads, and the role test refuses
// our own confirmation sent back. The value, from byte 5 on, is compared in constant time so that
// timing does not tell how many bytes matched.
bool key_confirm_counts(const std::optional<SessionKeys>& keys, ByteView d) {
  if (!keys || d.size() != KeyConfirm::kSize) return false;
  if (!std::equal(KeyConfirm::kMagic.begin(), KeyConfirm::kMagic.end(), d.begin())) return false;
  if (d[kRoleOffset] != wire_role_byte(peer_role(keys->role))) return false;
  return base::constant_time_equal(d.subspan(kRoleOffset + 1), keys->expected_peer_confirm);
}

}  // namespace tr::transport
