// Inline scripts of any page text: every script found lies inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "html_scripts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  for (auto script : tr::app::inline_scripts(html)) {
    if (script.empty() || script.data() < html.data() || script.data() + script.size() > html.data() + html.size())
      __builtin_trap();
  }
  return 0;
}
