#pragma once
// The datagrams of the reliable streams: a 17-byte header ("TF", version 1,
// kind, flags, connection id, stream id) followed by the kind's body. All
// integers are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tr/base/bytes.hpp"

namespace tr::stream {

inline constexpr std::uint8_t kStreamMagic0 = 'T';
inline constexpr std::uint8_t kStreamMagic1 = 'F';
inline constexpr std::uint8_t kStreamVersion = 1;
inline constexpr std::size_t kStreamHeaderLen = 17;
// Header plus the 8-byte stream offset of the first payload byte.
inline constexpr std::size_t kDataHeaderLen = 25;
// Header, cumulative offset and window limit; the range count may follow.
inline constexpr std::size_t kAckMinLen = 33;
inline constexpr std::size_t kAckRangesAt = 34;
inline constexpr std::size_t kAckRangeLen = 16;
inline constexpr std::size_t kMaxAckRanges = 16;
inline constexpr std::uint8_t kFlagFin = 0x01;

enum class StreamKind : std::uint8_t { Data = 1, Ack = 2, Reset = 3 };

struct StreamHeader {
  std::uint8_t kind = 0;  // raw: unknown kinds still refresh the liveness clock
  std::uint8_t flags = 0;
  std::uint64_t connection_id = 0;
  std::uint32_t stream_id = 0;
};

// The header of a datagram, or nothing when it is shorter than 17 bytes or
// has a foreign magic or version.
std::optional<StreamHeader> parse_stream_header(tr::base::ByteView datagram);

// Appends the 17-byte header.
void write_stream_header(tr::base::Bytes& out, StreamKind kind, std::uint8_t flags, std::uint64_t connection_id,
                         std::uint32_t stream_id);

struct AckRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

struct AckFrame {
  std::uint64_t cumulative = 0;
  std::uint64_t window_limit = 0;
  std::array<AckRange, kMaxAckRanges> ranges{};
  std::size_t range_count = 0;
};

// The body of an ack datagram (header already checked): nothing when it is
// shorter than 33 bytes. At most 16 ranges are taken, and only those that lie
// wholly inside the datagram.
std::optional<AckFrame> parse_ack(tr::base::ByteView datagram);

}  // namespace tr::stream
