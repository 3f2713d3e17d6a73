// What a later launch sends over the single-instance socket.
#include <cstdint>
#include <string_view>

#include "tr/shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tr::shell::decode_instance_message(text);
  if (m) {
    // Compares decoded messages, not texts: an input need not be in the encoder's own form, but
    // encoding its message again must lose nothing.
    auto again = tr::shell::decode_instance_message(tr::shell::encode_instance_message(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  return 0;
}
