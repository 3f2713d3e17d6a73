// ".window-state.json" from any bytes: a file that reads writes back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto states = tr::app::decode_window_states(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!states) return 0;
  auto again = tr::app::decode_window_states(tr::app::encode_window_states(*states));
  if (!again || *again != *states) __builtin_trap();
  return 0;
}
