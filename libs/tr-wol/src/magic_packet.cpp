/*
 * Turns text into six address bytes and lays such bytes out as a packet. Parsing tests length,
 * then digits, then the kind of address, so the first failed test picks the message. Building the
 * packet tests nothing and takes the address as given.
 */
#include "tr/wol/magic_packet.hpp"

#include <algorithm>

namespace tr::wol {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<MacAddress, WolError> parse_mac(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::string digits;
  for (char c : text)
    if (c != ':' && c != '-' && c != '.') digits.push_back(c);
  // Length in bytes: a non-ASCII character of 12 bytes in all reaches the hex test.
  if (digits.size() != 12) return base::Err{WolError{std::string(kMacWrongLength)}};
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Two digits make one byte: "1a" gives 1 and 10, and 1 << 4 | 10 is 26, or 0x1A.
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Err{WolError{std::string(kMacNotHex)}};
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The lowest bit of the first byte marks multicast; broadcast has it set too.
  const bool group = (mac[0] & 1u) != 0;
  const bool zero = std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
  if (group || zero) return base::Err{WolError{std::string(kMacGroupOrZero)}};
  return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
  MagicPacket p{};
  std::fill_n(p.begin(), 6, std::uint8_t{0xFF});
  // Copy r starts at 6 + 6 * r, so the last, r = 15, fills bytes 96 to 101.
  for (std::size_t r = 0; r < 16; ++r) std::copy(mac.begin(), mac.end(), p.begin() + 6 + 6 * r);
  return p;
}

}  // namespace tr::wol
