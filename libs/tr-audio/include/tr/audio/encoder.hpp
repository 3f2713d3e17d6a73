#pragma once
// AudioEncoder: the sending side of one audio stream. Each 20 ms AudioFrame
// becomes one Opus frame in an AudioPacket, with a redundant copy (RED) of
// the frame `red_dist` back when asked, sealed on lane 1. With parity on,
// every aligned group of `parity_every` frames (first index a multiple of the
// group size) also yields a parity packet sealed on lane 3, which the caller
// sends right after that frame's datagram.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tr/audio/error.hpp"
#include "tr/audio/frame.hpp"
#include "tr/audio/packet.hpp"
#include "tr/audio/seal.hpp"
#include "tr/base/result.hpp"

struct OpusEncoder;

namespace tr::audio {

inline constexpr std::uint32_t kMaxRedDistance = 4;

struct AudioEncoderConfig {
  std::uint32_t frame_ms = 20;
  std::uint32_t bitrate = 96000;
  std::uint32_t red_dist = 1;  // 0 counts as 1, more than 4 as 4
  std::int32_t expected_loss_pct = 5;
  std::uint32_t complexity = 8;
  std::uint32_t parity_every = 0;  // 0 or 1: no parity
  bool voice = false;              // VOIP application and DTX
  bool fec = true;                 // Opus in-band FEC
  bool red = true;
};

namespace detail {
struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const;
};
}  // namespace detail

class AudioEncoder {
 public:
  AudioEncoder(AudioEncoder&&) noexcept = default;
  AudioEncoder& operator=(AudioEncoder&&) noexcept = default;

  // The sealed lane-3 datagram the last frame completed, if any; taking it
  // clears it.
  std::optional<base::Bytes> take_parity_datagram();
  void set_tap(bool on) { tap_on_ = on; }
  std::optional<AudioTapFrame> take_tap_frame();
  // Applies from the next frame.
  void set_red_distance(std::uint32_t d) { config_.red_dist = d; }
  // Passes a changed percentage (clamped to 0..100) to libopus; an unchanged
  // one costs nothing.
  base::Result<void, AudioError> set_expected_loss(std::int32_t pct);

  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint32_t next_index() const { return index_; }
  std::int32_t lookahead() const { return lookahead_; }
  const AudioEncoderConfig& config() const { return config_; }

 private:
  friend base::Result<AudioEncoder, AudioError> audio_encoder_new(const AudioEncoderConfig&, const AudioKey&);
  friend base::Result<base::Bytes, AudioError> audio_encode_frame(AudioEncoder&, const AudioFrame&);
  AudioEncoder(std::unique_ptr<OpusEncoder, detail::OpusEncoderDeleter> opus, const AudioEncoderConfig& config,
               const AudioKey& session_key);

  AudioLaneSeal audio_lane_;
  AudioLaneSeal parity_lane_;
  std::unique_ptr<OpusEncoder, detail::OpusEncoderDeleter> opus_;
  AudioEncoderConfig config_;
  std::uint32_t index_ = 0;
  std::deque<base::Bytes> red_history_;
  std::vector<base::Bytes> parity_group_;
  std::optional<AudioPacket> pending_parity_;
  std::vector<std::int16_t> pcm_;
  std::vector<std::uint8_t> out_;
  bool tap_on_ = false;
  std::optional<AudioTapFrame> tap_frame_;
  std::optional<base::Bytes> parity_datagram_;
  std::uint64_t bytes_sent_ = 0;
  std::int32_t lookahead_ = 0;
};

// Makes the Opus encoder and its controls (failing with the step's name) and
// the two lanes: lane 1 keyed with derive_lane_key(session_key, 1), lane 3
// with derive_lane_key(lane-1 key, 3), both epoch 1.
base::Result<AudioEncoder, AudioError> audio_encoder_new(const AudioEncoderConfig& config, const AudioKey& session_key);

// Encodes, packs and seals one frame of frame_ms * 96 interleaved samples;
// returns the lane-1 datagram. A wrong sample count or an Opus failure
// changes nothing.
base::Result<base::Bytes, AudioError> audio_encode_frame(AudioEncoder& encoder, const AudioFrame& frame);

// The duration byte of a frame length: 2 * frame_ms / 5, clamped to 1..24.
std::uint8_t duration_byte(std::uint32_t frame_ms);

}  // namespace tr::audio
