/*
 * Splits one encoded frame into consecutive VideoFragment packets that each repeat the frame's
 * identity and total length. The piece count is worked out and checked first, so a refused frame
 * uses up no sequence numbers.
 */
#include "tr/proto/fragment.hpp"

#include <algorithm>

namespace tr::proto {

std::string FragmentError::message() const {
  switch (kind) {
    case Kind::TooManyPieces: return "frame too large to fragment";
    case Kind::TooLarge: return "frame larger than 4 GiB";
  }
  return "frame cannot be fragmented";
}

tr::base::Result<std::vector<Packet>, FragmentError> fragment_frame(const FrameMeta& meta, ByteView bytes,
                                                                    std::size_t piece_size,
                                                                    std::uint32_t& seq_counter) {
  const std::size_t piece = piece_size == 0 ? 1 : piece_size;
  const std::size_t length = bytes.size();
  // Rounds up without adding to length, which could overflow. 2500 bytes in pieces of 1140 give 2
  // full ones plus 1 for the remainder; an empty frame still gives 1, so that it reaches the
  // receiver.
  const std::size_t count = length == 0 ? 1 : (length / piece) + (length % piece != 0 ? 1 : 0);
  if (count > kMaxFragmentsPerFrame) return tr::base::Err{FragmentError{FragmentError::Kind::TooManyPieces}};
  if (length > kMaxFrameLength) return tr::base::Err{FragmentError{FragmentError::Kind::TooLarge}};

  std::vector<Packet> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // For 2500 bytes the third piece runs from 2280 to 2500, 220 bytes long. An empty frame has
    // begin and end both 0.
    const std::size_t begin = std::min(i * piece, length);
    const std::size_t end = std::min(begin + piece, length);
    VideoFragment f;
    f.frame_id = meta.frame_id;
    f.capture_us = meta.capture_us;
    f.encode_done_us = meta.encode_done_us;
    f.index = static_cast<std::uint16_t>(i);
    f.count = static_cast<std::uint16_t>(count);
    f.codec = meta.codec;
    f.flags = meta.flags;
    f.frame_len = static_cast<std::uint32_t>(length);
    f.parity_count = 0;
    f.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(Packet{seq_counter, std::move(f)});
    ++seq_counter;  // unsigned: wraps at 2^32
  }
  return out;
}

}  // namespace tr::proto
