#pragma once
// A scripted picture source and a recording encoder for the tests of the
// capture-and-encode threads: no screen, no codec, every step under the
// test's control.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/video/encoder.hpp"

namespace tr::media::test {

using NextResult = base::Result<std::optional<capture::CapturedFrame>, capture::CaptureError>;

// A picture with sequence `seq`, presentation time `pts_us` and capture time `captured_us`.
capture::CapturedFrame test_picture(std::uint64_t seq, std::int64_t pts_us, std::uint64_t captured_us);

class ScriptedSource final : public capture::CaptureSource {
 public:
  // Called for the n-th next_frame (from 0); the default gives picture n.
  using Script = std::function<NextResult(std::uint64_t n)>;

  struct Log {
    std::mutex mutex;
    int starts = 0;
    int stops = 0;
    std::uint64_t next_calls = 0;
  };

  ScriptedSource(Script script, std::shared_ptr<Log> log, std::optional<capture::CaptureError> start_error = {});

  base::Result<void, capture::CaptureError> start() override;
  NextResult next_frame(std::chrono::microseconds timeout) override;
  void stop() override;
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override { return size; }
  const char* name() const override { return "scripted"; }
  std::uint64_t dropped_frames() const override { return 0; }

  std::pair<std::uint32_t, std::uint32_t> size{1920, 1080};

 private:
  Script script_;
  std::shared_ptr<Log> log_;
  std::optional<capture::CaptureError> start_error_;
};

struct EncodeCall {
  std::uint64_t seq = 0;
  bool force_keyframe = false;
  bool force_ltr_refresh = false;
  std::vector<std::uint64_t> ack_tokens;
  std::uint32_t bitrate = 0;  // the rate the encoder ran at
};

// Shared by every encoder one factory makes.
struct EncoderLog {
  std::mutex mutex;
  std::vector<std::uint32_t> created;      // bit rate of each encoder made
  std::vector<std::uint32_t> set_bitrate;  // every set_bitrate call
  std::vector<EncodeCall> calls;

  std::vector<EncodeCall> copy_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingEncoder final : public video::VideoEncoder {
 public:
  // Answers each encode_with; the default gives `frame_size` bytes, a
  // keyframe when one was forced.
  using Answer = std::function<base::Result<std::optional<video::EncodedFrame>, video::EncoderError>(
      const capture::CapturedFrame&, const video::EncodeOptions&)>;

  RecordingEncoder(std::uint32_t bitrate, bool ltr, std::shared_ptr<EncoderLog> log, Answer answer,
                   std::function<bool(std::uint32_t)> set_bitrate_ok);

  base::Result<std::optional<video::EncodedFrame>, video::EncoderError> encode_with(
      const capture::CapturedFrame& frame, const video::EncodeOptions& options) override;
  bool ltr_enabled() const override { return ltr_; }
  const video::EncoderInfo& info() const override { return info_; }
  base::Result<void, video::EncoderError> set_bitrate(std::uint32_t bits_per_second) override;

 private:
  std::uint32_t bitrate_;
  bool ltr_;
  std::shared_ptr<EncoderLog> log_;
  Answer answer_;
  std::function<bool(std::uint32_t)> set_bitrate_ok_;
  video::EncoderInfo info_;
};

// An encoded frame of `size` bytes (a counting pattern).
video::EncodedFrame test_encoded_frame(std::uint64_t seq, std::size_t size, bool keyframe);
// Its bytes as the host sends them: behind the picture report of a picture
// without pixels (nothing to compare, so nothing changed) from a source that
// names no refresh rate, coded at the size of `coded` (the fake encoders'
// own, unless given).
base::Bytes as_sent(const video::EncodedFrame& frame, const video::EncoderConfig& coded = {});

}  // namespace tr::media::test
