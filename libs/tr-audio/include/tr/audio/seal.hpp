#pragma once
// Sealed audio datagrams: 0xA6 | lane | key epoch (u32 LE) | index (u32 LE) |
// the encoded AudioPacket encrypted with ChaCha20-Poly1305 (IETF) | tag. The
// 10 clear bytes are the associated data.
//
// Each lane has its own key (derive_lane_key), and the nonce holds the
// extended 64-bit index and the lane number, so no two datagrams of a key
// share a nonce, also across the 32-bit wrap of the index. The receive side
// accepts each extended index once, up to 511 behind the highest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tr/audio/error.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/transport/crypto.hpp"
#include "tr/transport/replay_window.hpp"

namespace tr::audio {

using AudioKey = transport::SymmetricKey;

inline constexpr std::uint8_t LANE_AUDIO = 1;
inline constexpr std::uint8_t LANE_PARITY = 3;
inline constexpr std::uint8_t LANE_REPORT = 5;
inline constexpr std::uint32_t kAudioLaneEpoch = 1;

inline constexpr std::uint8_t kSealedAudioMagic = 0xA6;
inline constexpr std::size_t kSealedAudioHeaderSize = 10;
inline constexpr std::size_t kAudioTagSize = 16;
// A bare packet header inside.
inline constexpr std::size_t kMinSealedAudioSize = kSealedAudioHeaderSize + 16 + kAudioTagSize;
inline constexpr std::uint64_t kAudioReplayWindow = 512;

using AudioNonce = std::array<std::uint8_t, 12>;

// HKDF-SHA-256: salt a fixed label, key material `key`, info "audio" and the
// lane byte, one 32-byte block.
AudioKey derive_lane_key(const AudioKey& key, std::uint8_t lane);

// The three keys of a session's audio: lanes 1 and 3 travel host to viewer
// under the host's send key (lane 3 keyed from lane 1's key), lane 5 back
// under the viewer's.
struct AudioLaneKeys {
  AudioKey audio{};
  AudioKey parity{};
  AudioKey report{};
  ~AudioLaneKeys();
};
AudioLaneKeys audio_lane_keys(const transport::TrafficKeys& keys);

// The nonce of extended index `extended` on `lane`.
AudioNonce audio_nonce(std::uint64_t extended, std::uint8_t lane);

// The send side of one lane.
class AudioLaneSeal {
 public:
  AudioLaneSeal(const AudioKey& key, std::uint32_t epoch, std::uint8_t lane);
  AudioLaneSeal(const AudioLaneSeal&) = default;
  AudioLaneSeal& operator=(const AudioLaneSeal&) = default;
  ~AudioLaneSeal();

  std::optional<std::uint64_t> highest() const { return highest_; }
  std::uint32_t epoch() const { return epoch_; }
  std::uint8_t lane() const { return lane_; }

 private:
  friend base::Result<base::Bytes, AudioError> audio_seal(AudioLaneSeal& lane, base::ByteView packet);

  std::optional<std::uint64_t> highest_;
  AudioKey key_{};
  std::uint32_t epoch_;
  std::uint8_t lane_;
};

// The receive side of one lane.
class AudioLaneOpen {
 public:
  AudioLaneOpen(const AudioKey& key, std::uint32_t epoch, std::uint8_t lane);
  AudioLaneOpen(const AudioLaneOpen&) = default;
  AudioLaneOpen& operator=(const AudioLaneOpen&) = default;
  ~AudioLaneOpen();

  std::optional<std::uint64_t> highest() const { return window_.highest(); }
  std::uint64_t auth_failures() const { return auth_failures_; }
  std::uint64_t replays() const { return replays_; }
  std::uint32_t epoch() const { return epoch_; }
  std::uint8_t lane() const { return lane_; }

 private:
  friend base::Result<base::Bytes, AudioError> audio_open(AudioLaneOpen& lane, base::ByteView datagram);

  transport::BasicReplayWindow<kAudioReplayWindow> window_;
  AudioKey key_{};
  std::uint64_t auth_failures_ = 0;
  std::uint64_t replays_ = 0;
  std::uint32_t epoch_;
  std::uint8_t lane_;
};

// Seals the bytes of an encoded AudioPacket; fails only for fewer than 16
// bytes, leaving the lane unchanged.
base::Result<base::Bytes, AudioError> audio_seal(AudioLaneSeal& lane, base::ByteView packet);

// Checks and decrypts one datagram and returns the encoded packet inside. On
// failure only the authentication-failure or replay counter changes.
base::Result<base::Bytes, AudioError> audio_open(AudioLaneOpen& lane, base::ByteView datagram);

}  // namespace tr::audio
