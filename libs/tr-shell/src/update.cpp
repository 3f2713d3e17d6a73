/*
 * Finds, verifies and installs program updates. updater_build turns the settings into a checked
 * endpoint, key and target; check_feed fetches the feed, parses it and keeps a release only if it
 * is newer than the running version; update_download fetches the file and verifies its signature;
 * update_replace writes it over the installed program. update_check_info reports the outcome of a
 * check as a status, update_install runs the whole chain, and update_selftest runs it as text
 * without replacing anything. No state is kept between calls, so each entry point builds its own
 * Updater and asks the feed again.
 */
#include "tr/shell/update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "tr/base/base64.hpp"
#include "tr/base/file.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/shell/deep_links.hpp"

namespace tr::shell {
namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

bool is_https_url(std::string_view url) { return url.starts_with("https://"); }

// The core numbers compare as a vector, from left to right, which is the precedence of major,
// minor and patch.
struct Version {
  std::vector<std::uint64_t> core;
  std::string pre;  // empty: a release
};

// Reads "v1.2.3-rc.1+7" as core {1, 2, 3} and pre "rc.1". The part from '+' on is cut before the
// search for '-', because build metadata may itself hold a dash: "1.2.3+a-b" is a plain release.
std::optional<Version> parse_version(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  if (const auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Version out;
  if (const auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    // A dash with nothing after it is refused; otherwise "1.2.3-" would pass for the release
    // 1.2.3, since an empty pre means a release.
    if (out.pre.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  while (true) {
    const auto dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The whole part must be consumed, so "1.2x.3" fails, as do an empty part in "1..3" and a
    // number too large for 64 bits.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.core.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (out.core.size() != 3) return std::nullopt;
  return out;
}

// Pre-release identifiers compare as the semantic-versioning rules say.
int compare_pre(std::string_view a, std::string_view b) {
  // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1, so the empty side
  // wins.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = !ia.empty() && ia.find_first_not_of("0123456789") == std::string_view::npos;
    const bool nb = !ib.empty() && ib.find_first_not_of("0123456789") == std::string_view::npos;
    int c = 0;
    if (na && nb) {
      // Digit runs compare by length first and then as text, which needs no conversion and so
      // cannot overflow: "9" is below "10" because it is shorter. This order relies on numbers
      // written without leading zeros.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      // An all-digit identifier ranks below one with other characters, so "1" comes before "beta".
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    // When the identifiers so far are equal, the side that runs out first is lower: "rc" is below
    // "rc.1". If both end together, they are equal.
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Callers test with digits() first and pass at most four characters, so the conversion neither
// fails nor overflows. Other input could quietly give 0.
int num(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

UpdateInfo nothing_found(std::string_view current, UpdateStatus status = UpdateStatus::UpToDate,
                         std::optional<std::string> error = std::nullopt) {
  UpdateInfo info;
  info.current = std::string(current);
  info.status = status;
  info.error = std::move(error);
  return info;
}

// The check itself, telling a feed that was not reached (or answered with a
// failure status) from an answer that could not be used.
struct CheckFailure {
  bool reached = false;
  std::string text;
};

// An empty optional means that there is nothing to install, either because the feed said so or
// because its release is not newer. The reached flag in a failure lets update_check_info tell
// Unreachable from Failed.
base::Result<std::optional<Release>, CheckFailure> check_feed(const Updater& updater, UpdateHttp& http) {
  auto reply = http.get(updater.endpoint, "application/json", kMaxFeedBytes);
  if (!reply) return base::Err{CheckFailure{false, "the update feed could not be reached: " + reply.error()}};
  // 204 must be handled before the body is parsed: it lies within 200 to 299 and so passes the
  // range test below, but it carries no JSON.
  if (reply->status == 204) return std::optional<Release>();
  if (reply->status < 200 || reply->status > 299)
    return base::Err{CheckFailure{false, "the update feed answered with status: " + std::to_string(reply->status) +
                                             " " + std::string(reason_phrase(reply->status))}};
  auto release = parse_update_feed(reply->body, kUpdatePlatform);
  if (!release) return base::Err{CheckFailure{true, std::move(release.error())}};
  auto newer = version_newer(release->version, updater.current_version);
  // parse_update_feed has already accepted the release's version, so a missing answer here can
  // only come from the running version, and the message names that one.
  if (!newer) return base::Err{CheckFailure{true, "the running version is not comparable: " + updater.current_version}};
  if (!*newer) return std::optional<Release>();
  release->current_version = updater.current_version;
  return std::optional<Release>(std::move(*release));
}

}  // namespace

std::optional<std::string> update_endpoint_from_env() {
  const char* v = std::getenv("TR_UPDATE_ENDPOINT");
  // A value that is not valid UTF-8 changes under the lossy conversion, no longer equals itself,
  // and is treated like an unset variable.
  if (v == nullptr || base::utf8_lossy(v) != v) return std::nullopt;
  return std::string(v);
}

// An environment endpoint that is not blank replaces the whole configured list, but it must still
// be https and does not touch the key. A blank one leaves the configured list in force. The key
// setting is base64 around the text of a minisign public key file, so it is decoded before it is
// parsed.
base::Result<Updater, std::string> updater_build(const UpdaterSettings& settings,
                                                 std::optional<std::string> env_endpoint) {
  std::vector<std::string> endpoints = settings.endpoints;
  if (env_endpoint) {
    const std::string trimmed(base::trim_unicode_space(*env_endpoint));
    if (!trimmed.empty()) {
      auto url = parse_any_absolute_url(trimmed);
      // A file URL gets the same "invalid URL" error as text that does not parse, rather than the
      // later message about insecure endpoints.
      if (url && url->starts_with("file:")) url = base::Err{std::string("invalid URL")};
      if (!url) return base::Err{base::fill("bad TR_UPDATE_ENDPOINT: {}", url.error())};
      endpoints = {*url};
    }
  }
  if (endpoints.empty()) return base::Err{std::string("no update endpoint is configured")};
  // One endpoint without https fails the whole setup, even though only the first in the list is
  // used below.
  for (const auto& e : endpoints)
    if (!is_https_url(e)) return base::Err{std::string(kInsecureEndpointText)};
  if (settings.pubkey.empty()) return base::Err{std::string(kNoUpdateKeyText)};
  auto key_file = base::base64_decode(settings.pubkey);
  if (!key_file) return base::Err{std::string("the update verification key is not base64")};
  auto key = parse_minisign_public_key(std::string(key_file->begin(), key_file->end()));
  if (!key) return base::Err{std::move(key.error())};
  Updater u;
  u.endpoint = endpoints.front();
  u.key = *key;
  // On Linux this link points at the running executable; update_replace resolves it to the real
  // path before writing.
  u.target = settings.target.empty() ? std::filesystem::path("/proc/self/exe") : settings.target;
  u.current_version = settings.current_version;
  return u;
}

// Equal versions give false, and nullopt means that either side could not be parsed. The numbers
// compare as numbers, so 1.10.0 is newer than 1.9.3; pre-release parts matter only when the cores
// are equal.
std::optional<bool> version_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  if (!a || !b) return std::nullopt;
  if (a->core != b->core) return a->core > b->core;
  return compare_pre(a->pre, b->pre) > 0;
}

// Checks the time strictly and renders it in another layout without changing its time zone:
// "2024-03-05T07:08:09.250Z" becomes "2024-03-05 7:08:09.25 +00:00:00". The hour loses its leading
// zero, the fraction loses trailing zeros, and the offset gains seconds.
std::optional<std::string> render_release_date(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  const std::string_view year = t.substr(0, 4), month = t.substr(5, 2), day = t.substr(8, 2);
  const std::string_view hour = t.substr(11, 2), minute = t.substr(14, 2), second = t.substr(17, 2);
  for (auto p : {year, month, day, hour, minute, second})
    if (!digits(p)) return std::nullopt;
  const int y = num(year), mo = num(month), d = num(day), h = num(hour), mi = num(minute), s = num(second);
  // February has 29 here, and the leap rule is applied separately below: February 29 is valid in
  // 2000 but not in 2100.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested before the table lookup, which would otherwise read outside the
  // array for month 0 or 13. A leap second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  std::string_view rest = t.substr(19);
  std::string frac = "0";
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // The count includes the dot, so 1 means that no digit followed it and more than 10 means more
    // than nine digits.
    if (n == 1 || n > 10) return std::nullopt;
    frac = std::string(rest.substr(1, n - 1));
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    rest.remove_prefix(n);
  }
  std::string offset;
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && digits(rest.substr(1, 2)) &&
             digits(rest.substr(4, 2)) && num(rest.substr(1, 2)) <= 23 && num(rest.substr(4, 2)) <= 59) {
    offset = std::string(rest.substr(0, 3)) + ":" + std::string(rest.substr(4, 2)) + ":00";
  } else {
    return std::nullopt;
  }
  return std::string(year) + "-" + std::string(month) + "-" + std::string(day) + " " + std::to_string(h) + ":" +
         std::string(minute) + ":" + std::string(second) + "." + frac + " " + offset;
}

// Needs a version and, under the given platform, a url and a signature; notes and pub_date may be
// absent, but a wrong type or a bad date fails the whole feed. The url is taken as it stands here,
// and its https check comes in update_download.
base::Result<Release, std::string> parse_update_feed(std::string_view text, std::string_view platform) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::Err{"the update feed is not valid JSON: " + parsed.error().text};
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Err{std::string("the update feed is not a JSON object")};
  auto version = base::read_string(j, "version");
  if (!version) return base::Err{"the update feed is not valid: " + version.error().text};
  if (!parse_version(*version)) return base::Err{"the update feed's version is not valid: " + *version};
  Release r;
  r.version = *version;
  if (const auto* notes = base::optional_field(j, "notes")) {
    if (!notes->is_string())
      return base::Err{std::string("the update feed is not valid: field `notes` must be a string")};
    r.notes = notes->get<std::string>();
  }
  if (const auto* date = base::optional_field(j, "pub_date")) {
    if (!date->is_string())
      return base::Err{std::string("the update feed is not valid: field `pub_date` must be a string")};
    r.date = render_release_date(date->get_ref<const std::string&>());
    if (!r.date) return base::Err{"the update feed's pub_date is not an RFC 3339 time: " + date->get<std::string>()};
  }
  auto platforms = base::field(j, "platforms");
  if (!platforms || !(*platforms)->is_object())
    return base::Err{std::string("the update feed is not valid: field `platforms` must be an object")};
  auto entry = (*platforms)->find(std::string(platform));
  if (entry == (*platforms)->end() || !entry->is_object())
    return base::Err{"the update feed has no release for " + std::string(platform)};
  auto url = base::read_string(*entry, "url");
  auto signature = base::read_string(*entry, "signature");
  if (!url) return base::Err{"the update feed is not valid: " + url.error().text};
  if (!signature) return base::Err{"the update feed is not valid: " + signature.error().text};
  auto sig_text = base::base64_decode(*signature);
  if (!sig_text) return base::Err{std::string("the update feed's signature is not base64")};
  r.url = *url;
  // The feed carries the signature file as base64. It is stored decoded, which is the form that
  // update_download passes to the minisign parser.
  r.signature.assign(sig_text->begin(), sig_text->end());
  return r;
}

// Reads tab-separated key:value fields and skips unknown keys and fields without a colon.
// "version:1.2.0", a tab, "file:x", a tab and "platform:p" give version 1.2.0 and platform p. Only
// the first colon splits a field, so values may contain more of them. A repeated version or
// platform is refused, as there would be no telling which one counts.
base::Result<SignedRelease, std::string> parse_signed_release(std::string_view comment) {
  std::optional<std::string> version, platform;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (const auto colon = field.find(':'); colon != std::string_view::npos) {
      const std::string_view key = field.substr(0, colon);
      std::optional<std::string>* slot = key == "version" ? &version : key == "platform" ? &platform : nullptr;
      if (slot) {
        if (*slot) return base::Err{"the update's signature names its " + std::string(key) + " twice"};
        *slot = std::string(field.substr(colon + 1));
      }
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (!version || !platform || version->empty() || platform->empty())
    return base::Err{std::string("the update's signature does not name the version and platform it was made for")};
  return SignedRelease{std::move(*version), std::move(*platform)};
}

// Same check as check_feed, for callers that need only the error text and not whether the feed was
// reached.
base::Result<std::optional<Release>, std::string> update_check_release(const Updater& updater, UpdateHttp& http) {
  auto found = check_feed(updater, http);
  if (!found) return base::Err{std::move(found.error().text)};
  return std::move(*found);
}

// Refuses a release on its url, signed platform or signed version before spending the download,
// then verifies the received bytes against the key. Bytes are returned only after that
// verification, so callers may pass them on to update_replace.
base::Result<base::Bytes, std::string> update_download(const Updater& updater, UpdateHttp& http,
                                                       const Release& release) {
  if (!is_https_url(release.url)) return base::Err{std::string(kInsecureEndpointText)};
  auto signature = parse_minisign_signature(release.signature);
  if (!signature) return base::Err{std::move(signature.error())};
  // Checked before the download; the comment itself is authenticated with
  // the file below, so a comment edited to match the feed is refused there.
  auto named = parse_signed_release(signature->trusted_comment);
  if (!named) return base::Err{std::move(named.error())};
  if (named->platform != kUpdatePlatform)
    return base::Err{"the update is signed for " + named->platform + ", not for " + std::string(kUpdatePlatform)};
  // Ties the feed to the signature: a feed that offers 2.0.0 with the validly signed file of 1.5.0
  // stops here.
  if (named->version != release.version)
    return base::Err{"the update is signed as version " + named->version + ", but the feed offers it as " +
                     release.version};
  // Comparing the optional with true also refuses a version that cannot be parsed, since an empty
  // optional is not equal to true. The signed version is tested here, so a release that did not
  // come from check_feed must be newer as well.
  if (version_newer(named->version, updater.current_version) != true)
    return base::Err{"the update is signed as version " + named->version +
                     ", which is not newer than the running version " + updater.current_version};
  auto reply = http.get(release.url, "application/octet-stream", kMaxReleaseBytes);
  if (!reply) return base::Err{"the update could not be downloaded: " + reply.error()};
  if (reply->status < 200 || reply->status > 299)
    return base::Err{"`Download request failed with status: " + std::to_string(reply->status) + " " +
                     std::string(reason_phrase(reply->status)) + "`"};
  base::Bytes bytes(reply->body.begin(), reply->body.end());
  if (auto ok = minisign_verify(updater.key, bytes, *signature); !ok) return base::Err{std::move(ok.error())};
  return bytes;
}

// Expects bytes that have already been verified, as it does no check of its own. Resolving the
// path first matters because the default target is a link under /proc, and the new file has to
// take the place of what it points to.
base::Result<void, std::string> update_replace(const std::filesystem::path& target, base::ByteView bytes) {
  std::error_code ec;
  // The running program's link resolves to the file to replace.
  const std::filesystem::path real = std::filesystem::canonical(target, ec);
  if (ec) return base::Err{"cannot find the installed program " + target.string() + ": " + ec.message()};
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return base::Err{"cannot read " + real.string() + ": " + std::strerror(errno)};
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The mode of the old file is passed on, including the setuid, setgid and sticky bits, so that
  // the new program stays executable.
  if (auto w = base::write_file_atomic(real, view, st.st_mode & 07777); !w)
    return base::Err{"cannot replace " + real.string() + ": " + w.error().text};
  return base::ok_result;
}

std::string_view to_string(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::Available: return "available";
    case UpdateStatus::UpToDate: return "upToDate";
    case UpdateStatus::Off: return "off";
    case UpdateStatus::Unreachable: return "unreachable";
    case UpdateStatus::Failed: return "failed";
  }
  // Reached only for a value outside the enumeration.
  return "failed";
}

// Absent values are written as null rather than left out, so a reader finds the same keys in each
// answer.
base::Json UpdateInfo::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? base::Json(*v) : base::Json(nullptr); };
  base::Json j = base::Json::object();
  j["available"] = available;
  j["current"] = current;
  j["version"] = opt(version);
  j["notes"] = opt(notes);
  j["date"] = opt(date);
  j["status"] = std::string(to_string(status));
  j["error"] = opt(error);
  return j;
}

// Does not return errors as such: each failure becomes a status with its text in error, and is
// also passed to set_last_error if that is given. Finding no newer release is not a failure and
// leaves the last error alone.
UpdateInfo update_check_info(const UpdaterSettings& settings, std::optional<std::string> env_endpoint, UpdateHttp& http,
                             const LastErrorFn& set_last_error) {
  // A build without a verification key cannot take any update: updates are
  // off, whatever the feed would say.
  const bool off = settings.pubkey.empty();
  auto updater = updater_build(settings, std::move(env_endpoint));
  if (!updater) {
    if (set_last_error) set_last_error(updater.error());
    // Without a key the status is Off even if setup stopped earlier for another reason, such as a
    // missing endpoint; the error text still names that reason.
    return nothing_found(settings.current_version, off ? UpdateStatus::Off : UpdateStatus::Failed, updater.error());
  }
  auto found = check_feed(*updater, http);
  if (!found) {
    if (set_last_error) set_last_error(found.error().text);
    return nothing_found(settings.current_version,
                         found.error().reached ? UpdateStatus::Failed : UpdateStatus::Unreachable,
                         std::move(found.error().text));
  }
  if (!*found) return nothing_found(settings.current_version);
  const Release& r = **found;
  UpdateInfo info;
  info.available = true;
  info.status = UpdateStatus::Available;
  info.current = r.current_version;
  info.version = r.version;
  info.notes = r.notes;
  info.date = r.date;
  return info;
}

// Checks the feed again instead of taking the result of an earlier check, so what gets installed
// is what the feed offers now. Each step returns early on failure, and the installed program is
// touched only in the last one.
base::Result<void, std::string> update_install(const UpdaterSettings& settings, std::optional<std::string> env_endpoint,
                                               UpdateHttp& http) {
  auto updater = updater_build(settings, std::move(env_endpoint));
  if (!updater) return base::Err{std::move(updater.error())};
  auto found = update_check_release(*updater, http);
  if (!found) return base::Err{std::move(found.error())};
  if (!*found) return base::Err{std::string(kNoUpdateText)};
  auto bytes = update_download(*updater, http, **found);
  if (!bytes) return base::Err{std::move(bytes.error())};
  return update_replace(updater->target, *bytes);
}

std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char ch : *text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\")";
}

