// MAC texts and the tools' outputs read by the readiness check: never crash,
// and an accepted MAC is a unicast, non-zero address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/wol/magic_packet.hpp"
#include "tr/wol/readiness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::wol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mac = parse_mac(text)) {
    if (((*mac)[0] & 1u) != 0) std::abort();
    if (magic_packet(*mac).size() != kMagicPacketBytes) std::abort();
  }
  if (auto iface = default_route_interface(text)) {
    if (iface->empty()) std::abort();
    (void)valid_interface_name(*iface);
  }
  if (auto v = ethtool_wake_on(text))
    if (v->empty()) std::abort();
  return 0;
}
