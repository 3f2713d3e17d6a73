/*
 * Converts between the URI list text of a clipboard and plain file paths. parse_uri_list splits
 * the text into lines and lets file_uri_path decode each candidate, while format_uri_list goes the
 * other way. Lines that are no local file URI are skipped without an error, so the result can be
 * shorter than the input.
 */
#include <cstdio>

#include "tr/cliphandoff/clipboard.hpp"

namespace tr::cliphandoff {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%') {
      // In "/a%2" the percent sign is at i = 2 and i + 2 = 4 reaches the size, so the escape is
      // cut off and the URI is refused.
      if (i + 2 >= uri.size()) return std::nullopt;
      int hi = hex_value(uri[i + 1]), lo = hex_value(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const char decoded = static_cast<char>(hi * 16 + lo);
      // A NUL byte would cut the path short wherever it is used as a C string.
      if (decoded == '\0') return std::nullopt;
      path += decoded;
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      // A bare ? or # ends the path, while %3F and %23 are decoded above and stay part of the
      // name.
      break;
    } else if (static_cast<unsigned char>(uri[i]) < 0x20 || uri[i] == 0x7f) {
      return std::nullopt;
    } else {
      path += uri[i];
    }
  }
  return path;
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Only the first line can be such a verb, and which of the two it was is not passed on.
    const bool verb = first && (line == "copy" || line == "cut");
    first = false;
    if (verb || line.empty() || line.front() == '#') continue;
    if (auto p = file_uri_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

std::string format_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    // Unsigned matters for bytes above 0x7F: 0xC3 becomes "%C3", where a negative char would widen
    // to FFFFFFC3 and not fit the buffer.
    for (unsigned char c : p) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                         c == '-' || c == '_' || c == '.' || c == '~';
      if (plain) {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace tr::cliphandoff
