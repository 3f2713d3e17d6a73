// Base64 decoding takes only canonical text: whatever decodes, encodes back to
// the same text, and every byte string round-trips.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = tr::base::from_base64(text); bytes && tr::base::to_base64(*bytes) != text) std::abort();
  auto back = tr::base::from_base64(tr::base::to_base64(tr::base::ByteView(data, size)));
  if (!back || *back != tr::base::Bytes(data, data + size)) std::abort();
  return 0;
}
