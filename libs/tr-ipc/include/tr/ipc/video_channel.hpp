#pragma once
// The video channel of a viewer window: every frame a session delivers goes
// to the window as one binary message, a 32-byte little-endian header
// followed by the encoded frame exactly as delivered. The channel keeps
// message boundaries, so there is no length field.
//
// Both times in the header are on this computer's uptime clock, the clock
// `engine_clock_us` reads, so the page can compare them with its own reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/media/viewer_frame.hpp"

namespace tr::ipc {

// The bytes "UART" in message order.
inline constexpr std::uint32_t kVideoFrameMagic = 0x54524155;
inline constexpr std::size_t kVideoFrameHeaderSize = 32;

struct VideoFrameHeader {
  std::uint32_t magic = kVideoFrameMagic;
  std::uint32_t keyframe = 0;  // 1 for a keyframe, else 0
  std::uint32_t frame_number = 0;
  std::uint32_t display_tag = 0;
  std::uint64_t frame_time_us = 0;
  std::uint64_t send_time_us = 0;  // read while the header is built
  bool operator==(const VideoFrameHeader&) const = default;
};

std::array<std::uint8_t, kVideoFrameHeaderSize> encode_video_frame_header(const VideoFrameHeader& header);

// A message as a reader sees it: the header and the frame bytes behind it.
struct VideoFrameMessage {
  VideoFrameHeader header;
  base::ByteView payload;
};

// Reads one channel message. Errors: "A video message is N bytes; its header
// alone is 32.", "A video message starts with 0x… instead of the magic
// 0x54524155.", "A video message's keyframe field is N; only 0 and 1 are used."
base::Result<VideoFrameMessage, std::string> decode_video_frame_message(std::span<const std::uint8_t> message);

// One message for `frame`: the header (send time as given) and a copy of the
// frame's bytes; one allocation.
base::Bytes video_frame_message(const media::ReceivedFrame& frame, std::uint64_t send_time_us);

// What is on its way to the window is bounded by age, not by a count: a
// page whose decoding and painting take longer than one frame's interval
// holds several frames at once and still takes every one. A frame goes while
// nothing waits for the page, or while the newest frame on its way will have
// waited less than kVideoAheadUs, or kVideoCostsAhead times what one frame
// costs the page, whichever is longer, by the time the page takes it (the
// oldest's age, or each frame ahead at the page's time per frame). Before
// the page has taken a frame its pace is not known, and the oldest may wait
// kVideoFirstAheadUs: a slow page's first frames are a backlog it drains.
inline constexpr std::uint64_t kVideoAheadUs = 500'000;
inline constexpr std::uint64_t kVideoFirstAheadUs = 250'000;
inline constexpr std::uint64_t kVideoCostsAhead = 2;
// A keyframe asked for that has not come through is asked for again after
// this long (on the frames' own clock).
inline constexpr std::uint64_t kVideoKeyframeReaskUs = 500'000;
// A page that cannot keep up falls behind again right after each keyframe,
// and every extra keyframe costs it more bytes and more decoding: a wait that
// starts within kVideoCalmUs of the previous one's end asks only once it has
// lasted its back-off, which doubles from kVideoBackoffMinUs up to
// kVideoBackoffMaxUs (the picture still moves about once a second; the
// host's own periodic keyframes may end a wait first).
inline constexpr std::uint64_t kVideoBackoffMinUs = 250'000;
inline constexpr std::uint64_t kVideoBackoffMaxUs = 1'000'000;
inline constexpr std::uint64_t kVideoCalmUs = 5'000'000;

// How fast the page takes frames, and the interval between frames it asks
// of the host. Every kVideoPaceWindowUs (and kVideoPaceWindowFrames frames,
// or eight windows' time) the page's time per frame is its busy time over the
// frames it took, no more than the quickest it took one. A page slower than
// the stream (a tenth more than the time between frames) asks for frames
// that far apart, with a tenth to spare; while it keeps up, the ask comes
// down by kVideoPaceDownPercent, or at once to its time per frame (at most
// halving) when it sped up, and goes once frames come twice as far apart by
// themselves. A page that keeps up asks nothing: it gets every frame. The
// ask is never more than kVideoPaceMostUs, so that a page at full speed again
// is current within about a second; one slower than that gets the frames it
// can take in time, and the rest up to a keyframe are dropped.
inline constexpr std::uint64_t kVideoPaceMostUs = 1'000'000;
inline constexpr std::uint64_t kVideoPaceWindowUs = 500'000;
inline constexpr std::uint64_t kVideoPaceWindowFrames = 5;
inline constexpr std::uint64_t kVideoPaceDownPercent = 10;

class PagePace {
 public:
  // The channel as a frame finds it (`now_us` on the frames' clock), with the
  // number of frames sent on it so far.
  void observe(std::uint64_t now_us, const ChannelBacklog& backlog, std::uint64_t sent);
  // A frame went on its way after `observe`.
  void sent();
  // Whether a frame may follow what is on its way.
  bool room(const ChannelBacklog& backlog) const;
  // The least time between frames the page can take; 0: no limit.
  std::uint64_t frame_interval_us() const { return interval_us_; }

