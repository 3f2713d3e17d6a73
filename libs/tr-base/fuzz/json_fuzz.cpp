#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tr::base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) {
    // What we write we must be able to read back.
    auto again = tr::base::parse_json(tr::base::dump_json(*r));
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
