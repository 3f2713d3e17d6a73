/*
 * Carries whole messages over a byte stream as a four-byte length, high byte first, followed by
 * that many body bytes. Two loops turn partial reads and writes into complete ones or an error,
 * and the framing builds on them. Nothing here locks, so two writers sharing a stream could
 * interleave their frames.
 */
#include "tr/session_files/frame.hpp"

#include <array>

namespace tr::session_files {

using base::Err;

base::Result<void, IoError> read_exact(HandoffStream& s, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = s.read(out.subspan(got));
    if (!n) return Err{std::move(n).error()};
    // Zero bytes before the span is full means the stream ended; an empty span succeeds without
    // reading. to_file_io_error compares this exact text, so change both together.
    if (*n == 0) return Err{IoError(stream::IoErrorKind::Other, "unexpected end of file")};
    got += *n;
  }
  return base::ok_result;
}

base::Result<void, IoError> write_all(HandoffStream& s, base::ByteView bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    auto n = s.write(bytes.subspan(put));
    if (!n) return Err{std::move(n).error()};
    if (*n == 0) return Err{IoError(stream::IoErrorKind::BrokenPipe, "failed to write whole buffer")};
    put += *n;
  }
  return base::ok_result;
}

base::Result<void, IoError> write_handoff_frame(HandoffStream& s, base::ByteView body) {
  // Checked before anything is sent, so a refused body leaves the stream at a frame boundary.
  if (body.size() > kMaxFrameBody) return Err{IoError(stream::IoErrorKind::Other, kFrameTooLarge)};
  const auto n = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes gives 0, 0, 1, 44.
  const std::array<std::uint8_t, 4> len = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto w = write_all(s, len); !w) return w;
  return write_all(s, body);
}

base::Result<base::Bytes, IoError> read_handoff_frame(HandoffStream& s) {
  std::array<std::uint8_t, 4> len{};
  if (auto r = read_exact(s, len); !r) return Err{std::move(r).error()};
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) |
                          std::uint32_t{len[3]};
  // Must precede the allocation, since the peer chose this length.
  if (n > kMaxFrameBody) return Err{IoError(stream::IoErrorKind::Other, kFrameTooLarge)};
  base::Bytes body(n);
  if (auto r = read_exact(s, body); !r) return Err{std::move(r).error()};
  return body;
}

base::Result<void, IoError> write_json_frame(HandoffStream& s, const base::Json& value) {
  const std::string text = base::dump_json(value);
  return write_handoff_frame(s, base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tr::session_files
