#include "tr/files/frame.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace tr::files {

using tr::base::Err;

namespace {

// Fills `buf` with the next n bytes of the stream. A buffer that already has
// the room takes them at once; otherwise it grows by doubling as they arrive,
// from a first step of 64 KiB, so what it holds is never much more than what
// came.
template <class Buf>
IoResult read_growing(ByteStream& stream, Buf& buf, std::size_t n) {
  constexpr std::size_t kFirstStep = 64 * 1024;
  auto bytes = [&](std::size_t from) {
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()) + from, buf.size() - from);
  };
  if (buf.capacity() >= n) {
    buf.resize(n);
    return n == 0 ? IoResult{} : stream.read_exact(bytes(0));
  }
  std::size_t got = 0;
  buf.resize(std::min(n, std::max(kFirstStep, buf.capacity())));
  for (;;) {
    if (auto r = stream.read_exact(bytes(got)); !r) return r;
    got = buf.size();
    if (got == n) return {};
    buf.resize(std::min(n, got * 2));
  }
}

}  // namespace

tr::base::Result<Msg, FileIoError> read_frame(ByteStream& stream, tr::base::Bytes& payload, const FrameLimits& limits) {
  std::uint8_t header[8];
  if (auto r = stream.read_exact(header); !r) return Err{std::move(r).error()};
  std::uint32_t j = tr::base::load_be<std::uint32_t>(header);
  std::uint32_t p = tr::base::load_be<std::uint32_t>(header + 4);
  if (j > limits.json || p > limits.payload) return Err{FileIoError{IoKind::InvalidData, "frame too large"}};
  std::string json;
  if (auto r = read_growing(stream, json, j); !r) return Err{std::move(r).error()};
  if (auto r = read_growing(stream, payload, p); !r) return Err{std::move(r).error()};
  auto msg = read_msg(json);
  if (!msg) return Err{FileIoError{IoKind::InvalidData, msg.error().text}};
  return std::move(msg).value();
}

IoResult write_frame(ByteStream& stream, const Msg& msg, tr::base::ByteView payload) {
  // The header goes in front of the JSON text so that both leave in one
  // write. Counted first, a large listing takes its size once instead of
  // twice that while the text grows.
  std::string frame(8, '\0');
  frame.reserve(8 + msg_json_size(msg));
  write_msg_into(msg, frame);
  auto* header = reinterpret_cast<std::uint8_t*>(frame.data());
  tr::base::store_be(header, static_cast<std::uint32_t>(frame.size() - 8));
  tr::base::store_be(header + 4, static_cast<std::uint32_t>(payload.size()));
  if (auto r = stream.write_all(tr::base::as_bytes(frame)); !r) return r;
  if (!payload.empty()) {
    if (auto r = stream.write_all(payload); !r) return r;
  }
  return stream.flush();
}

bool fits_in_frame(const Msg& msg) { return msg_json_size(msg) <= kMaxFrameJson; }

bool trace_enabled() { return std::getenv("TR_FILES_TRACE") != nullptr; }

}  // namespace tr::files
