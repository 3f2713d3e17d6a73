/*
 * Turns text from outside, either a JSON payload or a list of arguments, into normalised absolute
 * URLs and hands the app's own links to the queue, the event sink and the main window. URLs
 * outside the six special schemes are split and rebuilt by parse_absolute_url;
 * parse_any_absolute_url sends those there and treats the special ones itself. An event payload is
 * parsed as a whole first, and only then does handle_deep_links test each scheme. The scheme tests
 * compare exact text, so they count on the parsers having lowercased the scheme before.
 */
#include "tr/shell/deep_links.hpp"

#include <algorithm>
#include <array>

#include "tr/base/json.hpp"
#include "tr/base/utf8.hpp"

namespace tr::shell {
namespace {

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class Set { C0, Fragment, Query, Path, Userinfo };

// Bytes outside 0x20 to 0x7E are encoded in every set, which covers each byte of a multi-byte
// UTF-8 character. '%' is in none of the sets, so an escape already in the input stays as it is:
// "%41" does not become "%2541".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view part, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : part) {
    // Going through unsigned char keeps the table index in range where char is signed: byte 0xC3
    // gives 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be literal or spelled "%2e" in either case, so only lengths 2, 4 and 6 can match.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return l == ".%2e" || l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return l == "%2e%2e";
  }
  return false;
}

// A path that begins with '/': its segments with "." and ".." resolved.
std::string hierarchical_path(std::string_view path) {
  std::vector<std::string> segments;
  // Starts after the leading '/', which the caller guarantees. The path "/" then yields one empty
  // segment and comes out as "/" again.
  std::size_t pos = 1;
  while (true) {
    const auto end = path.find('/', pos);
    const std::string_view seg = path.substr(pos, end == std::string_view::npos ? path.npos : end - pos);
    const bool last = end == std::string_view::npos;
    if (double_dot(seg)) {
      // Surplus ".." segments at the root are dropped. A final ".." or "." leaves an empty segment
      // so the result keeps its closing slash: "/a/b/.." becomes "/a/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string s;
      encode_into(s, seg, Set::Path);
      segments.push_back(std::move(s));
    }
    if (last) break;
    pos = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// An opaque host and an optional port; nullopt on a forbidden character or a bad port.
std::optional<std::string> authority(std::string_view auth) {
  std::string out;
  // The last '@' ends the user part; earlier ones are encoded as part of it, so "a@b@h" becomes
  // "a%40b@h".
  const auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = auth.substr(0, at);
    const auto colon = userinfo.find(':');
    std::string user, pass;
    encode_into(user, userinfo.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) encode_into(pass, userinfo.substr(colon + 1), Set::Userinfo);
    // An empty password loses its colon and an empty user part loses its '@': "u:@h" becomes
    // "u@h", and ":@h" becomes "h".
    if (!user.empty() || !pass.empty()) out += user + (pass.empty() ? "" : ":" + pass) + "@";
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth, port;
  // A bracketed host holds colons of its own, so the port can only be looked for after the closing
  // bracket.
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() ||
        !std::all_of(inner.begin(), inner.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
      return std::nullopt;
    const std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    out += lower;
  } else {
    const auto colon = auth.find(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    for (char c : host) {
      // The explicit length is needed because the first character is NUL; built from the plain
      // literal, the view would end there and be empty.
      static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
      if (kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    }
    if (host.empty() && (at != std::string_view::npos || !port.empty())) return std::nullopt;
    encode_into(out, host, Set::C0);
  }
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    // Leading zeros go, but one digit always stays: "0080" becomes "80" and "000" becomes "0". The
    // length test below comes before std::stoul, so the number always fits.
    std::size_t i = 0;
    while (i + 1 < port.size() && port[i] == '0') ++i;
    const std::string_view digits = port.substr(i);
    if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return std::nullopt;
    out += ":" + std::string(digits);
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_absolute_url(std::string_view input) {
  // Text that the lossy conversion would alter is refused rather than repaired.
  if (base::utf8_lossy(input) != input) return std::nullopt;
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, so all offsets from here on refer to
  // this copy and not to the input.
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), scheme) != kSpecialSchemes.end()) return std::nullopt;

  std::string_view rest = std::string_view(text).substr(colon + 1);
  std::string_view fragment, query;
  // The flags tell an empty part from an absent one: "x:a?" keeps its question mark.
  bool has_fragment = false, has_query = false;
  // The fragment must be cut off before the query is looked for, since a '?' after the '#' belongs
  // to the fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }

  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    auto auth = authority(rest.substr(0, slash));
    if (!auth) return std::nullopt;
    out += "//" + *auth;
    if (slash != std::string_view::npos) out += hierarchical_path(rest.substr(slash));
  } else if (rest.starts_with("/")) {
    // Resolving dots can leave an empty first segment: "/..//a" becomes "//a", which is then
    // written as "x:/.//a".
    std::string path = hierarchical_path(rest);
    // A path that would read as an authority keeps its meaning with "/.".
    if (path.starts_with("//")) out += "/.";
    out += path;
  } else {
    // Without a leading slash the path is opaque: dots are not resolved and spaces stay.
    encode_into(out, rest, Set::C0);
  }
  if (has_query) {
    out += '?';
    encode_into(out, query, Set::Query);
  }
  if (has_fragment) {
    out += '#';
    encode_into(out, fragment, Set::Fragment);
  }
  return out;
}

// Accepts special schemes too and reports failure as a text. The scheme test runs on the text as
// given, so leading blanks make it fail.
base::Result<std::string, std::string> parse_any_absolute_url(std::string_view text) {
  const auto colon = text.find(':');
  const auto bad_scheme = [&] {
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return true;
    for (char c : text.substr(0, colon))
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return true;
    return false;
  }();
  if (bad_scheme) return base::Err{std::string("relative URL without a base")};
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), scheme) == kSpecialSchemes.end()) {
    auto url = parse_absolute_url(text);
    if (!url) return base::Err{std::string("invalid URL")};
    return *url;
  }
  std::string_view rest = text.substr(colon + 1);
  std::size_t slashes = 0;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    rest.remove_prefix(1);
    ++slashes;
  }
  const bool file = scheme == "file";
  // A file URL names a host only after two slashes, and may name none.
  const auto end = file && slashes != 2 ? 0 : rest.find_first_of("/?#\\");
  std::string_view auth = rest.substr(0, end);
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    if (file) return base::Err{std::string("invalid URL")};
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  // With a closing bracket present nothing is split off, and the loop below lets colons through
  // for a host that starts with '['.
  if (const auto pc = auth.rfind(':'); pc != std::string_view::npos && auth.find(']') == std::string_view::npos) {
    host = auth.substr(0, pc);
    port = auth.substr(pc + 1);
    if (file) return base::Err{std::string("invalid URL")};
  }
  if (host.empty() && !file) return base::Err{std::string("empty host")};
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@\\^|").find(c) != std::string_view::npos)
      if (!(host.front() == '[' && c == ':')) return base::Err{std::string("invalid domain character")};
  }
  if (!port.empty() &&
      (!std::all_of(port.begin(), port.end(), is_digit) || port.size() > 5 || std::stoul(std::string(port)) > 65535))
    return base::Err{std::string("invalid port number")};
  std::string out = scheme + "://";
  for (char c : auth) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (tail.empty() || tail.front() != '/') out += '/';
  out += tail;
  return out;
}

