// Base64 decoding takes only canonical text: whatever decodes, encodes back to
// the same text, and every byte string round-trips.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = tr::base::base64_decode(text, tr::base::SpareBits::must_be_zero);
      bytes && tr::base::base64_encode(*bytes) != text)
    std::abort();
  auto back = tr::base::base64_decode(tr::base::base64_encode(tr::base::ByteView(data, size)),
                                      tr::base::SpareBits::must_be_zero);
  if (!back || *back != tr::base::Bytes(data, data + size)) std::abort();
  return 0;
}
