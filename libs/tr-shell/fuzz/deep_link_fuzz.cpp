// Deep-link event payloads and URL texts from other programs.
#include <cstdint>
#include <string_view>

#include "tr/shell/deep_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = tr::shell::parse_absolute_url(text)) {
    // A serialised URL parses again to itself.
    auto again = tr::shell::parse_absolute_url(*url);
    if (!again || *again != *url) __builtin_trap();
    (void)tr::shell::deep_link_accepted(*url);
  }
  (void)tr::shell::parse_deep_link_payload(text);
  return 0;
}