// The comparison is case-sensitive, so the link must have been through a parser first. A link of
// exactly kMaxDeepLinkBytes still passes.
bool deep_link_accepted(std::string_view url_text) {
  if (url_text.size() > kMaxDeepLinkBytes) return false;
  const auto colon = url_text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url_text.substr(0, colon);
  return scheme == "tovak" || scheme == "pairing";
}

void handle_deep_links(ipc::DeepLinkQueue& queue, ipc::EventSink* events, ShellWindows* windows,
                       std::span<const std::string> urls) {
  for (const auto& url : urls) {
    if (!deep_link_accepted(url)) continue;
    // The push comes first and does not depend on the rest, so a null sink or a failed emit does
    // not keep the link out of the queue. Both pointers may be null.
    queue.push(url);
    if (events) (void)events->emit(kPairingOpenEvent, base::dump_json(base::Json(url)));
    if (windows) windows->show_main_window();
  }
}

// All or nothing: one element that is not a string or not a valid URL voids the whole payload. An
// empty array gives an empty list, not nullopt.
std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload) {
  auto parsed = base::parse_json(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    // A valid link of another scheme (an https page beside the app's links)
    // passes here and is skipped on its own by the scheme test.
    auto url = parse_any_absolute_url(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

void on_deep_link_event(ipc::DeepLinkQueue& queue, ipc::EventSink* events, ShellWindows* windows,
                        std::string_view payload) {
  if (auto urls = parse_deep_link_payload(payload)) handle_deep_links(queue, events, windows, *urls);
}

// Returns the normalised form of the arguments that are links. Entries in `schemes` must be
// lowercase, and a special scheme listed there never matches because parse_absolute_url refuses
// it.
std::vector<std::string> links_in_arguments(std::span<const std::string> args,
                                            std::span<const std::string_view> schemes) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    auto url = parse_absolute_url(arg);
    if (!url) continue;
    // This view points into *url, so it must be used before the string is moved away.
    const std::string_view scheme = std::string_view(*url).substr(0, url->find(':'));
    if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) links.push_back(std::move(*url));
  }
  return links;
}

// Builds the array form that parse_deep_link_payload reads.
std::string deep_link_payload(std::span<const std::string> urls) {
  base::Json array = base::Json::array();
  for (const auto& u : urls) array.push_back(u);
  return base::dump_json(array);
}

}  // namespace tr::shell
