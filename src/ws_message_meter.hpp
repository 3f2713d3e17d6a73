#pragma once
// The size of the messages a WebSocket peer sends, read off its byte stream
// as it arrives (in pieces of any size): the frame headers give each frame's
// payload length, and a message is its first data frame and its
// continuations up to the one marked final. A message over the limit is
// known from the header of the frame that crosses it, before that frame's
// payload arrives, so the reader can stop without holding any of it.
// Control frames (close, ping, pong) are not part of a message.

#include <array>
#include <cstdint>
#include <span>

namespace tr::app {

class WsMessageMeter {
 public:
  explicit WsMessageMeter(std::uint64_t limit) : limit_(limit) {}

  // Reads the next bytes of the stream; false once a message has gone over
  // the limit (and from then on).
  bool feed(std::span<const std::uint8_t> bytes);
  bool over() const { return over_; }

 private:
  std::size_t header_size() const;
  void frame_header_done();

  std::uint64_t limit_;
  std::array<std::uint8_t, 14> header_{};  // the longest: 2 + 8 length bytes + 4 mask bytes
  std::size_t header_len_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_bytes_ = 0;
  bool over_ = false;
};

}  // namespace tr::app
