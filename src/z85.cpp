/*
 * Converts between bytes and Z85 text, four bytes to five characters at a time, and makes random
 * keys in that form. Both directions refuse a wrong length before producing anything, and decoding
 * looks characters up in kDecode, a table built at compile time from the same alphabet the encoder
 * uses.
 */
#include "z85.hpp"

#include <array>

#include "tr/base/random.hpp"

namespace tr::app {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// -1 marks a byte outside the alphabet; digits run from 0 to 84, so they fit a signed 8-bit entry.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();

}  // namespace

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                         (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    for (int d = 4; d >= 0; --d) {
      group[d] = kAlphabet[word % 85];
      word /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // 64 bits wide because five digits can reach 85^5 - 1 = 4'437'053'124, above the 32-bit
    // maximum of 4'294'967'295; a 32-bit word would wrap before the range check.
    std::uint64_t word = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      const std::int8_t v = kDecode[static_cast<unsigned char>(text[i + d])];
      if (v < 0) return std::nullopt;
      word = word * 85 + static_cast<std::uint64_t>(v);
    }
    if (word > 0xFFFF'FFFFull) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(word >> 24));
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word));
  }
  return out;
}

std::string new_invoke_key() {
  auto bytes = base::random_array<kInvokeKeyBytes>();
  // The dereference relies on kInvokeKeyBytes being a multiple of four; 16 bytes give 20
  // characters.
  std::string key = *z85_encode(bytes);
  bytes.fill(0);
  return key;
}

}  // namespace tr::app
