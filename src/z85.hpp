#pragma once
// Z85 text for binary values (ZeroMQ RFC 32): every four bytes, read as one
// big-endian 32-bit word, become five characters of an 85-letter alphabet,
// most significant digit first. The program's invoke key is the Z85 text of
// 16 random bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr::app {

// nullopt when the length is not a multiple of four.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
// nullopt when the length is not a multiple of five, a character is outside
// the alphabet or a group exceeds 32 bits.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

inline constexpr std::size_t kInvokeKeyBytes = 16;
inline constexpr std::size_t kInvokeKeyLength = 20;

// A fresh key: Z85 of 16 bytes from the OS random source (the process stops
// when the kernel refuses randomness).
std::string new_invoke_key();

}  // namespace tr::app
