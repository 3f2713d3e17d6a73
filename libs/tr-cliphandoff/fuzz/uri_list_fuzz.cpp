// File lists as other programs put them on the clipboard: whatever parses
// must be absolute paths without NUL bytes that survive a round trip.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/cliphandoff/clipboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto paths = tr::cliphandoff::parse_uri_list(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) std::abort();
  }
  if (tr::cliphandoff::parse_uri_list(tr::cliphandoff::format_uri_list(paths)) != paths) std::abort();
  return 0;
}
