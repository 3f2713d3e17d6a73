/*
 * Turns fixed-length PCM frames into sealed Opus datagrams, with optional redundancy and parity
 * against loss. audio_encoder_new creates and configures the codec; audio_encode_frame then runs
 * once per frame, compresses it, attaches an earlier payload if configured, and seals the packet
 * on the audio lane. Its side products, a parity datagram and a tap frame, are left in the encoder
 * and have to be taken before a later frame replaces them. The encoder carries its history, packet
 * index and lane state from call to call without a lock, so calls must follow one another in frame
 * order.
 */
#include "tr/audio/encoder.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <string>

#include "opus_error.hpp"
#include "tr/base/text.hpp"

namespace tr::audio {

using base::Bytes;
using base::Err;
using base::Result;

void detail::OpusEncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

namespace {

constexpr int kApplicationVoip = OPUS_APPLICATION_VOIP;    // 2048
constexpr int kApplicationAudio = OPUS_APPLICATION_AUDIO;  // 2049
static_assert(kApplicationVoip == 2048 && kApplicationAudio == 2049);

// Opus rejects a loss percentage outside 0 to 100.
std::int32_t clamp_loss(std::int32_t pct) { return std::clamp(pct, 0, 100); }

// A configured distance of 0 is treated as 1, the previous frame.
std::uint32_t red_distance(std::uint32_t configured) {
  return std::clamp<std::uint32_t>(configured, 1, kMaxRedDistance);
}

}  // namespace

// Counts in steps of 2.5 ms: 20 ms gives 2 * 20 / 5 = 8. The result is held between 1 and 24, so 2
// ms still yields 1 and 60 ms or more yields 24.
std::uint8_t duration_byte(std::uint32_t frame_ms) {
  return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(std::uint64_t{2} * frame_ms / 5, 1, 24));
}

// The parity lane's key is derived from the audio lane's key, not straight from the session key,
// so the two lanes seal under separate keys. The PCM buffer holds 96 samples per millisecond: 48
// for each of two channels.
AudioEncoder::AudioEncoder(std::unique_ptr<OpusEncoder, detail::OpusEncoderDeleter> opus,
                           const AudioEncoderConfig& config, const AudioKey& session_key)
    : audio_lane_(derive_lane_key(session_key, LANE_AUDIO), kAudioLaneEpoch, LANE_AUDIO),
      parity_lane_(derive_lane_key(derive_lane_key(session_key, LANE_AUDIO), LANE_PARITY), kAudioLaneEpoch,
                   LANE_PARITY),
      opus_(std::move(opus)),
      config_(config),
      pcm_(static_cast<std::size_t>(config.frame_ms) * 96),
      out_(kMaxAudioPartSize, 0) {}

