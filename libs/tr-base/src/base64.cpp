/*
 * Turns bytes into base64 text and back, with the standard alphabet and '=' padding. Both
 * directions hold a group of three bytes or four characters in one 24-bit number, first item in
 * the highest bits. Decoding looks characters up in a table built at compile time from the
 * encoder's own alphabet and gives nothing at the first fault.
 */
#include "tr/base/base64.hpp"

#include <array>
#include <cstdint>

namespace tr::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One or two bytes left over still make a full group of four characters: one byte gives two
  // characters and "==", two give three and "=".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, SpareBits spare) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    std::size_t pad = 0;
    while (pad < 4 && text[g + 3 - pad] == '=') ++pad;
    // More than two '=' leave too few bits for a byte, and padding before the last group would
    // hide text after it.
    if (pad > 2 || (pad > 0 && !last)) return std::nullopt;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      std::int8_t v = kValues[static_cast<unsigned char>(text[g + k])];
      if (v < 0) return std::nullopt;  // also an "=" inside the group
      n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    // The low bits that yield no byte must be zero here, so that one byte string has one text:
    // "QQ==" gives 0x410000 and passes, "QR==" gives 0x411000 and is refused.
    if (spare == SpareBits::must_be_zero && (n & (pad == 2 ? 0xFFFFu : pad == 1 ? 0xFFu : 0u)) != 0)
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace tr::base
