#include "tr/ipc/video_channel.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/proto/packet.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::ipc {
namespace {

// A remote host reads a longer ask as its most: the page would get frames
// sooner than it asked for.
static_assert(kVideoPaceMostUs <= proto::kMostFrameIntervalUs);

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

void PagePace::observe(std::uint64_t now_us, const ChannelBacklog& backlog, std::uint64_t sent) {
  const std::uint64_t taken = sent - std::min<std::uint64_t>(sent, backlog.messages);
  // Until the page says what it took, the channel counts what its socket
  // took: nothing to learn the page's pace from.
  const bool speaks = backlog.last_wait_us > 0;
  const std::uint64_t took = speaks ? taken - std::min(taken, taken_) : 0;
  taken_ = speaks ? std::max(taken_, taken) : taken;
  if (previous_us_ && now_us > *previous_us_) {
    const std::uint64_t gap = now_us - *previous_us_;
    closest_gap_us_ = closest_gap_us_ == 0 ? gap : std::min(closest_gap_us_, gap);
    arrival_gap_us_ = arrival_gap_us_ == 0 ? gap : (arrival_gap_us_ * 7 + gap) / 8;
    if (previous_messages_ > 0) {
      // Frames go only when one comes, so the page had one on its way all
      // through a gap it ends with one still on its way; one it ends with
      // none waiting, it was idle once it took the last, which had waited
      // no longer than the page says.
      const bool idle_since = backlog.messages == 0 && speaks;
      const std::uint64_t busy = idle_since ? std::min(gap, backlog.last_wait_us) : gap;
      busy_since_take_us_ += busy;
      // From the first frame the page took: before it, the time is its
      // pipeline's depth, not what a frame costs it.
      if (taking_) window_busy_us_ += busy;
    }
  }
  previous_us_ = now_us;
  previous_messages_ = backlog.messages;
  if (took > 0) {
    if (taking_) {
      // Busy time over frames taken, both fading by a quarter a take, so
      // that a burst of takes after a stall weighs as many frames as it is.
      recent_busy_us_ = recent_busy_us_ - recent_busy_us_ / 4 + busy_since_take_us_;
      recent_taken_ = recent_taken_ - recent_taken_ / 4 + took * 1024;
      per_frame_us_ = recent_busy_us_ * 1024 / std::max<std::uint64_t>(1, recent_taken_);
    } else {
      taking_ = true;
      window_from_us_ = now_us;
      frames_in_window_ = 0;
    }
    busy_since_take_us_ = 0;
    taken_in_window_ += took;
  }
  frames_in_window_ += 1;
  const std::uint64_t window_us = now_us - window_from_us_;
  if (taking_ && window_us >= kVideoPaceWindowUs &&
      (frames_in_window_ >= kVideoPaceWindowFrames || window_us >= 8 * kVideoPaceWindowUs)) {
    end_window();
    window_from_us_ = now_us;
  }
}

void PagePace::end_window() {
  // The page's time per frame while it had frames (a window without a take:
  // at least the window). That is what it takes in all, its other work
  // included: one frame alone may go through quicker than the page takes
  // the next.
  const std::uint64_t takes = window_busy_us_ / std::max<std::uint64_t>(1, taken_in_window_);
  // Only what the page took says what a frame costs it: a page that stops
  // taking keeps the bound it had.
  if (taken_in_window_ > 0) cost_us_ = takes;
  // Slower than the stream: the page took fewer frames than came.
  if (takes > arrival_gap_us_ + arrival_gap_us_ / 10) {
    interval_us_ = std::max(interval_us_, takes + takes / 10);
  } else if (interval_us_ > 0) {
    // Down a tenth, and at once to what a frame now costs (at most halving)
    // when the page has sped up.
    interval_us_ = std::min(interval_us_ - interval_us_ * kVideoPaceDownPercent / 100,
                            std::max(takes + takes / 10, interval_us_ / 2));
    // Frames came twice as far apart as that by themselves: the ask binds nothing.
    if (interval_us_ < closest_gap_us_ / 2) interval_us_ = 0;
  }
  // However slow the page, it is asked at most this much: one that speeds up
  // again hears of the change from the next frame.
  interval_us_ = std::min(interval_us_, kVideoPaceMostUs);
  window_busy_us_ = 0;
  taken_in_window_ = 0;
  closest_gap_us_ = 0;
  frames_in_window_ = 0;
}

void PagePace::sent() { previous_messages_ += 1; }

bool PagePace::room(const ChannelBacklog& backlog) const {
  if (backlog.messages == 0) return true;
  // The newest frame on its way waits behind the others, each of which
  // takes the page its time per frame (a page that slows down says so at
  // its next take). Before that is known (a pipeline holds several), the
  // oldest's age alone counts.
  if (per_frame_us_ == 0) return backlog.oldest_wait_us < kVideoFirstAheadUs;
  const std::uint64_t age = std::max(backlog.oldest_wait_us, backlog.messages * per_frame_us_);
  return age < std::max(kVideoAheadUs, kVideoCostsAhead * cost_us_);
}

ChannelVideoSink::ChannelVideoSink(std::string session_id, std::shared_ptr<ByteChannel> channel)
    : session_id_(std::move(session_id)), channel_(std::move(channel)) {}

bool ChannelVideoSink::pass(const media::ReceivedFrame& frame) {
  if (!channel_ || channel_->is_closed()) return false;
  const ChannelBacklog backlog = channel_->backlog();
  const std::uint64_t now = frame.arrival_time_us;
  pace_.observe(now, backlog, sent_);
  const bool room = pace_.room(backlog);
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
    sent_ += 1;
    pace_.sent();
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