// Writes one line for the check and, if value is "download" and an update is available, a second
// one for a verified download. The downloaded bytes are only counted, never installed. The check
// must run before last_error is called, because it may set the very error that is printed.
std::string update_selftest(std::string_view value, const UpdaterSettings& settings,
                            std::optional<std::string> env_endpoint, UpdateHttp& http,
                            const LastErrorFn& set_last_error,
                            const std::function<std::optional<std::string>()>& last_error) {
  const UpdateInfo info = update_check_info(settings, env_endpoint, http, set_last_error);
  std::string out = "TR_UPDATE_SELFTEST check available=" + std::string(info.available ? "true" : "false") +
                    " current=" + info.current + " version=" + debug_option(info.version) +
                    " error=" + debug_option(last_error ? last_error() : std::nullopt) + "\n";
  if (value != "download" || !info.available) return out;
  std::string outcome;
  auto updater = updater_build(settings, env_endpoint);
  if (!updater) {
    // Dropping the five characters of "Some(" keeps the quoted text with its closing parenthesis,
    // so the text "no update" ends up as Err("no update").
    outcome = "Err(" + debug_option(updater.error()).substr(5);
  } else if (auto found = update_check_release(*updater, http); !found) {
    outcome = "Err(" + debug_option(found.error()).substr(5);
  } else if (!*found) {
    outcome = "Err(" + debug_option(std::string("no update")).substr(5);
  } else if (auto bytes = update_download(*updater, http, **found); !bytes) {
    outcome = "Err(" + debug_option(bytes.error()).substr(5);
  } else {
    outcome = "Ok(" + std::to_string(bytes->size()) + ")";
  }
  return out + "TR_UPDATE_SELFTEST download(verified)=" + outcome + "\n";
}

}  // namespace tr::shell
