// Pad-state datagrams from the network: decoding must never read past the
// datagram, and whatever decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tr/gamepad/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = tr::gamepad::decode_pad_message({data, size});
  if (!message) return 0;
  auto again = tr::gamepad::encode_pad_message(message->body, message->sent_us);
  if (again.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    // A pointer-lock flag is one byte that only 0 and 1 pass, so the bytes match exactly.
    if (again[i] != data[i]) std::abort();
  }
  tr::gamepad::PadReceiver receiver;
  if (auto* m = std::get_if<tr::gamepad::RelativeMove>(&message->body)) receiver.on_relative_move(*m);
  if (auto* t = std::get_if<tr::gamepad::Touch>(&message->body)) receiver.on_touch(*t);
  return 0;
}
