/*
 * Works out from the interface list which networks a wake may reach, which broadcasts it uses by
 * default and whether a named target is allowed. An interface that usable_subnets drops gets no
 * broadcast of its own, and it permits no target when its result is handed to refuse_target.
 */
#include "tr/wol/targets.hpp"

#include <algorithm>
#include <bit>

namespace tr::wol {
namespace {

std::uint32_t to_u32(const Ipv4& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}
Ipv4 from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// Leading one bits of the mask.
int prefix_of(const Ipv4& mask) { return std::countl_one(to_u32(mask)); }
// Prefix 0 stands apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
// 0xFFFFFF00.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

constexpr Ipv4 kLimitedBroadcast{255, 255, 255, 255};

}  // namespace

std::vector<Subnet> usable_subnets(const std::vector<InterfaceAddr>& interfaces) {
  std::vector<Subnet> out;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || !i.ipv4 || !i.netmask) continue;
    const Ipv4& a = *i.ipv4;
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254) || to_u32(a) == 0) continue;
    const int prefix = prefix_of(*i.netmask);
    // A /31 or /32 has no broadcast address of its own.
    if (prefix >= 31) continue;
    out.push_back(Subnet{a, prefix, from_u32(to_u32(a) | ~mask_of(prefix))});
  }
  return out;
}

std::vector<base::SocketAddr> default_targets(const std::vector<InterfaceAddr>& interfaces) {
  std::vector<Ipv4> broadcasts{kLimitedBroadcast};
  for (const auto& s : usable_subnets(interfaces))
    if (std::find(broadcasts.begin(), broadcasts.end(), s.broadcast) == broadcasts.end())
      broadcasts.push_back(s.broadcast);
  std::vector<base::SocketAddr> targets;
  for (const auto& b : broadcasts)
    for (std::uint16_t port : kWolPorts) targets.push_back(base::SocketAddr::v4(b, port));
  return targets;
}

// Returns the reason for a refusal, or nullopt when the target may be used.
std::optional<std::string> refuse_target(const base::SocketAddr& target, const std::vector<Subnet>& subnets) {
  const bool port_ok = std::find(std::begin(kWolPorts), std::end(kWolPorts), target.port) != std::end(kWolPorts);
  if (!port_ok || !target.is_v4()) return std::string(kTargetNotAllowed);
  const Ipv4 a{target.ip[0], target.ip[1], target.ip[2], target.ip[3]};
  if (a == kLimitedBroadcast) return std::nullopt;
  const std::uint32_t v = to_u32(a);
  for (const auto& s : subnets) {
    const std::uint32_t mask = mask_of(s.prefix);
    // The network's own address is no host and no broadcast.
    if ((v & mask) == (to_u32(s.address) & mask) && (v & ~mask) != 0) return std::nullopt;
  }
  return std::string(kTargetNotAllowed);
}

}  // namespace tr::wol
