// Sealed texts from the page: opening never crashes and never yields text
// that is not UTF-8; whatever seals, opens back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tr/accounts/address_book.hpp"
#include "tr/base/base64.hpp"
#include "tr/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::accounts;
  static const BookKey key = [] {
    BookKey k;
    for (std::size_t i = 0; i < k.bytes().size(); ++i) k.bytes()[i] = static_cast<std::uint8_t>(i);
    return k;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);

  if (auto bytes = tr::base::base64_decode(input, tr::base::SpareBits::must_be_zero)) {
    if (tr::base::base64_encode(*bytes) != input) std::abort();  // one text per byte string
    if (auto plain = open_with_key(key, "aad", *bytes); plain && tr::base::utf8_lossy(*plain) != *plain) std::abort();
  }
  if (auto plain = open_with_key(key, "aad", tr::base::as_bytes(input));
      plain && tr::base::utf8_lossy(*plain) != *plain)
    std::abort();

  const std::string text = tr::base::utf8_lossy(input);
  auto sealed = seal_with_key(key, "aad", text);
  if (sealed.size() != text.size() + kSealedOverhead || open_with_key(key, "aad", sealed) != text) std::abort();
  return 0;
}
