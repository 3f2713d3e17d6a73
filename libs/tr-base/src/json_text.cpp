/*
 * Appends JSON strings and floats straight to a text buffer, without building a JSON value first.
 */
#include "tr/base/json_text.hpp"

#include <charconv>
#include <cmath>

namespace tr::base {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_json_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 64 bytes always hold a float
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  // A whole number keeps a mark of being a float: 1 becomes 1.0, while 1e+20 already has its
  // exponent.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace tr::base
