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
  // Normalising keeps every entry, and an ID that reads as one as its digits.
  UnattendedConfig saved = *c;
  normalise_device_ids(saved);
  if (saved.trusted.size() != c->trusted.size() || saved.blocked.size() != c->blocked.size() ||
      saved.approvers.size() != c->approvers.size())
    std::abort();
  for (std::size_t i = 0; i < saved.blocked.size(); ++i) {
    const auto typed = device_id_from_typed(c->blocked[i]);
    if (saved.blocked[i] != typed.value_or(c->blocked[i])) std::abort();
    if (typed && !nine_digits(saved.blocked[i])) std::abort();
  }
  for (const auto& t : saved.trusted)
    if (device_id_from_typed(t.device_id) && !nine_digits(t.device_id)) std::abort();
  for (const auto& a : saved.approvers)
    if (device_id_from_typed(a.device_id) && !nine_digits(a.device_id)) std::abort();
  return 0;
}