Result<AudioEncoder, AudioError> audio_encoder_new(const AudioEncoderConfig& config, const AudioKey& session_key) {
  // Checked before anything is allocated, since the constructor sizes the PCM buffer from this
  // value.
  if (config.frame_ms > kMaxFrameMs) {
    return Err{AudioError::codec(
        base::fill(base::fill("encoder: frame of {} ms is longer than {} ms", std::to_string(config.frame_ms)),
                   std::to_string(kMaxFrameMs)))};
  }
  int code = OPUS_OK;
  std::unique_ptr<OpusEncoder, detail::OpusEncoderDeleter> opus(
      opus_encoder_create(48000, 2, config.voice ? kApplicationVoip : kApplicationAudio, &code));
  if (!opus || code != OPUS_OK) return Err{opus_codec_error("encoder", "opus_encoder_create", code)};

  // The controls in order; the first failure names its step.
  struct Control {
    const char* step;
    const char* call;
    // One signature for all the steps lets captureless lambdas sit in a constant table; the last
    // argument is used by the lookahead query alone.
    int (*apply)(OpusEncoder*, const AudioEncoderConfig&, opus_int32*);
  };
  static constexpr Control kControls[] = {
      {"bitrate", "opus_encoder_ctl(OPUS_SET_BITRATE)",
       [](OpusEncoder* e, const AudioEncoderConfig& c, opus_int32*) {
         return opus_encoder_ctl(e, OPUS_SET_BITRATE(static_cast<opus_int32>(c.bitrate)));
       }},
      {"vbr", "opus_encoder_ctl(OPUS_SET_VBR)",
       [](OpusEncoder* e, const AudioEncoderConfig&, opus_int32*) { return opus_encoder_ctl(e, OPUS_SET_VBR(1)); }},
      {"cvbr", "opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)",
       [](OpusEncoder* e, const AudioEncoderConfig&, opus_int32*) {
         return opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1));
       }},
      {"complexity", "opus_encoder_ctl(OPUS_SET_COMPLEXITY)",
       [](OpusEncoder* e, const AudioEncoderConfig& c, opus_int32*) {
         return opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(c.complexity)));
       }},
      {"fec", "opus_encoder_ctl(OPUS_SET_INBAND_FEC)",
       [](OpusEncoder* e, const AudioEncoderConfig& c, opus_int32*) {
         // Opus adds in-band FEC only when the expected loss set in the next step is above zero.
         return opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(c.fec ? 1 : 0));
       }},
      {"loss", "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)",
       [](OpusEncoder* e, const AudioEncoderConfig& c, opus_int32*) {
         return opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(clamp_loss(c.expected_loss_pct)));
       }},
      {"dtx", "opus_encoder_ctl(OPUS_SET_DTX)",
       [](OpusEncoder* e, const AudioEncoderConfig& c, opus_int32*) {
         // Discontinuous transmission is for voice, where silence is common; other audio is coded
         // throughout.
         return opus_encoder_ctl(e, OPUS_SET_DTX(c.voice ? 1 : 0));
       }},
      {"lookahead", "opus_encoder_ctl(OPUS_GET_LOOKAHEAD)",
       [](OpusEncoder* e, const AudioEncoderConfig&, opus_int32* lookahead) {
         return opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(lookahead));
       }},
  };
  opus_int32 lookahead = 0;
  for (const Control& control : kControls) {
    const int r = control.apply(opus.get(), config, &lookahead);
    if (r < 0) return Err{opus_codec_error(control.step, control.call, r)};  // the encoder is destroyed here
  }

  AudioEncoderConfig stored = config;
  // Stored as Opus received it, so set_expected_loss compares against the value in force.
  stored.expected_loss_pct = clamp_loss(config.expected_loss_pct);
  AudioEncoder encoder(std::move(opus), stored, session_key);
  encoder.lookahead_ = lookahead;
  return encoder;
}

Result<void, AudioError> AudioEncoder::set_expected_loss(std::int32_t pct) {
  // Skips the codec call when nothing changes. The comparison uses the raw argument, so 150
  // against a stored 100 goes on and sets 100 again.
  if (pct == config_.expected_loss_pct) return base::ok_result;
  config_.expected_loss_pct = clamp_loss(pct);
  const int r = opus_encoder_ctl(opus_.get(), OPUS_SET_PACKET_LOSS_PERC(config_.expected_loss_pct));
  if (r < 0) return Err{opus_codec_error("loss", "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", r)};
  return base::ok_result;
}

std::optional<Bytes> AudioEncoder::take_parity_datagram() {
  std::optional<Bytes> d = std::move(parity_datagram_);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset the next
  // call would return an empty datagram.
  parity_datagram_.reset();
  return d;
}

std::optional<AudioTapFrame> AudioEncoder::take_tap_frame() {
  std::optional<AudioTapFrame> f = std::move(tap_frame_);
  // Needed for the same reason as in take_parity_datagram.
  tap_frame_.reset();
  return f;
}

