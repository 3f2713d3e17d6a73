// Collaboration stream bytes from a peer, cut into pieces as the stream may
// deliver them: decoding must never crash, and must give the same messages
// whatever the cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tr/link/collab_relay.hpp"

namespace {

struct Outcome {
  std::vector<tr::base::Bytes> messages;
  bool too_large = false;
};

Outcome decode(tr::base::ByteView bytes, std::size_t piece) {
  Outcome out;
  tr::link::CollabFrameDecoder decoder;
  for (std::size_t at = 0; at < bytes.size() && !out.too_large; at += piece) {
    decoder.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    for (;;) {
      auto m = decoder.next();
      if (!m) {
        if (m.error().text != tr::link::kCollabFrameTooLargeText) std::abort();
        out.too_large = true;
        break;
      }
      if (!*m) break;
      if ((*m)->empty() || (*m)->size() > tr::link::kMaxCollabMessage) std::abort();
      out.messages.push_back(std::move(**m));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const tr::base::ByteView bytes(data + 1, size - 1);
  const Outcome whole = decode(bytes, bytes.size() + 1);
  const Outcome cut = decode(bytes, piece);
  if (whole.too_large != cut.too_large || whole.messages != cut.messages) std::abort();
  // Messages framed again read back the same.
  tr::base::Bytes again;
  for (const auto& m : whole.messages) {
    auto f = tr::link::collab_frame(m);
    again.insert(again.end(), f.begin(), f.end());
  }
  if (decode(again, piece).messages != whole.messages) std::abort();
  return 0;
}
