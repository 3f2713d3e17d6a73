#pragma once
// Cutting an encoded video frame into VideoFragment packets that the receiver
// can put back together in any arrival order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/proto/packet.hpp"

namespace tr::proto {

// Piece sizes of the two senders: 44 + 1140 = 1184 bytes per fragment
// datagram, 1200 once sealed; the loopback sender has no seal overhead.
inline constexpr std::size_t kVideoPieceSize = 1140;
inline constexpr std::size_t kLoopbackPieceSize = 1156;

// The fragment count and index are u16 and the frame length u32 on the wire.
inline constexpr std::size_t kMaxFragmentsPerFrame = 65535;
inline constexpr std::uint64_t kMaxFrameLength = 0xFFFF'FFFFull;

// Both failures are limits the caller must respect: no fragment is produced.
struct FragmentError {
  enum class Kind : std::uint8_t { TooManyPieces, TooLarge };
  Kind kind = Kind::TooManyPieces;

  std::string message() const;
  std::string to_string() const { return message(); }
  bool operator==(const FragmentError&) const = default;
};

// The VideoFragment packets of one frame in index order. A piece size of 0
// counts as 1; an empty frame gives one empty fragment. Each fragment takes
// its sequence number from `seq_counter`, which advances by one per fragment
// (wrapping at 2^32). Parity counts are 0; the video sender rewrites them once
// it knows how many parity packets follow.
tr::base::Result<std::vector<Packet>, FragmentError> fragment_frame(const FrameMeta& meta, ByteView bytes,
                                                                    std::size_t piece_size, std::uint32_t& seq_counter);

}  // namespace tr::proto
