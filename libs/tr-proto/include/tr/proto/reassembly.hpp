#pragma once
// The simple receiving side of fragmentation: a small table of partly received
// frames keyed by frame id that hands out each frame once all its pieces are
// in and gives up on frames that fall behind. Used by the loopback viewer;
// remote viewers rebuild frames with loss repair in the receive session.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/proto/packet.hpp"

namespace tr::proto {

struct CompleteFrame {
  Bytes bytes;  // the pieces joined in index order
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint32_t frame_id = 0;
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;
  std::uint32_t frame_len = 0;  // as announced by the fragments

  bool operator==(const CompleteFrame&) const = default;
};

class Reassembler {
 public:
  // Bounds memory to this many partial frames; a lost piece costs at most the
  // time until a newer frame completes.
  static constexpr std::size_t kMaxPendingFrames = 8;

  // Takes one decoded fragment; returns the frame it completes, if any.
  // Never fails: malformed or surplus fragments are ignored, late ones
  // counted, stale frames dropped and counted.
  std::optional<CompleteFrame> push(const VideoFragment& fragment);
  std::optional<CompleteFrame> push(VideoFragment&& fragment);

  std::uint64_t completed_frames() const { return completed_; }
  // Partial frames evicted by the pending limit or superseded by a newer
  // completed frame.
  std::uint64_t dropped_frames() const { return dropped_; }
  // Fragments of frames at or before the last completed one.
  std::uint64_t late_fragments() const { return late_; }

  std::size_t pending_frames() const { return entries_.size(); }
  std::optional<std::uint32_t> last_completed() const { return last_completed_; }

 private:
  struct PartialFrame {
    std::uint16_t count = 0;
    std::vector<bool> received;
    std::vector<Bytes> pieces;
    std::uint16_t received_count = 0;
    std::uint64_t capture_us = 0;
    std::uint64_t encode_done_us = 0;
    std::uint32_t frame_id = 0;
    std::uint8_t flags = 0;
    std::uint8_t codec = 0;
    std::uint32_t frame_len = 0;
  };

  template <class Fragment>
  std::optional<CompleteFrame> push_impl(Fragment&& fragment);
  CompleteFrame finish(std::uint32_t frame_id);

  // Ordered by numeric frame id: eviction takes the numerically lowest.
  std::map<std::uint32_t, PartialFrame> entries_;
  std::optional<std::uint32_t> last_completed_;
  std::uint64_t completed_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t late_ = 0;
};

}  // namespace tr::proto