 private:
  void end_window();

  std::optional<std::uint64_t> previous_us_;
  std::size_t previous_messages_ = 0;
  std::uint64_t taken_ = 0;           // frames the page took, all told
  std::uint64_t arrival_gap_us_ = 0;  // smoothed time between frames
  std::uint64_t closest_gap_us_ = 0;  // of the window's frames (0: none yet)
  bool taking_ = false;               // the page took its first frame
  std::uint64_t busy_since_take_us_ = 0;
  std::uint64_t recent_busy_us_ = 0;
  std::uint64_t recent_taken_ = 0;  // in 1/1024 frames
  std::uint64_t per_frame_us_ = 0;  // time per frame taken while busy, lately (0: not known)
  std::uint64_t window_from_us_ = 0;
  std::uint64_t window_busy_us_ = 0;
  std::uint64_t taken_in_window_ = 0;
  std::uint64_t quickest_us_ = 0;  // of the window's takes (0: none)
  std::uint64_t frames_in_window_ = 0;
  std::uint64_t cost_us_ = 0;
  std::uint64_t interval_us_ = 0;
};

// The sink `attach_video` installs: sends each frame to the window's channel
// and then hands it to the recording, whatever the send's outcome (the window
// may be gone; the recording must not miss the frame).
//
// A frame that finds no room (PagePace) or whose send fails is dropped, and
// with it every following frame up to the next keyframe (they cannot be
// decoded without it). The keyframe is asked for (wants_keyframe) once the
// channel has room again, so that it is not dropped in turn, and after the
// back-off when waits follow each other; asked again when it does not come
// through. A page slower than the stream asks the host for fewer frames
// (frame_interval_us) so that it gets every one it can take.
class ChannelVideoSink final : public media::VideoSink {
 public:
  ChannelVideoSink(std::string session_id, std::shared_ptr<ByteChannel> channel);
  void take(const media::ReceivedFrame& frame) override;
  bool wants_keyframe() override;
  std::uint64_t frame_interval_us() override { return pace_.frame_interval_us(); }

  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<ByteChannel>& channel() const { return channel_; }
  // Frames not passed to the window.
  std::uint64_t dropped() const { return dropped_; }

 private:
  // Whether `frame` reached the channel.
  bool pass(const media::ReceivedFrame& frame);

  const std::string session_id_;
  const std::shared_ptr<ByteChannel> channel_;
  // Called under the session's sink slot lock only, so no lock of its own.
  bool awaiting_keyframe_ = false;
  bool ask_ = false;
  std::optional<std::uint64_t> asked_at_us_;
  std::uint64_t wait_started_us_ = 0;
  std::uint64_t backoff_us_ = 0;
  std::optional<std::uint64_t> last_wait_end_us_;
  std::uint64_t dropped_ = 0;
  std::uint64_t sent_ = 0;
  PagePace pace_;
};

}  // namespace tr::ipc