Result<Bytes, AudioError> audio_encode_frame(AudioEncoder& enc, const AudioFrame& frame) {
  // Interleaved stereo at 48 kHz: a 20 ms frame must have 1920 samples. The exact match also keeps
  // the transform below within pcm_.
  const std::size_t wanted = static_cast<std::size_t>(enc.config_.frame_ms) * 96;
  if (frame.samples.size() != wanted) {
    return Err{AudioError::codec(
        base::fill(base::fill("frame has {} samples, encoder wants {}", std::to_string(frame.samples.size())),
                   std::to_string(wanted)))};
  }
  std::transform(frame.samples.begin(), frame.samples.end(), enc.pcm_.begin(), sample_to_i16);
  // Opus takes the length per channel, so 1920 samples are passed as 960. The size of out_ caps
  // the compressed payload.
  const int n = opus_encode(enc.opus_.get(), enc.pcm_.data(), static_cast<int>(wanted / 2), enc.out_.data(),
                            static_cast<opus_int32>(enc.out_.size()));
  if (n < 0) return Err{opus_codec_error("encode", "opus_encode", n)};

  AudioPacket packet;
  packet.payload.assign(enc.out_.begin(), enc.out_.begin() + n);
  packet.flags = enc.config_.fec ? FLAG_FEC : 0;
  // Opus returns two bytes or fewer when a frame need not be sent. Such a packet is still sealed
  // and returned, only flagged.
  if (n < 3) packet.flags |= FLAG_DTX;
  packet.duration = duration_byte(enc.config_.frame_ms);

  if (enc.config_.red) {
    const std::uint32_t d = red_distance(enc.config_.red_dist);
    auto& history = enc.red_history_;
    if (history.size() >= d) {
      // The current payload is not in the history yet, so the last entry is distance 1. With 5
      // entries and d = 2 this picks entry 3, the payload from two frames back.
      const Bytes& candidate = history[history.size() - d];
      // A copy that would push the packet over the size limit is left out together with its flag;
      // the frame itself still goes.
      if (kAudioHeaderSize + packet.payload.size() + candidate.size() <= kMaxAudioPacketSize) {
        packet.red = candidate;
        packet.flags |= static_cast<std::uint8_t>(FLAG_RED | red_distance_bits(d));
      }
    }
    // Trimmed after the candidate has been copied into the packet, because candidate refers into
    // this container.
    if (history.size() == kMaxRedDistance) history.pop_front();
    history.push_back(packet.payload);
  }

  packet.index = enc.index_;
  // Keeps the low 32 bits of the microsecond time, which wrap after about 71.6 minutes.
  packet.timestamp = static_cast<std::uint32_t>(frame.pts_us);
  packet.format = kAudioFormat;

  const std::uint32_t group = enc.config_.parity_every;
  if (group > 1) {
    // Position within the group. With groups of 4, indices 4 to 7 give 0 to 3; parity is built at
    // 7 and names 7 - 4 + 1 = 4 as its first packet. Group sizes 0 and 1 turn parity off.
    const std::uint32_t k = packet.index % group;
    if (k == 0) enc.parity_group_.clear();
    enc.parity_group_.push_back(packet.payload);
    if (k == group - 1 && enc.parity_group_.size() == group) {
      AudioPacket parity =
          build_parity_packet(packet.index - group + 1, packet.timestamp, packet.duration, enc.parity_group_);
      if (kAudioHeaderSize + parity.payload.size() <= kMaxAudioPacketSize) enc.pending_parity_ = std::move(parity);
    }
  }
  // Advanced before packing and sealing, so a frame that fails below still uses up its index.
  ++enc.index_;

  if (enc.tap_on_) {
    // The duration byte counts 2.5 ms steps of 120 samples per channel: 8 * 120 = 960 for 20 ms.
    enc.tap_frame_ = AudioTapFrame{packet.payload, packet.timestamp, packet.index,
                                   std::max<std::uint32_t>(1, std::uint32_t{packet.duration} * 120)};
  } else {
    // Stops take_tap_frame from handing out a frame from before the tap was switched off.
    enc.tap_frame_.reset();
  }

  auto encoded = audio_packet_encode(packet);
  if (!encoded) return Err{std::move(encoded).error()};
  auto sealed = audio_seal(enc.audio_lane_, *encoded);
  if (!sealed) return Err{std::move(sealed).error()};
  enc.bytes_sent_ += sealed->size();

  // A parity packet that fails to encode or seal is dropped silently: the audio datagram is
  // already sealed, and an error here would lose it too.
  if (enc.pending_parity_) {
    AudioPacket parity = std::move(*enc.pending_parity_);
    enc.pending_parity_.reset();
    auto parity_bytes = audio_packet_encode(parity);
    if (parity_bytes) {
      auto parity_sealed = audio_seal(enc.parity_lane_, *parity_bytes);
      if (parity_sealed) {
        enc.bytes_sent_ += parity_sealed->size();
        enc.parity_datagram_ = std::move(*parity_sealed);
      }
    }
  }
  return std::move(*sealed);
}

}  // namespace tr::audio
