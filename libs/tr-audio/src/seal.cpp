#include "tr/audio/seal.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "tr/base/hash.hpp"
#include "tr/base/text.hpp"

namespace tr::audio {

using base::Bytes;
using base::ByteView;
using base::Err;
using base::Result;

static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAudioTagSize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == std::tuple_size_v<AudioNonce>);

namespace {

// Both ends of every build that talks to each other must use these.
constexpr std::string_view kLaneKeySalt = "tovak-remote audio lanes v1";
constexpr std::string_view kLaneKeyInfo = "audio";
static_assert(kLaneKeyInfo.size() == 5);
constexpr std::array<std::uint8_t, 3> kNonceTail = {'T', 'R', 'A'};

AudioError packet_error(std::string text) { return AudioError::packet(std::move(text)); }

}  // namespace

AudioKey derive_lane_key(const AudioKey& key, std::uint8_t lane) {
  std::array<std::uint8_t, 6> info{};
  std::copy(kLaneKeyInfo.begin(), kLaneKeyInfo.end(), info.begin());
  info[5] = lane;
  AudioKey out{};
  base::hkdf_sha256(base::as_bytes(kLaneKeySalt), key, info, out);
  return out;
}

AudioLaneKeys::~AudioLaneKeys() {
  sodium_memzero(audio.data(), audio.size());
  sodium_memzero(parity.data(), parity.size());
  sodium_memzero(report.data(), report.size());
}

AudioLaneKeys audio_lane_keys(const transport::TrafficKeys& keys) {
  AudioLaneKeys k;
  k.audio = derive_lane_key(keys.host_to_controller, LANE_AUDIO);
  k.parity = derive_lane_key(k.audio, LANE_PARITY);
  k.report = derive_lane_key(keys.controller_to_host, LANE_REPORT);
  return k;
}

AudioNonce audio_nonce(std::uint64_t extended, std::uint8_t lane) {
  AudioNonce n{};
  base::store_le(n.data(), extended);
  n[8] = lane;
  std::copy(kNonceTail.begin(), kNonceTail.end(), n.begin() + 9);
  return n;
}

// ---------------------------------------------------------------------------
// Lane states

AudioLaneSeal::AudioLaneSeal(const AudioKey& key, std::uint32_t epoch, std::uint8_t lane)
    : key_(key), epoch_(epoch), lane_(lane) {
  base::init_sodium();
}

AudioLaneSeal::~AudioLaneSeal() { sodium_memzero(key_.data(), key_.size()); }

AudioLaneOpen::AudioLaneOpen(const AudioKey& key, std::uint32_t epoch, std::uint8_t lane)
    : key_(key), epoch_(epoch), lane_(lane) {
  base::init_sodium();
}

AudioLaneOpen::~AudioLaneOpen() { sodium_memzero(key_.data(), key_.size()); }

// ---------------------------------------------------------------------------
// Seal and open

Result<Bytes, AudioError> audio_seal(AudioLaneSeal& lane, ByteView packet) {
  if (packet.size() < 16) return Err{packet_error("plaintext shorter than an audio header")};
  const std::uint32_t index = base::get_u32le(packet, 8);
  const std::uint64_t e = transport::extend_index_nearest(lane.highest_, index);
  lane.highest_ = lane.highest_ ? std::max(*lane.highest_, e) : e;

  Bytes out(kSealedAudioHeaderSize + packet.size() + kAudioTagSize);
  out[0] = kSealedAudioMagic;
  out[1] = lane.lane_;
  base::store_le(out.data() + 2, lane.epoch_);
  base::store_le(out.data() + 6, index);
  std::uint8_t* body = out.data() + kSealedAudioHeaderSize;
  const AudioNonce nonce = audio_nonce(e, lane.lane_);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, body + packet.size(), nullptr, packet.data(), packet.size(),
                                                     out.data(), kSealedAudioHeaderSize, nullptr, nonce.data(),
                                                     lane.key_.data());
  return out;
}

Result<Bytes, AudioError> audio_open(AudioLaneOpen& lane, ByteView d) {
  if (d.size() < kMinSealedAudioSize) return Err{packet_error("sealed audio datagram too short")};
  if (d[0] != kSealedAudioMagic || d[1] != lane.lane_) {
    return Err{packet_error("not a sealed audio datagram for this lane")};
  }
  const std::uint32_t epoch = base::get_u32le(d, 2);
  if (epoch != lane.epoch_) {
    return Err{packet_error(
        base::fill(base::fill("key epoch {}, expected {}", std::to_string(epoch)), std::to_string(lane.epoch_)))};
  }
  const std::uint32_t index = base::get_u32le(d, 6);
  const std::uint64_t e = transport::extend_index_nearest(lane.window_.highest(), index);

  const std::size_t body_size = d.size() - kSealedAudioHeaderSize - kAudioTagSize;
  const std::uint8_t* body = d.data() + kSealedAudioHeaderSize;
  Bytes plain(body_size);
  const AudioNonce nonce = audio_nonce(e, lane.lane_);
  // libsodium checks the tag in constant time before it writes anything.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, body, body_size, body + body_size,
                                                         d.data(), kSealedAudioHeaderSize, nonce.data(),
                                                         lane.key_.data()) != 0) {
    ++lane.auth_failures_;
    return Err{packet_error("audio authentication failed")};
  }
  if (base::get_u32le(plain, 8) != index) {
    ++lane.auth_failures_;
    return Err{packet_error("inner index differs from the authenticated one")};
  }
  if (lane.window_.is_replay(e)) {
    ++lane.replays_;
    return Err{packet_error(base::fill("replayed index {}", std::to_string(e)))};
  }
  lane.window_.accept(e);
  return plain;
}

}  // namespace tr::audio
