/*
 * Builds and reads the frames of the shell stream: one kind byte, a four-byte big-endian payload
 * length, then the payload. The decoder takes pieces cut at arbitrary places, keeps an unfinished
 * frame in pending_ until the next push, and turns data, exit and error frames into ShellEvents.
 * After an exit, an error or a bad frame it is finished and ignores further input.
 */
#include "tr/accounts/shell_frame.hpp"

#include "tr/base/utf8.hpp"

namespace tr::accounts {

base::Bytes encode_shell_frame(ShellFrameKind kind, base::ByteView payload) {
  base::Bytes out;
  out.reserve(kShellFrameHeaderBytes + payload.size());
  base::ByteWriter w(out);
  w.u8(static_cast<std::uint8_t>(kind));
  w.u32be(static_cast<std::uint32_t>(payload.size()));
  w.bytes(payload);
  return out;
}

base::Bytes ticket_frame(std::uint16_t cols, std::uint16_t rows, std::string_view ticket) {
  base::Bytes payload;
  base::ByteWriter w(payload);
  w.u16be(cols);
  w.u16be(rows);
  w.text(ticket);
  return encode_shell_frame(ShellFrameKind::Ticket, payload);
}

// For 80 columns and 24 rows the payload is 00 50 00 18, and the length before it is 00 00 00 04.
base::Bytes resize_frame(std::uint16_t cols, std::uint16_t rows) {
  base::Bytes payload;
  base::ByteWriter w(payload);
  w.u16be(cols);
  w.u16be(rows);
  return encode_shell_frame(ShellFrameKind::Resize, payload);
}

base::Json ShellEvent::payload() const {
  base::Json out = base::Json::object();
  switch (kind) {
    case Kind::Data: {
      base::Json list = base::Json::array();
      // Bytes travel as a list of numbers, since shell output need not be valid text: the bytes of
      // "hi" become [104,105].
      for (std::uint8_t b : data) list.push_back(b);
      out["data"] = std::move(list);
      break;
    }
    case Kind::Exit: out["exit"] = code; break;
    case Kind::Error: out["error"] = text; break;
  }
  return out;
}

std::vector<ShellEvent> ShellStreamDecoder::push(base::ByteView piece) {
  std::vector<ShellEvent> events;
  if (finished_) return events;
  pending_.insert(pending_.end(), piece.begin(), piece.end());
  auto error = [](std::string text) { return ShellEvent{ShellEvent::Kind::Error, {}, 0, std::move(text)}; };
  // Set by an exit or error frame. The loop still reads the rest of this piece, so data frames
  // behind it are delivered, but a second exit or error event is held back.
  bool ending = false;
  std::size_t at = 0;
  while (pending_.size() - at >= kShellFrameHeaderBytes) {
    const std::uint8_t kind = pending_[at];
    const std::uint32_t len = base::load_be<std::uint32_t>(pending_.data() + at + 1);
    // Checked before waiting for the payload; otherwise a huge length would let pending_ grow
    // while the decoder waits for the rest.
    if (len > kMaxShellPayloadBytes) {
      if (!ending) events.push_back(error("shell frame too large"));
      finished_ = true;
      break;
    }
    if (pending_.size() - at - kShellFrameHeaderBytes < len) break;  // the rest comes with a later piece
    const std::uint8_t* payload = pending_.data() + at + kShellFrameHeaderBytes;
    at += kShellFrameHeaderBytes + len;
    // Four bytes are the least for kinds 1 and 4, which begin with two 16-bit sizes, and for kind
    // 5, which begins with the 32-bit exit code.
    const bool short_payload = len < 4;
    // In this switch continue means the frame was fine, while break drops out to the bad-frame
    // error below it.
    switch (kind) {
      case 3:
        events.push_back(ShellEvent{ShellEvent::Kind::Data, base::Bytes(payload, payload + len), 0, {}});
        continue;
      case 1:
        // The text after the two sizes must be valid UTF-8, which holds when the lossy copy equals
        // the original. A good frame of this kind makes no event.
        if (!short_payload && base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(payload) + 4, len - 4)) ==
                                  std::string_view(reinterpret_cast<const char*>(payload) + 4, len - 4))
          continue;
        break;
      case 2: continue;
      case 4:
        if (!short_payload) continue;
        break;
      case 5:
        if (short_payload) break;
        // The code is read as unsigned and cast to signed, so FF FF FF FF becomes -1.
        if (!ending)
          events.push_back(ShellEvent{
              ShellEvent::Kind::Exit, {}, static_cast<std::int32_t>(base::load_be<std::uint32_t>(payload)), {}});
        ending = true;
        continue;
      case 6:
        if (!ending)
          events.push_back(error(base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(payload), len))));
        ending = true;
        continue;
      default: break;
    }
    // Unknown kind or a payload too short for its kind.
    if (!ending) events.push_back(error("bad shell frame"));
    finished_ = true;
    break;
  }
  if (ending) finished_ = true;
  if (finished_) {
    pending_.clear();
  } else {
    // Only whole frames are dropped: of 12 bytes that start with a frame of 5 + 4 bytes, the last
    // 3 stay for the next push.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return events;
}

}  // namespace tr::accounts
