#include "tr/files/frame.hpp"

#include <cstdlib>

namespace tr::files {

using tr::base::Err;

tr::base::Result<Msg, FileIoError> read_frame(ByteStream& stream, tr::base::Bytes& payload) {
  std::uint8_t header[8];
  if (auto r = stream.read_exact(header); !r) return Err{std::move(r).error()};
  std::uint32_t j = tr::base::load_be<std::uint32_t>(header);
  std::uint32_t p = tr::base::load_be<std::uint32_t>(header + 4);
  if (j > kMaxFrameJson || p > kMaxFramePayload) return Err{FileIoError{IoKind::InvalidData, "frame too large"}};
  std::string json(j, '\0');
  if (auto r = stream.read_exact({reinterpret_cast<std::uint8_t*>(json.data()), json.size()}); !r)
    return Err{std::move(r).error()};
  payload.resize(p);
  if (p > 0) {
    if (auto r = stream.read_exact(payload); !r) return Err{std::move(r).error()};
  }
  auto msg = read_msg(json);
  if (!msg) return Err{FileIoError{IoKind::InvalidData, msg.error().text}};
  return std::move(msg).value();
}

IoResult write_frame(ByteStream& stream, const Msg& msg, tr::base::ByteView payload) {
  // The header goes in front of the JSON text so that both leave in one write.
  std::string frame(8, '\0');
  frame.reserve(8 + 128);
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

bool fits_in_frame(const Msg& msg) {
  std::string json;
  write_msg_into(msg, json);
  return json.size() <= kMaxFrameJson;
}

bool trace_enabled() { return std::getenv("TR_FILES_TRACE") != nullptr; }

}  // namespace tr::files
