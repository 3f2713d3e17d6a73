#pragma once
// What the viewer's receive loop hands to the window: one whole encoded frame
// with its times and tags, and the sink that takes it.

#include <cstdint>

#include "tr/base/bytes.hpp"

namespace tr::media {

// All times are microseconds of the viewer's uptime clock.
struct ReceivedFrame {
  // Owned by the receive loop; a sink copies what it keeps.
  base::ByteView bytes;
  // The host's capture time moved onto this clock, or the arrival time when
  // the link has no clock-offset estimate.
  std::uint64_t frame_time_us = 0;
  std::uint64_t arrival_time_us = 0;
  std::uint32_t frame_number = 0;
  // The tag of the newest tagged input event the host had applied when it
  // captured the frame; keeps its last value, 0 until the first.
  std::uint32_t display_tag = 0;
  bool keyframe = false;
};

// Runs on the receive loop's thread under the session's sink slot lock: a
// slow sink delays the whole loop.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void take(const ReceivedFrame& frame) = 0;
  // Asked right after each `take`: true when the sink could not pass frames
  // on and the next picture it can pass must be a keyframe. The loop then
  // asks the host for one.
  virtual bool wants_keyframe() { return false; }
  // The least time between two frames the window can take, which the loop
  // passes on to the host; 0: no limit.
  virtual std::uint64_t frame_interval_us() { return 0; }
};

}  // namespace tr::media
