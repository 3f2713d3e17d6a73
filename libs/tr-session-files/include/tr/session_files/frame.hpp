#pragma once
// What opens and what carries every stream of a session's file stream
// endpoint: the one-byte prefix its opener writes first, and the
// length-prefixed frames of the streams that carry messages.
//
// A stream starts with one prefix byte: 'O' (an offer), 'P' (a pull), 'S' (an
// ask for the shared folders), each followed by frames; or 'F' (a file
// stream), followed in the same write by a 16-byte id and then the file
// service's own frames in both directions. A receiver closes a stream with
// any other first byte unanswered.
//
// Frames are a 4-byte big-endian body length and at most 4 MiB of compact
// JSON.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/stream/io_error.hpp"

namespace tr::session_files {

using stream::IoError;

inline constexpr std::uint8_t kOfferPrefix = 'O';
inline constexpr std::uint8_t kPullPrefix = 'P';
inline constexpr std::uint8_t kFilePrefix = 'F';
inline constexpr std::uint8_t kSharePrefix = 'S';
// The id after a file stream's prefix: a paste id (16 lower-case hex digits)
// or kSharedFoldersId.
inline constexpr std::size_t kPasteIdLen = 16;
// The id of a file stream to this computer's shared folders (its local file
// service) rather than to a paste: 16 bytes like a paste id, never one (paste
// ids are lower-case hex digits).
inline constexpr std::string_view kSharedFoldersId = "tr-shared-folder";
static_assert(kSharedFoldersId.size() == kPasteIdLen);
inline constexpr std::size_t kMaxFrameBody = 4'194'304;
inline constexpr const char* kFrameTooLarge = "hand-off message too large";

// A blocking byte stream as the frames use it: partial reads and writes, a
// read of 0 bytes at the end of the peer's data.
class HandoffStream {
 public:
  virtual ~HandoffStream() = default;
  virtual base::Result<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
  virtual base::Result<std::size_t, IoError> write(base::ByteView bytes) = 0;
};

// Repeats reads until `out` is full; an end before that is "unexpected end of file".
base::Result<void, IoError> read_exact(HandoffStream& s, std::span<std::uint8_t> out);
base::Result<void, IoError> write_all(HandoffStream& s, base::ByteView bytes);

// Writes nothing when the body is over 4 MiB ("hand-off message too large").
base::Result<void, IoError> write_handoff_frame(HandoffStream& s, base::ByteView body);
// Refuses a length over 4 MiB before reading the body.
base::Result<base::Bytes, IoError> read_handoff_frame(HandoffStream& s);
// The value as compact JSON in one frame.
base::Result<void, IoError> write_json_frame(HandoffStream& s, const base::Json& value);

}  // namespace tr::session_files
