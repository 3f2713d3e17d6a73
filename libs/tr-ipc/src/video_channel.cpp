#include "tr/ipc/video_channel.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::ipc {
namespace {

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

std::array<std::uint8_t, kVideoFrameHeaderSize> encode_video_frame_header(const VideoFrameHeader& h) {
  std::array<std::uint8_t, kVideoFrameHeaderSize> out{};
  base::store_le<std::uint32_t>(out.data() + 0, h.magic);
  base::store_le<std::uint32_t>(out.data() + 4, h.keyframe);
  base::store_le<std::uint32_t>(out.data() + 8, h.frame_number);
  base::store_le<std::uint32_t>(out.data() + 12, h.display_tag);
  base::store_le<std::uint64_t>(out.data() + 16, h.frame_time_us);
  base::store_le<std::uint64_t>(out.data() + 24, h.send_time_us);
  return out;
}

base::Result<VideoFrameMessage, std::string> decode_video_frame_message(std::span<const std::uint8_t> message) {
  if (message.size() < kVideoFrameHeaderSize)
    return base::Err{"A video message is " + std::to_string(message.size()) + " bytes; its header alone is 32."};
  VideoFrameMessage m;
  m.header.magic = base::get_u32le(message, 0);
  if (m.header.magic != kVideoFrameMagic)
    return base::Err{"A video message starts with " + hex32(m.header.magic) + " instead of the magic " +
                     hex32(kVideoFrameMagic) + "."};
  m.header.keyframe = base::get_u32le(message, 4);
  if (m.header.keyframe > 1)
    return base::Err{"A video message's keyframe field is " + std::to_string(m.header.keyframe) +
                     "; only 0 and 1 are used."};
  m.header.frame_number = base::get_u32le(message, 8);
  m.header.display_tag = base::get_u32le(message, 12);
  m.header.frame_time_us = base::get_u64le(message, 16);
  m.header.send_time_us = base::get_u64le(message, 24);
  m.payload = message.subspan(kVideoFrameHeaderSize);
  return m;
}

base::Bytes video_frame_message(const media::ReceivedFrame& frame, std::uint64_t send_time_us) {
  base::Bytes out(kVideoFrameHeaderSize + frame.bytes.size());
  VideoFrameHeader h;
  h.keyframe = frame.keyframe ? 1 : 0;
  h.frame_number = frame.frame_number;
  h.display_tag = frame.display_tag;
  h.frame_time_us = frame.frame_time_us;
  h.send_time_us = send_time_us;
  const auto header = encode_video_frame_header(h);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(frame.bytes.begin(), frame.bytes.end(), out.begin() + kVideoFrameHeaderSize);
  return out;
}

ChannelVideoSink::ChannelVideoSink(std::string session_id, std::shared_ptr<ByteChannel> channel)
    : session_id_(std::move(session_id)), channel_(std::move(channel)) {}

bool ChannelVideoSink::pass(const media::ReceivedFrame& frame) {
  if (!channel_ || channel_->is_closed()) return false;
  const ChannelBacklog backlog = channel_->backlog();
  const bool room =
      backlog.messages == 0 || (backlog.messages < kVideoFramesAhead && backlog.last_wait_us < kVideoQuickTakeUs);
  const std::uint64_t now = frame.arrival_time_us;
  if (awaiting_keyframe_ && !frame.keyframe) {
    dropped_ += 1;
    const bool held_back = now - wait_started_us_ < backoff_us_;
    if (room && !held_back && (!asked_at_us_ || now - *asked_at_us_ >= kVideoKeyframeReaskUs)) {
      ask_ = true;
      asked_at_us_ = now;
    }
    return false;
  }
  // The send time is read last, as the header is finished.
  if (room && channel_->send(video_frame_message(frame, base::uptime_us()))) {
    if (frame.keyframe && awaiting_keyframe_) {
      awaiting_keyframe_ = false;
      last_wait_end_us_ = now;
    }
    return true;
  }
  dropped_ += 1;
  if (!awaiting_keyframe_) {
    // A new wait asks as soon as there is room and its back-off has passed,
    // whenever the last ask was.
    awaiting_keyframe_ = true;
    asked_at_us_.reset();
    wait_started_us_ = now;
    const bool calm = !last_wait_end_us_ || now - *last_wait_end_us_ >= kVideoCalmUs;
    backoff_us_ = calm ? 0 : std::min(kVideoBackoffMaxUs, backoff_us_ == 0 ? kVideoBackoffMinUs : backoff_us_ * 2);
  }
  return false;
}

bool ChannelVideoSink::wants_keyframe() { return std::exchange(ask_, false); }

void ChannelVideoSink::take(const media::ReceivedFrame& frame) {
  (void)pass(frame);
  if (auto hook = session::session_hook()) {
    session::RecordedVideoFrame recorded;
    recorded.bytes = frame.bytes;
    recorded.capture_us = frame.frame_time_us;
    recorded.handoff_us = frame.arrival_time_us;
    recorded.frame_index = frame.frame_number;
    recorded.keyframe = frame.keyframe;
    hook->record_video(session_id_, recorded);
  }
}

}  // namespace tr::ipc
