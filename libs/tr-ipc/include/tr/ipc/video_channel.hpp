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

// A frame goes to the window only while fewer than this many of the
// channel's earlier frames wait for the page to take them, and only when none
// waits once the page is slow to take them (the last it took had waited
// kVideoQuickTakeUs or more): a page that cannot take the stream gets the
// frames it can take in time, never a backlog. A new frame then waits behind
// what one frame costs the page.
inline constexpr std::size_t kVideoFramesAhead = 3;
inline constexpr std::uint64_t kVideoQuickTakeUs = 250'000;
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

// The sink `attach_video` installs: sends each frame to the window's channel
// and then hands it to the recording, whatever the send's outcome (the window
// may be gone; the recording must not miss the frame).
//
// A frame that finds the channel full (kVideoFramesAhead) or whose send
// fails is dropped, and with it every following frame up to the next
// keyframe (they cannot be decoded without it). The keyframe is asked for
// (wants_keyframe) once the channel has room again, so that it is not
// dropped in turn, and after the back-off when waits follow each other;
// asked again when it does not come through.
class ChannelVideoSink final : public media::VideoSink {
 public:
  ChannelVideoSink(std::string session_id, std::shared_ptr<ByteChannel> channel);
  void take(const media::ReceivedFrame& frame) override;
  bool wants_keyframe() override;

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
};

}  // namespace tr::ipc
