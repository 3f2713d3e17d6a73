#pragma once
// Wake-on-LAN magic packets: six 0xFF bytes, then the target's MAC address
// sixteen times, 102 bytes in all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::wol {

inline constexpr std::size_t kMagicPacketBytes = 102;

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, kMagicPacketBytes>;

struct WolError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const WolError&) const = default;
};

inline constexpr std::string_view kMacWrongLength = "MAC address must have 6 bytes (12 hex digits)";
inline constexpr std::string_view kMacNotHex = "MAC address has a non-hex character";
inline constexpr std::string_view kMacGroupOrZero =
    "MAC address is broadcast, zero or multicast and cannot be a WoL target";

// Blanks around the text are trimmed and ':', '-' and '.' anywhere dropped;
// the rest must be 12 hex digits of a unicast, non-zero address.
base::Result<MacAddress, WolError> parse_mac(std::string_view text);

MagicPacket magic_packet(const MacAddress& mac);

}  // namespace tr::wol
