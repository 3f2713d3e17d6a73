// unattended.json reading: never crashes, and whatever it accepts is written
// back in a form that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/host_service/unattended_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::host_service;
  auto c = parse_unattended_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto again = parse_unattended_config_text(unattended_config_json(*c));
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
