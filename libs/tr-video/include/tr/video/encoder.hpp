#pragma once
// Video encoding of captured frames: real-time, one frame in, one frame out,
// Annex B output with the parameter sets in front of every keyframe. The bit
// rate is a ceiling, not a fill: pictures are encoded at a constant quality
// and only held to the rate when they would need more (a still screen costs
// a small share of it); H.264 leaves a picture out (returns nothing) rather
// than overrun the rate when one before it came out far larger than
// foreseen. Forced keyframes are IDRs. Where a picture's source tells what
// changed since its previous picture (CapturedFrame::damage) and that
// picture was the one encoded last, H.264 passes over the rest cheaply.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/capture/capture_source.hpp"

namespace tr::video {

enum class VideoCodec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

// "H264", "Hevc", "Av1".
const char* codec_name(VideoCodec codec);

struct EncodeOptions {
  std::span<const std::uint64_t> ack_tokens;
  bool force_keyframe = false;
  bool force_ltr_refresh = false;
};

struct EncodedFrame {
  std::optional<std::int64_t> ltr_token;
  std::vector<std::uint8_t> data;
  std::uint64_t seq = 0;
  std::int64_t pts_us = 0;
  // Uptime-clock microseconds.
  std::uint64_t submit_us = 0;
  std::uint64_t done_us = 0;
  bool keyframe = false;
  VideoCodec codec = VideoCodec::H264;
};

struct EncoderConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 0;
  std::uint32_t keyframe_interval = 120;
  VideoCodec codec = VideoCodec::H264;
};

struct EncoderInfo {
  std::string name;
  std::vector<std::string> warnings;
  // Set when the encoder runs in low-latency mode (always, here).
  bool low_latency = true;
  std::optional<bool> hardware_accelerated;
  EncoderConfig config;
};

class EncoderError {
 public:
  enum class Kind { CodecUnavailable, PlatformCall, NoOutput, Malformed };

  static EncoderError codec_unavailable(std::string what) { return {Kind::CodecUnavailable, std::move(what), 0}; }
  static EncoderError platform_call(std::string call, std::int32_t status) {
    return {Kind::PlatformCall, std::move(call), status};
  }
  static EncoderError no_output(std::uint32_t ms) { return {Kind::NoOutput, {}, static_cast<std::int32_t>(ms)}; }
  static EncoderError malformed(std::string what) { return {Kind::Malformed, std::move(what), 0}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int32_t status() const { return number_; }
  std::string message() const;

  bool operator==(const EncoderError&) const = default;

 private:
  EncoderError(Kind kind, std::string text, std::int32_t number)
      : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  std::int32_t number_;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // encode_with and options {no tokens, force_keyframe, no refresh}.
  tr::base::Result<std::optional<EncodedFrame>, EncoderError> encode(const tr::capture::CapturedFrame& frame,
                                                                     bool force_keyframe);
  // Nothing when the encoder dropped the frame.
  virtual tr::base::Result<std::optional<EncodedFrame>, EncoderError> encode_with(
      const tr::capture::CapturedFrame& frame, const EncodeOptions& options) = 0;
  virtual bool ltr_enabled() const = 0;
  virtual const EncoderInfo& info() const = 0;
  virtual tr::base::Result<void, EncoderError> set_bitrate(std::uint32_t bits_per_second) = 0;
};

// The session encoder: H.264, 1920x1080, 60 frames per second, a keyframe
// at least every 120 frames. Fails with the display text of the error.
tr::base::Result<std::unique_ptr<VideoEncoder>, std::string> create_video_encoder(std::uint32_t bitrate, bool want_ltr);

// The same with any size, rate and codec (H.264 or HEVC).
tr::base::Result<std::unique_ptr<VideoEncoder>, EncoderError> create_video_encoder_with(const EncoderConfig& config,
                                                                                        bool want_ltr);

}  // namespace tr::video
