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

// The sink `attach_video` installs: sends each frame to the window's channel
// and then hands it to the recording, whatever the send's outcome (the window
// may be gone; the recording must not miss the frame).
class ChannelVideoSink final : public media::VideoSink {
 public:
  ChannelVideoSink(std::string session_id, std::shared_ptr<ByteChannel> channel);
  void take(const media::ReceivedFrame& frame) override;

  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<ByteChannel>& channel() const { return channel_; }

 private:
  const std::string session_id_;
  const std::shared_ptr<ByteChannel> channel_;
};

}  // namespace tr::ipc
