// The strict message reader on arbitrary text; whatever it accepts must write
// back canonically and read again to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/files/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tr::files::read_msg(text);
  if (!m.ok()) return 0;
  std::string canon = tr::files::write_msg(*m);
  auto again = tr::files::read_msg(canon);
  if (!again.ok() || !(*again == *m) || tr::files::write_msg(*again) != canon) std::abort();
  (void)tr::files::msg_debug_fmt(*m);
  return 0;
}
