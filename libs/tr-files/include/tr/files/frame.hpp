#pragma once
// One frame of the file service: a big-endian u32 JSON length J, a big-endian
// u32 payload length P, J bytes of JSON (one Msg), P payload bytes. The reader
// consumes the whole frame before it looks at the JSON, so a rejected message
// leaves the stream at the start of the next frame.
//
// The reader allocates as the bytes arrive, never from the announced lengths:
// a peer that announces 64 MiB and sends two bytes costs two bytes.

#include <cstdint>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/files/byte_stream.hpp"
#include "tr/files/messages.hpp"

namespace tr::files {

inline constexpr std::uint32_t kMaxFrameJson = 0x400000;      // 4 MiB, inclusive
inline constexpr std::uint32_t kMaxFramePayload = 0x4000000;  // 64 MiB, inclusive

// The largest JSON text and payload a reader takes, both inclusive; a larger
// announcement fails with "frame too large" before anything more is read.
struct FrameLimits {
  std::uint32_t json = kMaxFrameJson;
  std::uint32_t payload = kMaxFramePayload;
};
inline constexpr FrameLimits kFrameLimits{};
// A connection that has not yet shown the session token: its first frame can
// only be a hello, about a hundred bytes without payload.
inline constexpr FrameLimits kHelloFrameLimits{16 * 1024, 0};

// Reads one frame; the payload lands in `payload` (resized to exactly P, so a
// frame without payload leaves it empty; its capacity is reused).
tr::base::Result<Msg, FileIoError> read_frame(ByteStream& stream, tr::base::Bytes& payload,
                                              const FrameLimits& limits = kFrameLimits);

// Writes one frame and flushes. The writer does not enforce the reader's
// limits; callers check fits_in_frame() where a message can grow.
IoResult write_frame(ByteStream& stream, const Msg& msg, tr::base::ByteView payload = {});

// Whether the message's JSON stays within what a reader accepts.
bool fits_in_frame(const Msg& msg);

// TR_FILES_TRACE is present (any value, the empty one included).
bool trace_enabled();

}  // namespace tr::files
