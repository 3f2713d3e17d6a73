#pragma once
// The one-round key exchange of a session: each side sends a signed hello that
// binds a fresh X25519 ephemeral key to the session id and its role; both
// derive the two direction keys and a key-confirmation value each with
// HKDF-SHA-256, and a KeyConfirm datagram proves that both hold the same keys.
//
// Role values, as the link set-up passes them: 0 host, 1 controller. The role
// byte on the wire is numbered the other way round (1 host, 0 controller).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::transport {

using SessionId = std::array<std::uint8_t, 16>;
using X25519Key = std::array<std::uint8_t, 32>;
using SymmetricKey = std::array<std::uint8_t, 32>;
using ConfirmValue = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kRoleHost = 0;
inline constexpr std::uint8_t kRoleController = 1;

// The role byte of the hello and of KeyConfirm for a role value.
constexpr std::uint8_t wire_role_byte(std::uint8_t role) { return role == kRoleHost ? 1 : 0; }
constexpr std::uint8_t peer_role(std::uint8_t role) { return role == kRoleHost ? kRoleController : kRoleHost; }

// Labels shared by both ends. The media protocol label names the product and
// the media protocol version; the others extend it with a space and a tag.
inline constexpr std::string_view kMediaProtocolLabel = "tovak-remote media v1";
inline constexpr std::string_view kHostToControllerLabel = "tovak-remote media v1 host->ctrl";
inline constexpr std::string_view kControllerToHostLabel = "tovak-remote media v1 ctrl->host";
inline constexpr std::string_view kHostConfirmLabel = "tovak-remote media v1 confirm host";
inline constexpr std::string_view kControllerConfirmLabel = "tovak-remote media v1 confirm ctrl";
static_assert(kMediaProtocolLabel.size() == 21);
static_assert(kHostToControllerLabel.size() == 32 && kControllerToHostLabel.size() == 32);
static_assert(kHostConfirmLabel.size() == 34 && kControllerConfirmLabel.size() == 34);

struct HandshakeError {
  enum class Kind : std::uint8_t {
    Malformed,
    WrongSession,
    Reflected,
    BadPeerKey,
    BadSignature,
    LowOrderKey,
  };
  Kind kind = Kind::Malformed;

  std::string message() const;
  std::string to_string() const { return message(); }
  bool operator==(const HandshakeError&) const = default;
};

// One hello datagram: "TRK1", role byte, session id, identity length (u16 LE),
// identity, ephemeral public key, signature over the sender's transcript.
struct KeyExchangeHello {
  static constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'R', 'K', '1'};
  static constexpr std::size_t kFixedSize = 119;  // everything but the identity
  static constexpr std::size_t kMaxIdentityLength = 1024;

  std::uint8_t role_byte = 0;
  SessionId session_id{};
  base::Bytes identity;  // the session token issued by the rendezvous service
  X25519Key ephemeral_public{};
  rdv_client::Signature signature{};

  base::Bytes encode() const;
  // Layout checks only (magic, role byte, identity length and total length):
  // Malformed when any fails. Signature and session are verify_hello's work.
  static base::Result<KeyExchangeHello, HandshakeError> parse(base::ByteView datagram);
};

inline constexpr std::size_t kHelloTranscriptSize = 103;
using HelloTranscript = std::array<std::uint8_t, kHelloTranscriptSize>;

// The signed message of a hello: the media label and a zero byte, session id,
// the sender's role byte (from its role value `role`), SHA-256 of the
// identity, the ephemeral public key.
HelloTranscript hello_transcript(const SessionId& session_id, std::uint8_t role, base::ByteView identity,
                                 const X25519Key& ephemeral_public);

struct PeerHello;

// What build_hello returns and verify_hello checks against. Move-only; the
// ephemeral secret is overwritten with zeros when the state is dropped.
class HandshakeState {
 public:
  HandshakeState(HandshakeState&& other) noexcept;
  HandshakeState& operator=(HandshakeState&& other) noexcept;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState();

  // The encoded hello to send (and to hash into the transcript).
  const base::Bytes& hello() const { return hello_; }
  const SessionId& session_id() const { return session_id_; }
  const rdv_client::PublicKey& peer_device_key() const { return peer_device_key_; }
  std::uint8_t role() const { return role_; }

