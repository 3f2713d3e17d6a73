#include "tr/base/text.hpp"

#include <cstdint>
#include <cstdio>

#include "tr/base/utf8.hpp"

namespace tr::base {

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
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

bool needs_escape(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;  // ALM, LRM, RLM
  if (c >= 0x2028 && c <= 0x202E) return true;                 // separators, LRE..RLO
  if (c >= 0x2066 && c <= 0x2069) return true;                 // LRI..PDI
  return false;
}

}  // namespace

std::string escape_display_text(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3Fu);
    if (c == '\\') {
      out += "\\\\";
    } else if (needs_escape(c)) {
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

}  // namespace tr::base
