// The WebSocket message meter from any bytes: the verdict does not depend on
// how the stream is cut into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ws_message_meter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the limit (2^0 .. 2^31) and the size of the reads.
  const std::uint64_t limit = std::uint64_t{1} << (data[0] & 0x1F);
  const std::size_t piece = 1 + (data[0] >> 5);
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  tr::app::WsMessageMeter whole(limit);
  const bool whole_ok = whole.feed(stream);
  tr::app::WsMessageMeter pieces(limit);
  bool pieces_ok = true;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    pieces_ok = pieces.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
  if (whole_ok != pieces_ok || whole.over() == whole_ok) __builtin_trap();
  return 0;
}