 private:
  friend base::Result<HandshakeState, HandshakeError> build_hello(base::ByteView, const rdv_client::DeviceKey&,
                                                                  const SessionId&, const rdv_client::PublicKey&,
                                                                  std::uint8_t, X25519Key&);
  friend base::Result<PeerHello, HandshakeError> verify_hello(const HandshakeState&, base::ByteView);
  HandshakeState() = default;

  base::Bytes hello_;
  SessionId session_id_{};
  rdv_client::PublicKey peer_device_key_{};
  X25519Key ephemeral_secret_{};
  std::uint8_t role_ = kRoleHost;
};

// A 32-byte secret that is overwritten with zeros when dropped or moved from.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// A peer hello that passed every check.
struct PeerHello {
  std::uint8_t role = kRoleHost;  // the peer's role value
  X25519Key ephemeral_public{};
  SecretBytes shared_secret;  // X25519 of our ephemeral secret and the peer's key
};

// Builds the signed hello for `role` (0 host, 1 controller). `ephemeral_secret`
// is 32 bytes from the OS random source; the caller keeps it to rebuild the
// state. An identity above 1024 bytes (or a role other than 0 or 1) fails with
// Malformed and overwrites `ephemeral_secret` with zeros.
base::Result<HandshakeState, HandshakeError> build_hello(base::ByteView identity,
                                                         const rdv_client::DeviceKey& device_key,
                                                         const SessionId& session_id,
                                                         const rdv_client::PublicKey& peer_device_key,
                                                         std::uint8_t role, X25519Key& ephemeral_secret);

// Checks the peer's hello against our state, in this order: layout
// (Malformed), session id (WrongSession), role (Reflected), the peer device
// key (BadPeerKey), the signature (BadSignature), the X25519 result
// (LowOrderKey).
base::Result<PeerHello, HandshakeError> verify_hello(const HandshakeState& state, base::ByteView datagram);

// A session's two direction keys. The host seals with host_to_controller and
// opens with controller_to_host; the controller the other way round.
struct TrafficKeys {
  SymmetricKey host_to_controller{};
  SymmetricKey controller_to_host{};

  TrafficKeys() = default;
  TrafficKeys(const SymmetricKey& host_to_controller_key, const SymmetricKey& controller_to_host_key)
      : host_to_controller(host_to_controller_key), controller_to_host(controller_to_host_key) {}
  TrafficKeys(const TrafficKeys&) = default;
  TrafficKeys& operator=(const TrafficKeys&) = default;
  ~TrafficKeys();

  const SymmetricKey& send_key(std::uint8_t role) const {
    return role == kRoleHost ? host_to_controller : controller_to_host;
  }
  const SymmetricKey& receive_key(std::uint8_t role) const {
    return role == kRoleHost ? controller_to_host : host_to_controller;
  }
  bool operator==(const TrafficKeys&) const = default;
};

// Everything one exchange yields.
struct SessionKeys {
  TrafficKeys traffic;
  ConfirmValue own_confirm{};
  ConfirmValue expected_peer_confirm{};
  std::uint8_t role = kRoleHost;  // our own role value

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

// HKDF-Extract (salt = session id) over `key_material` (the shared secret
// followed by the transcript hash), then the two direction keys.
TrafficKeys derive_traffic_keys(const SessionId& session_id, base::ByteView key_material);

// The keys of an exchange after verify_hello accepted `peer_hello`. Consumes
// the state, so the ephemeral secret is wiped when this returns; the caller
// keeps a copy of state.hello() beforehand if it still needs to send it.
SessionKeys derive_session_keys(HandshakeState&& state, base::ByteView peer_hello, const SecretBytes& shared_secret);

// "TRKC", the sender's role byte, the sender's confirmation value.
struct KeyConfirm {
  static constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'R', 'K', 'C'};
  static constexpr std::size_t kSize = 37;

  std::uint8_t role_byte = 0;
  ConfirmValue value{};

  std::array<std::uint8_t, kSize> encode() const;
};

// Our KeyConfirm datagram.
std::array<std::uint8_t, KeyConfirm::kSize> build_key_confirm(const SessionKeys& keys);

// Whether a received KeyConfirm counts: keys exist, the datagram is exactly
// 37 bytes with the magic, its role byte is the peer's and its value equals
// the expected peer value (constant-time comparison). Anything else is ignored.
bool key_confirm_counts(const std::optional<SessionKeys>& keys, base::ByteView datagram);

}  // namespace tr::transport
