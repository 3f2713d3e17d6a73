#pragma once
// Sealed datagrams: the packet body encrypted and the whole datagram
// authenticated with ChaCha20-Poly1305 (IETF), the 12-byte header readable as
// associated data. SealState is the send side of one lane, OpenState the
// receive side with its replay window.
//
// Lanes of one direction share that direction's key and differ only in their
// key epoch, which the nonce includes: two lanes never reuse a nonce even when
// their sequence numbers coincide.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/proto/packet.hpp"
#include "tr/transport/crypto.hpp"
#include "tr/transport/replay_window.hpp"

namespace tr::transport {

// Key epochs, one per lane. The named lanes use four ASCII letters read as a
// u32 (little-endian on the wire, like every header field).
inline constexpr std::uint32_t kMainLaneEpoch = 1;
inline constexpr std::uint32_t kPathLaneEpoch = 0x50415448;
inline constexpr std::uint32_t kFileLaneEpoch = 0x46494C45;
inline constexpr std::uint32_t kDevsLaneEpoch = 0x53564544;
inline constexpr std::uint32_t kPresLaneEpoch = 0x53455250;
inline constexpr std::uint32_t kCollLaneEpoch = 0x4C4C4F43;
inline constexpr std::uint32_t kInputLaneEpoch = 0x54504E49;

inline constexpr std::size_t kSealTagSize = 16;
// Header and tag around an empty body.
inline constexpr std::size_t kMinSealedSize = proto::kHeaderSize + kSealTagSize;

struct TransportError {
  enum class Kind : std::uint8_t {
    Protocol,
    NotSealed,
    DatagramTooShort,
    AuthFailed,
    Replayed,
    WrongEpoch,
  };

  Kind kind = Kind::AuthFailed;
  proto::DecodeError decode;          // Protocol
  std::uint64_t sequence = 0;         // Replayed: the extended number
  std::uint32_t received_epoch = 0;   // WrongEpoch
  std::uint32_t expected_epoch = 0;   // WrongEpoch

  static TransportError protocol(proto::DecodeError e);
  static TransportError not_sealed();
  static TransportError datagram_too_short();
  static TransportError auth_failed();
  static TransportError replayed(std::uint64_t sequence);
  static TransportError wrong_epoch(std::uint32_t received, std::uint32_t expected);

  std::string message() const;
  std::string to_string() const { return message(); }
  bool operator==(const TransportError&) const = default;
};

// The send side of one lane.
class SealState {
 public:
  SealState(const SymmetricKey& key, std::uint32_t epoch);
  SealState(const SealState&) = default;
  SealState& operator=(const SealState&) = default;
  ~SealState();

  std::uint32_t epoch() const { return epoch_; }
  // Largest extended sequence number sealed so far.
  std::optional<std::uint64_t> last_sequence() const { return last_; }

 private:
  friend base::Bytes seal_datagram(SealState& state, const proto::Packet& packet);
  friend std::size_t seal_encoded_in_place(SealState& state, std::uint8_t* datagram, std::size_t encoded_size);

  std::optional<std::uint64_t> last_;
  SymmetricKey key_{};
  std::uint32_t epoch_ = 0;
};

// The receive side of one lane.
class OpenState {
 public:
  OpenState(const SymmetricKey& key, std::uint32_t expected_epoch);
  OpenState(const OpenState&) = default;
  OpenState& operator=(const OpenState&) = default;
  ~OpenState();

  std::uint32_t expected_epoch() const { return expected_epoch_; }
  std::optional<std::uint64_t> highest() const { return window_.highest(); }
  // Datagrams refused as replayed or too old.
  std::uint64_t replayed_count() const { return replayed_; }
  std::uint64_t auth_failure_count() const { return auth_failures_; }

 private:
  friend base::Result<proto::Packet, TransportError> open_datagram(OpenState& state, base::ByteView datagram);

// Opens a sealed datagram where it lies: the same checks, counts and window as
// open_datagram, but the body is decrypted in place and the header marked
// plain, so that the buffer then holds the plain packet (size - 16 bytes, the
// size returned); nothing is decoded, copied or allocated. On failure the
// buffer is as it was.
base::Result<std::size_t, TransportError> open_in_place(OpenState& state, std::uint8_t* datagram, std::size_t size);
  friend base::Result<std::size_t, TransportError> open_in_place(OpenState& state, std::uint8_t* datagram,
                                                                 std::size_t size);

  ReplayWindow window_;
  SymmetricKey key_{};
  std::uint64_t replayed_ = 0;
  std::uint64_t auth_failures_ = 0;
  std::uint32_t expected_epoch_ = 0;
};

// Encodes, marks and seals `packet` into a new buffer of 12 + n + 16 bytes.
base::Bytes seal_datagram(SealState& state, const proto::Packet& packet);

// Seals in place a packet already encoded at `datagram` (its 12-byte header
// then the body, `encoded_size` bytes in all), writing the tag after it: the
// buffer must hold encoded_size + 16 bytes. Returns the sealed size. The hot
// send path uses it to seal a batch in one preallocated buffer.
std::size_t seal_encoded_in_place(SealState& state, std::uint8_t* datagram, std::size_t encoded_size);

// Authenticates, replay-checks, decrypts and decodes one sealed datagram. On
// failure nothing changes but the replayed or authentication-failure count.
base::Result<proto::Packet, TransportError> open_datagram(OpenState& state, base::ByteView datagram);

// Opens a sealed datagram where it lies: the same checks, counts and window as
// open_datagram, but the body is decrypted in place and the header marked
// plain, so that the buffer then holds the plain packet (size - 16 bytes, the
// size returned); nothing is decoded, copied or allocated. On failure the
// buffer is as it was.
base::Result<std::size_t, TransportError> open_in_place(OpenState& state, std::uint8_t* datagram, std::size_t size);

}  // namespace tr::transport
