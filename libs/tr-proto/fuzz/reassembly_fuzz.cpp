// Reads the input as a stream of small fragment records and feeds them to a
// Reassembler, checking its invariants after every fragment.
//
// Record: frame id delta (1 byte, signed, from the previous id), index (1),
// count (1), payload length (1), then that many payload bytes.

#include <cstdint>
#include <cstdlib>
#include <map>

#include "tr/proto/reassembly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::proto;
  Reassembler r;
  std::uint32_t frame_id = 0;
  std::uint64_t handed_out = 0;
  std::size_t at = 0;
  while (at + 4 <= size) {
    frame_id += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(data[at])));
    VideoFragment f;
    f.frame_id = frame_id;
    f.index = data[at + 1];
    f.count = data[at + 2];
    const std::size_t len = data[at + 3];
    at += 4;
    const std::size_t take = len < size - at ? len : size - at;
    f.payload.assign(data + at, data + at + take);
    at += take;

    const auto late_before = r.late_fragments();
    const auto last_before = r.last_completed();
    auto out = r.push(f);
    if (r.pending_frames() > Reassembler::kMaxPendingFrames) std::abort();
    if (out) {
      ++handed_out;
      if (out->frame_id != f.frame_id || r.last_completed() != f.frame_id) std::abort();
      if (out->bytes.size() > static_cast<std::size_t>(f.count) * 255) std::abort();
    }
    if (last_before && static_cast<std::int32_t>(f.frame_id - *last_before) <= 0 &&
        r.late_fragments() != late_before + 1) {
      std::abort();
    }
    if (r.completed_frames() != handed_out) std::abort();
  }
  return 0;
}
