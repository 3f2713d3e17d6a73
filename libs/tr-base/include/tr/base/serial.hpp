#pragma once
// Serial-number arithmetic on 32-bit sequence numbers that wrap (RFC 1982):
// `b` is after `a` when it lies less than half the number space ahead.

#include <cstdint>

namespace tr::base {

// True when `b` comes after `a`.
constexpr bool serial_after(std::uint32_t b, std::uint32_t a) {
  return b != a && static_cast<std::uint32_t>(b - a) < 0x8000'0000u;
}
// True when `b` is `a` or comes before it.
constexpr bool serial_at_or_before(std::uint32_t b, std::uint32_t a) { return !serial_after(b, a); }
// How far `b` lies ahead of `a` (0 when it does not).
constexpr std::uint32_t serial_ahead(std::uint32_t b, std::uint32_t a) {
  return serial_after(b, a) ? static_cast<std::uint32_t>(b - a) : 0;
}

// Input sequence numbers never use 0: after 2^32 - 1 comes 1.
constexpr std::uint32_t next_nonzero_seq(std::uint32_t n) { return n == 0xFFFF'FFFFu ? 1 : n + 1; }

}  // namespace tr::base
