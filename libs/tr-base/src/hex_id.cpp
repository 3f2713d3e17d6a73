/*
 * Makes random lower-case hex text and checks text for that form; n counts random bytes, so the
 * text has 2n characters.
 */
#include "tr/base/hex_id.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::base {

namespace {
constexpr std::size_t kRandomChunk = 256;
}  // namespace

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t at = 0; at < n; at += kRandomChunk) {
    // The last piece is whatever remains: n = 600 asks for 256, 256 and 88.
    random_bytes(std::span(bytes).subspan(at, std::min(kRandomChunk, n - at)));
  }
  return to_hex(bytes);
}

bool is_lower_hex(std::string_view s, std::size_t len) {
  return s.size() == len &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace tr::base
