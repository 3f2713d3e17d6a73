// The crash settings file and the text cutting of reports.
#include <cstdint>
#include <string_view>

#include "tr/shell/crash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = tr::shell::parse_crash_cfg(text)) {
    auto again = tr::shell::parse_crash_cfg(tr::shell::format_crash_cfg(*cfg));
    if (!again || !(*again == *cfg)) __builtin_trap();
  }
  // The limit follows the input's length, from 0 to 63, so an empty cut occurs too.
  const std::string cut = tr::shell::crash_sanitize(text, size % 64);
  // Unsigned, since as signed chars UTF-8 bytes from 0x80 up would be negative and count as
  // controls.
  for (unsigned char c : cut)
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  return 0;
}
