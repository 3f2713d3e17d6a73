// unattended.json reading: never crashes, and whatever it accepts is written
// back in a form that reads as the same record. The device IDs of a saved
// configuration: every one is nine digits afterwards, or the save is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/host_service/unattended_commands.hpp"
#include "tr/host_service/unattended_config.hpp"

namespace {

bool nine_digits(std::string_view id) {
  return id.size() == 9 && id.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::host_service;
  auto c = parse_unattended_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto again = parse_unattended_config_text(unattended_config_json(*c));
  if (!again || !(*again == *c)) std::abort();
  UnattendedConfig saved = *c;
  if (auto ids = normalise_device_ids(saved); ids) {
    for (const auto& t : saved.trusted)
      if (!nine_digits(t.device_id)) std::abort();
    for (const auto& b : saved.blocked)
      if (!nine_digits(b)) std::abort();
    for (const auto& a : saved.approvers)
      if (!nine_digits(a.device_id)) std::abort();
  } else if (ids.error().empty()) {
    std::abort();
  }
  return 0;
}
