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
  proto::DecodeError decode;         // Protocol
  std::uint64_t sequence = 0;        // Replayed: the extended number
  std::uint32_t received_epoch = 0;  // WrongEpoch
  std::uint32_t expected_epoch = 0;  // WrongEpoch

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
  friend std::uint64_t assign_seal_sequence(SealState& state, const std::uint8_t* datagram);
  friend void seal_assigned(const SealState& state, std::uint64_t extended, std::uint8_t* datagram,
                            std::size_t encoded_size);

  std::optional<std::uint64_t> last_;
  SymmetricKey key_{};
  std::uint32_t epoch_ = 0;
};

struct PendingOpen;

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

  friend base::Result<std::size_t, TransportError> open_in_place(OpenState& state, std::uint8_t* datagram,
                                                                 std::size_t size);
  friend void prepare_open(const OpenState& state, PendingOpen& pending);
  friend void decrypt_pending(const OpenState& state, PendingOpen& pending);
  friend base::Result<std::size_t, TransportError> finish_open(OpenState& state, PendingOpen& pending);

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

// Sealing a batch on several threads without changing what goes on the wire:
// the lane's thread extends each datagram's sequence number in order
// (assign_seal_sequence, under the lane's lock, as seal_encoded_in_place
// does), after which each datagram can be sealed with its number on any
// thread (seal_assigned reads only the key and epoch). Together they do
// exactly what seal_encoded_in_place does.
std::uint64_t assign_seal_sequence(SealState& state, const std::uint8_t* datagram);
void seal_assigned(const SealState& state, std::uint64_t extended, std::uint8_t* datagram, std::size_t encoded_size);

// Authenticates, replay-checks, decrypts and decodes one sealed datagram. On
// failure nothing changes but the replayed or authentication-failure count.
base::Result<proto::Packet, TransportError> open_datagram(OpenState& state, base::ByteView datagram);

// Opens a sealed datagram where it lies: the same checks, counts and window as
// open_datagram, but the body is decrypted in place and the header marked
// plain, so that the buffer then holds the plain packet (size - 16 bytes, the
// size returned); nothing is decoded, copied or allocated. On failure the
// buffer is as it was.
base::Result<std::size_t, TransportError> open_in_place(OpenState& state, std::uint8_t* datagram, std::size_t size);

// Opening a batch of one lane's datagrams with the cryptography spread over
// threads, deciding each datagram, counting and moving the window exactly as
// open_in_place on each in arrival order would:
//   1. prepare_open on each, in order, before any finish_open of the batch
//      (the lane's thread; reads the state);
//   2. decrypt_pending on each, on any threads (reads only the key; the body
//      is decrypted in place only when its tag matches);
//   3. finish_open on each, in arrival order (the lane's thread).
// A datagram whose number the window has meanwhile taken (a copy earlier in
// the batch), or that the moved window would extend differently, is put back
// as it came and decided in step 3 as open_in_place decides it. The buffers
// must stay put from step 1 to step 3; a refused one is left as it came.
struct PendingOpen {
  std::uint8_t* datagram = nullptr;
  std::size_t size = 0;
  enum class Step : std::uint8_t {
    Refused,  // decided in step 1 (shape or epoch): `refusal`
    Decrypt,  // to be authenticated with `extended` in step 2
    InOrder,  // decided in step 3 as open_in_place decides it
  };
  Step step = Step::InOrder;
  std::uint64_t extended = 0;
  bool opened = false;  // step 2 authenticated and decrypted it
  TransportError refusal;
};
void prepare_open(const OpenState& state, PendingOpen& pending);
void decrypt_pending(const OpenState& state, PendingOpen& pending);
base::Result<std::size_t, TransportError> finish_open(OpenState& state, PendingOpen& pending);

}  // namespace tr::transport
