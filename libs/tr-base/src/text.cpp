/*
 * Helpers for building, trimming, encoding and escaping text. The Unicode trims work on raw UTF-8,
 * measuring one white-space character at an end and cutting it until none is left. The display
 * escapes first repair the text to valid UTF-8, then decode it character by character and replace
 * those that a chosen test picks.
 */
#include "tr/base/text.hpp"

#include <cstdint>
#include <cstdio>

#include "tr/base/utf8.hpp"

namespace tr::base {

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  auto at = out.find("{}");
  // Only the first mark is replaced, and a mark inside value stays as text. A pattern without one
  // comes back unchanged.
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string with_details(std::string_view words, std::string_view details) {
  std::string out(words);
  out += kDetailsMark;
  out += details;
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      char buf[4];
      // Works on bytes, so a character of several bytes gives several groups: C3 A9 becomes
      // %C3%A9. The buffer holds exactly those three characters and the terminator.
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at the front (0 when none).
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  // Four-byte characters count as no space, since the highest white-space code in the table is
  // 0x3000, which takes three bytes.
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || s.size() < len) return 0;
  std::uint32_t c = len == 2 ? (b & 0x1Fu) : (b & 0x0Fu);
  for (std::size_t k = 1; k < len; ++k) {
    const auto n = static_cast<unsigned char>(s[k]);
    if ((n & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 83 goes 0x2, 0x80, 0x2003, which is a space of
    // length 3.
    c = (c << 6) | (n & 0x3Fu);
  }
  return is_white_space(c) ? len : 0;
}

// Length of the white-space character at the back (0 when none).
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The character must reach exactly to the end. For the bytes 20 80 the front test finds a
    // space of length 1, not 2, so the stray byte is not trimmed along with it.
    return space_at_front(s.substr(s.size() - len)) == len ? len : 0;
  }
  return 0;
}

}  // namespace

// Returns a view into the same storage, so the text behind s must outlive the result.
std::string_view trim_unicode_space_end(std::string_view s) {
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

namespace {

bool needs_escape(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029) return true;  // line and paragraph separators
  return is_bidi_control(c);
}

// Each character of valid UTF-8 that `escape` picks becomes "\u{hex}"; a
// backslash is doubled when `double_backslash`.
template <class Pick>
std::string escape_picked(std::string_view text, Pick escape, bool double_backslash) {
  // After this repair each lead byte is followed by all its continuation bytes, so the decoding
  // below needs no bounds checks.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3Fu);
    // Tested before the pick, so that a doubled backslash doesn't depend on it.
    if (c == '\\' && double_backslash) {
      out += "\\\\";
    } else if (escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

bool is_bidi_control(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F  // ALM, LRM, RLM
         || (c >= 0x202A && c <= 0x202E)            // LRE, RLE, PDF, LRO, RLO
         || (c >= 0x2066 && c <= 0x2069);           // LRI, RLI, FSI, PDI
}

std::string escape_display_text(std::string_view text) { return escape_picked(text, needs_escape, true); }

// Line breaks, tabs and backslashes stay as they are here, so a literal escape in the input looks
// the same as one made here.
std::string escape_bidi_controls(std::string_view text) { return escape_picked(text, is_bidi_control, false); }

bool is_token_text(std::string_view text, std::size_t max_len) {
  // The limit counts bytes, and empty text is never a token.
  if (text.empty() || text.size() > max_len) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace tr::base
