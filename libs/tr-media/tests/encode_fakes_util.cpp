/*
 * Makes pictures and encoded frames out of sequence numbers and logs the calls that a
 * capture-and-encode thread makes on its source and encoder. Each fake writes to a log it shares
 * with the test, under that log's mutex, and then answers from the test's callback or, without
 * one, with a default that succeeds. The callbacks run after the mutex is released, so they may
 * read the log themselves. Sequence numbers carry through from picture to encoded frame, which
 * lets a test match the two.
 */
#include "encode_fakes_util.hpp"

#include "tr/video/picture_report.hpp"

#include <utility>

namespace tr::media::test {

capture::CapturedFrame test_picture(std::uint64_t seq, std::int64_t pts_us, std::uint64_t captured_us) {
  capture::CapturedFrame f;
  f.seq = seq;
  f.pts_us = pts_us;
  f.captured_us = captured_us;
  f.width = 1920;
  f.height = 1080;
  return f;
}

ScriptedSource::ScriptedSource(Script script, std::shared_ptr<Log> log,
                               std::optional<capture::CaptureError> start_error)
    : script_(std::move(script)), log_(std::move(log)), start_error_(std::move(start_error)) {}

// A start that is set to fail is counted too, so the log shows attempts rather than successes.
base::Result<void, capture::CaptureError> ScriptedSource::start() {
  std::lock_guard lock(log_->mutex);
  ++log_->starts;
  if (start_error_) return base::Err{*start_error_};
  return base::ok_result;
}

// The timeout is ignored: without a script, a picture comes back at once. Call 5 gives sequence 5
// with both times at 1005.
NextResult ScriptedSource::next_frame(std::chrono::microseconds) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(log_->mutex);
    n = log_->next_calls++;
  }
  if (script_) return script_(n);
  return std::optional<capture::CapturedFrame>(test_picture(n, static_cast<std::int64_t>(1000 + n), 1000 + n));
}

void ScriptedSource::stop() {
  std::lock_guard lock(log_->mutex);
  ++log_->stops;
}

// The pattern depends on the sequence number, so neighbouring frames differ in every byte:
// sequence 3 starts 3, 10, 17. Values wrap at 256.
video::EncodedFrame test_encoded_frame(std::uint64_t seq, std::size_t size, bool keyframe) {
  video::EncodedFrame e;
  e.seq = seq;
  e.keyframe = keyframe;
  e.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) e.data[i] = static_cast<std::uint8_t>(i * 7 + seq);
  e.done_us = 5000 + seq;
  return e;
}

// The report is added to a copy, so the caller's frame keeps the bytes the encoder gave.
base::Bytes as_sent(const video::EncodedFrame& frame, const video::EncoderConfig& coded) {
  base::Bytes bytes = frame.data;
  video::PictureReport report;
  video::report_picture_size(report, coded);
  video::add_picture_report(bytes, frame.codec, report);
  return bytes;
}

RecordingEncoder::RecordingEncoder(std::uint32_t bitrate, bool ltr, std::shared_ptr<EncoderLog> log, Answer answer,
                                   std::function<bool(std::uint32_t)> set_bitrate_ok)
    : bitrate_(bitrate),
      ltr_(ltr),
      log_(std::move(log)),
      answer_(std::move(answer)),
      set_bitrate_ok_(std::move(set_bitrate_ok)) {
  info_.name = "recording";
  std::lock_guard lock(log_->mutex);
  log_->created.push_back(bitrate);
}

// The call is logged before the answer is made, so calls that fail or yield no frame appear as
// well.
base::Result<std::optional<video::EncodedFrame>, video::EncoderError> RecordingEncoder::encode_with(
    const capture::CapturedFrame& frame, const video::EncodeOptions& options) {
  {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(EncodeCall{frame.seq,
                                     options.force_keyframe,
                                     options.force_ltr_refresh,
                                     {options.ack_tokens.begin(), options.ack_tokens.end()},
                                     bitrate_});
  }
  if (answer_) return answer_(frame, options);
  return std::optional<video::EncodedFrame>(test_encoded_frame(frame.seq, 2500, options.force_keyframe));
}

// Logs each request, including refused ones. A refusal leaves the running rate alone: if 8 Mbit/s
// is refused at 4 Mbit/s, the log lists 8 but the next encode call still shows 4.
base::Result<void, video::EncoderError> RecordingEncoder::set_bitrate(std::uint32_t bits_per_second) {
  {
    std::lock_guard lock(log_->mutex);
    log_->set_bitrate.push_back(bits_per_second);
  }
  if (set_bitrate_ok_ && !set_bitrate_ok_(bits_per_second))
    return base::Err{video::EncoderError::platform_call("VTSessionSetProperty", -12902)};
  bitrate_ = bits_per_second;
  return base::ok_result;
}

}  // namespace tr::media::test
