/*
 * Walks a WebSocket byte stream in two alternating states: it either skips payload or collects
 * header bytes one at a time until header_size() says the header is complete. frame_header_done()
 * then sets the payload to skip and adds data-frame lengths to the running message total. Once
 * over_ is set, feed() reads nothing more.
 */
#include "ws_message_meter.hpp"

#include <algorithm>
#include <limits>

namespace tr::app {
namespace {
constexpr std::uint8_t kFinalBit = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kFirstControlOpcode = 0x8;
}  // namespace

std::size_t WsMessageMeter::header_size() const {
  // The length code and mask bit sit in the second byte, so until it is in, the answer is 2; after
  // that it can grow to 14.
  if (header_len_ < 2) return 2;
  const std::uint8_t len7 = header_[1] & 0x7F;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + extended + ((header_[1] & kMaskBit) != 0 ? 4 : 0);
}

void WsMessageMeter::frame_header_done() {
  std::uint64_t length = header_[1] & 0x7F;
  if (length >= 126) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
  }
  payload_left_ = length;
  header_len_ = 0;
  const std::uint8_t opcode = header_[0] & 0x0F;
  if (opcode >= kFirstControlOpcode) return;
  const std::uint64_t before = opcode == kContinuation ? message_bytes_ : 0;
  // The sum stops at the 64-bit maximum instead of wrapping to a small total that would pass the
  // limit.
  message_bytes_ = length > std::numeric_limits<std::uint64_t>::max() - before
                       ? std::numeric_limits<std::uint64_t>::max()
                       : before + length;
  if (message_bytes_ > limit_) over_ = true;
  if ((header_[0] & kFinalBit) != 0) message_bytes_ = 0;
}

bool WsMessageMeter::feed(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !over_) {
    if (payload_left_ > 0) {
      const std::uint64_t skip = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
      payload_left_ -= skip;
      i += static_cast<std::size_t>(skip);
      continue;
    }
    header_[header_len_++] = bytes[i++];
    if (header_len_ == header_size()) frame_header_done();
  }
  return !over_;
}

}  // namespace tr::app
