#pragma once
// Where magic packets may go. Without given targets they go to the limited
// broadcast 255.255.255.255 and to the directed broadcast of each of this
// computer's IPv4 networks, on UDP port 9 and then 7.
//
// Given targets are checked: only UDP port 7 or 9, and only the limited
// broadcast, the broadcast address of one of this computer's networks or an
// address on one of those networks. So the command cannot be used to send
// datagrams to arbitrary hosts and services elsewhere.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/base/socket_addr.hpp"
#include "tr/wol/magic_packet.hpp"

namespace tr::wol {

inline constexpr std::uint16_t kWolPorts[] = {9, 7};

using Ipv4 = std::array<std::uint8_t, 4>;

// One address of one interface, as getifaddrs reports it.
struct InterfaceAddr {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::optional<Ipv4> ipv4;
  std::optional<Ipv4> netmask;
};

// The interface list; linux_interfaces.hpp has the system's, tests give their own.
class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  virtual base::Result<std::vector<InterfaceAddr>, WolError> list() = 0;
};

// An IPv4 network this computer sits on.
struct Subnet {
  Ipv4 address{};
  int prefix = 0;
  Ipv4 broadcast{};
  bool operator==(const Subnet&) const = default;
};

// Interfaces that are up, not loopback, with an IPv4 address and netmask;
// 127/8, 169.254/16 and 0.0.0.0 and prefixes of 31 or 32 bits left out.
std::vector<Subnet> usable_subnets(const std::vector<InterfaceAddr>& interfaces);

// 255.255.255.255 first, then each network's broadcast once; port 9 then 7 each.
std::vector<base::SocketAddr> default_targets(const std::vector<InterfaceAddr>& interfaces);

inline constexpr std::string_view kTargetNotAllowed =
    "target not allowed: Wake-on-LAN goes only to port 7 or 9 of an IPv4 broadcast or on-link address of this "
    "computer's networks";

// nullopt when the target may be used, else why not.
std::optional<std::string> refuse_target(const base::SocketAddr& target, const std::vector<Subnet>& subnets);

}  // namespace tr::wol
