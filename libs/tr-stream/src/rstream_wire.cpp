/*
 * Translates stream datagrams between bytes and structs: a fixed little-endian header written and
 * parsed here, and the acknowledgement fields that follow it, with nullopt for input too short or
 * not recognised.
 */
#include "tr/stream/rstream_wire.hpp"

namespace tr::stream {

using tr::base::ByteView;
using tr::base::get_u32le;
using tr::base::get_u64le;

std::optional<StreamHeader> parse_stream_header(ByteView d) {
  if (d.size() < kStreamHeaderLen) return std::nullopt;
  if (d[0] != kStreamMagic0 || d[1] != kStreamMagic1 || d[2] != kStreamVersion) return std::nullopt;
  StreamHeader h;
  // Not checked against StreamKind, so an unknown kind still parses.
  h.kind = d[3];
  h.flags = d[4];
  h.connection_id = get_u64le(d, 5);
  h.stream_id = get_u32le(d, 13);
  return h;
}

// Field order and widths must match the offsets parse_stream_header reads: five single bytes, the
// connection id at 5, the stream id at 13.
void write_stream_header(tr::base::Bytes& out, StreamKind kind, std::uint8_t flags, std::uint64_t connection_id,
                         std::uint32_t stream_id) {
  tr::base::ByteWriter w(out);
  w.u8(kStreamMagic0);
  w.u8(kStreamMagic1);
  w.u8(kStreamVersion);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u8(flags);
  w.u64le(connection_id);
  w.u32le(stream_id);
}

std::optional<AckFrame> parse_ack(ByteView d) {
  if (d.size() < kAckMinLen) return std::nullopt;
  AckFrame a;
  a.cumulative = get_u64le(d, 17);
  a.window_limit = get_u64le(d, 25);
  // At exactly the minimum length there are no ranges, and byte 33 is not read.
  if (d.size() == kAckMinLen) return a;
  std::size_t count = std::min<std::size_t>(d[33], kMaxAckRanges);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = kAckRangesAt + kAckRangeLen * i;
    // A count larger than the bytes present keeps the whole ranges that fit and drops the rest,
    // without rejecting the ack.
    if (at + kAckRangeLen > d.size()) break;
    a.ranges[a.range_count++] = AckRange{get_u64le(d, at), get_u64le(d, at + 8)};
  }
  return a;
}

}  // namespace tr::stream
