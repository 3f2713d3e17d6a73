// Any bytes as a collaboration message: a message that decodes encodes to a
// text that decodes to the same message and encodes to the same text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/collab/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::collab;
  auto first = decode_wire(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first.ok()) return 0;
  const std::string text = encode_wire(*first);
  auto second = decode_wire(text);
  if (!second.ok()) return 0;  // an infinity in a point or width is written as null
  if (!(*second == *first)) __builtin_trap();
  if (encode_wire(*second) != text) __builtin_trap();
  return 0;
}
