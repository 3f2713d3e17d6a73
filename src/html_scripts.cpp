/*
 * Scans HTML text in one forward pass for script elements and turns script text into quoted
 * SHA-256 source strings. The scan finds an opening tag, walks to its end, checks its attributes,
 * then looks for the closing tag and resumes after it. The results are views into the caller's
 * buffer, so that buffer must outlive them. Nothing is shared between calls.
 */
#include "html_scripts.hpp"

#include <algorithm>
#include <cctype>

#include "tr/base/hash.hpp"

namespace tr::app {
namespace {

// The cast matters: std::tolower is undefined for a negative char, which UTF-8 bytes can be where
// char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the haystack is folded, so the needle must already be lower case or it cannot match.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; ++j) match = lower(hay[i + j]) == needle[j];
    if (match) return i;
  }
  return std::string_view::npos;
}

// True when the tag's attribute text names a src attribute.
bool has_src_attribute(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
           attrs[i] != '/')
      ++i;
    std::string name(attrs.substr(name_start, i - name_start));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    // The whole name is compared, so "data-src" does not count.
    if (name == "src") return true;
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      // The value is skipped as a unit, so src inside title="a src=b" is not taken for an
      // attribute name.
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        if (i < attrs.size()) ++i;
      } else {
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      }
    }
    if (i == name_start) ++i;  // no progress: skip the odd character
  }
  return false;
}

// Missing bytes in the last group count as zero and their characters become '='. The single byte
// 0x4D gives indexes 19 and 16, hence "TQ=="; a 32-byte digest gives 44 characters ending in one
// '='.
std::string base64(const std::uint8_t* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t a = data[i];
    const std::uint32_t b = i + 1 < n ? data[i + 1] : 0;
    const std::uint32_t c = i + 2 < n ? data[i + 2] : 0;
    const std::uint32_t v = (a << 16) | (b << 8) | c;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < html.size() && !std::isspace(static_cast<unsigned char>(html[after_name])) &&
        html[after_name] != '>' && html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    // The end of the opening tag: the first '>' outside quotes.
    std::size_t i = after_name;
    char quote = 0;
    while (i < html.size() && (quote != 0 || html[i] != '>')) {
      if (quote != 0 && html[i] == quote)
        quote = 0;
      else if (quote == 0 && (html[i] == '"' || html[i] == '\''))
        quote = html[i];
      ++i;
    }
    // An unfinished tag ends the scan; scripts already found are still returned.
    if (i >= html.size()) break;
    const std::string_view attrs = html.substr(after_name, i - after_name);
    const std::size_t body_start = i + 1;
    const std::size_t close = find_ci(html, "</script", body_start);
    if (close == std::string_view::npos) break;
    const std::string_view body = html.substr(body_start, close - body_start);
    // A body of only whitespace is not empty and is kept.
    if (!body.empty() && !has_src_attribute(attrs)) out.push_back(body);
    pos = close + 8;
  }
  return out;
}

// Every byte counts, line breaks included, so pass the body untrimmed.
std::string sha256_hash_source(std::string_view text) {
  const auto digest = base::sha256(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

}  // namespace tr::app
