#pragma once
// Frames of the fleet shell's byte pipe, both directions:
//   kind (1 byte) ‖ payload length n (u32 big-endian) ‖ payload (n bytes)
// Kinds: 1 ticket (cols u16 BE, rows u16 BE, UTF-8 ticket; sent once, first),
// 2 (no payload), 3 terminal bytes (input when sent, output when received),
// 4 terminal size (cols, rows), 5 exit (i32 BE), 6 error (UTF-8 text).
// A received payload is at most 64 KiB. The device side's byte stream reaches
// us in pieces that may split or join frames; ShellStreamDecoder keeps what is
// not complete yet.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"

namespace tr::accounts {

enum class ShellFrameKind : std::uint8_t { Ticket = 1, Keepalive = 2, Data = 3, Resize = 4, Exit = 5, Error = 6 };

inline constexpr std::size_t kShellFrameHeaderBytes = 5;
inline constexpr std::size_t kMaxShellPayloadBytes = 65536;

base::Bytes encode_shell_frame(ShellFrameKind kind, base::ByteView payload);
base::Bytes ticket_frame(std::uint16_t cols, std::uint16_t rows, std::string_view ticket);
base::Bytes resize_frame(std::uint16_t cols, std::uint16_t rows);

// What one received frame means for the page.
struct ShellEvent {
  enum class Kind : std::uint8_t { Data, Exit, Error };
  Kind kind = Kind::Data;
  base::Bytes data;       // Data
  std::int32_t code = 0;  // Exit
  std::string text;       // Error

  // {"data":[0..255,...]}, {"exit":n} or {"error":"..."}.
  base::Json payload() const;
  bool operator==(const ShellEvent&) const = default;
};

class ShellStreamDecoder {
 public:
  // Appends a piece of the stream and returns the events of the frames it
  // completes, in order. An exit or error frame finishes the stream once the
  // complete frames after it in the same piece are handled (a second exit or
  // error among them is dropped: the page gets one). A length above 64 KiB
  // ("shell frame too large") or a frame of unknown kind or too short a
  // payload ("bad shell frame") gives an error event and finishes at once.
  // Once finished, further pieces are ignored.
  std::vector<ShellEvent> push(base::ByteView piece);
  bool finished() const { return finished_; }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  base::Bytes pending_;
  bool finished_ = false;
};

}  // namespace tr::accounts
