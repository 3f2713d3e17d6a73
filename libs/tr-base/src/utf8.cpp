/*
 * Repairs, decodes and encodes UTF-8. Decoding first passes the bytes through the repair step,
 * which replaces each broken sequence with U+FFFD, so the decoder can rely on whole, well-formed
 * characters. Encoding likewise swaps values that are not valid characters for U+FFFD, so what it
 * appends is well-formed.
 */
#include "tr/base/utf8.hpp"

#include <cstdint>

namespace tr::base {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b0 = byte_at(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The second byte has narrower limits after some leads: 0xE0 needs at least 0xA0, since E0 80
    // 80 would be an overlong form of a shorter code. Leads that match no branch, such as 0xC0 or
    // a stray continuation byte, leave need at 0 and so are invalid.
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t taken = 1;
    bool valid = need > 0;
    for (std::size_t k = 0; valid && k < need; ++k) {
      if (i + taken >= bytes.size()) {
        valid = false;
        break;
      }
      const std::uint8_t b = byte_at(i + taken);
      const std::uint8_t min = k == 0 ? lo : 0x80;
      const std::uint8_t max = k == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        valid = false;
        break;
      }
      ++taken;
    }
    if (valid) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(kReplacement);
    }
    // A broken sequence consumes only the bytes accepted so far, and the byte that broke it is
    // looked at again as a new start. E2 82 41 thus gives one U+FFFD and then A. At least one byte
    // is consumed each round, so the loop ends.
    i += taken;
  }
  return out;
}

std::u32string utf8_code_points(std::string_view bytes) {
  const std::string valid = utf8_lossy(bytes);
  std::u32string out;
  // An upper bound: no character takes less than one byte.
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<std::uint8_t>(valid[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3Fu);
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above the Unicode range have no valid UTF-8 form.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // The lead takes the top four bits and two bytes follow with six each: U+20AC becomes E2 82
    // AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_from_code_points(std::u32string_view text) {
  std::string out;
  // Exact for ASCII only; other characters take two to four bytes and the string grows as needed.
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace tr::base
