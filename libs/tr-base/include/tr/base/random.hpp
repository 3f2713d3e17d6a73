#pragma once
// Every key, nonce, code and token comes from the OS random source (getrandom).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tr::base {

// Fills `out` from the kernel's random source; aborts if the kernel refuses,
// since no caller can go on safely without randomness.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a{};
  random_bytes(a);
  return a;
}

std::uint32_t random_u32();
std::uint64_t random_u64();
// Uniform in [0, bound); bound must be at least 1.
std::uint32_t random_below(std::uint32_t bound);

}  // namespace tr::base
