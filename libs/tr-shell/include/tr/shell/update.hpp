#pragma once
// Self-update: asks the release feed whether a newer release exists, fetches
// its file, checks its minisign signature against the configured key and
// replaces the installed program atomically (a sibling file renamed over
// it). Nothing restarts: the new release runs from the next start.
//
// The feed ("/updates/latest.json" on the rendezvous service's https origin)
// is one JSON object:
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of the .minisig file>"}}}
// "notes" and "pub_date" may be absent or null; a 204 answer means no release.
//
// The feed is not signed, so what it says is only a claim: the release's
// signature names what the file is in its trusted comment, minisign's
// tab-separated "key:value" fields with "version" and "platform" beside
// "timestamp" and "file" (minisign -t "timestamp:…\tfile:…\tversion:0.2.0\t
// platform:linux-x86_64"). A file is installed only when its signature names
// the feed's version, newer than the running one, for this platform: an old
// signed build offered under a new version number is refused.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/shell/minisign.hpp"

namespace tr::shell {

inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoUpdateText = "no update available";
inline constexpr std::string_view kNoUpdateKeyText = "no update verification key is configured";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReleaseBytes = 512 * 1024 * 1024;

// The updater's settings: the feed, the verification key (base64 of a
// minisign public-key file, as configured), the file to replace and the
// running version. `ca_file` replaces the system's trusted roots (tests).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::filesystem::path target;  // empty: the running program (/proc/self/exe)
  std::string current_version = std::string("0.1.1");
  std::string ca_file;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// HTTPS GETs; `accept` is the "Accept" header. A reply of any status is a
// reply; the error is a transport failure's text.
class UpdateHttp {
 public:
  virtual ~UpdateHttp() = default;
  virtual base::Result<HttpReply, std::string> get(const std::string& url, std::string_view accept,
                                                   std::size_t max_bytes) = 0;
};
// libcurl, https only (redirects too), `ca_file` when given.
std::unique_ptr<UpdateHttp> https_client(std::string ca_file);

// A built updater: one https endpoint and a parsed key.
struct Updater {
  std::string endpoint;
  MinisignPublicKey key;
  std::filesystem::path target;
  std::string current_version;
};

// `updater_build`. `env_endpoint` is TR_UPDATE_ENDPOINT (nullopt when unset
// or not UTF-8): trimmed; empty is ignored; otherwise it must be an absolute
// URL ("bad TR_UPDATE_ENDPOINT: {}") with the scheme https.
base::Result<Updater, std::string> updater_build(const UpdaterSettings& settings,
                                                 std::optional<std::string> env_endpoint);
// TR_UPDATE_ENDPOINT as updater_build takes it.
std::optional<std::string> update_endpoint_from_env();

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // rendered
  std::string url;
  std::string signature;  // the .minisig text
};

// The feed's release for this platform, whatever its version.
base::Result<Release, std::string> parse_update_feed(std::string_view text, std::string_view platform);

// What a release's signature says it is (see above).
struct SignedRelease {
  std::string version;
  std::string platform;
  bool operator==(const SignedRelease&) const = default;
};
// The "version" and "platform" fields of a trusted comment; fields without a
// colon (minisign's "hashed") and other keys are skipped.
base::Result<SignedRelease, std::string> parse_signed_release(std::string_view trusted_comment);
// "1.2.3" and "v1.2.3-beta.1" style versions; true when `candidate` is newer.
std::optional<bool> version_newer(std::string_view candidate, std::string_view current);
// An RFC 3339 time as "2026-01-01 0:00:00.0 +00:00:00"; nullopt when it is not one.
std::optional<std::string> render_release_date(std::string_view rfc3339);

// Check: a newer release, nothing, or the failure's text.
base::Result<std::optional<Release>, std::string> update_check_release(const Updater& updater, UpdateHttp& http);
// Download and signature check: the verified bytes, of the release its
// signature names (the feed's version, newer than the running one, this platform).
base::Result<base::Bytes, std::string> update_download(const Updater& updater, UpdateHttp& http,
                                                       const Release& release);
// Replaces the target with `bytes` (its mode kept) through a renamed sibling.
base::Result<void, std::string> update_replace(const std::filesystem::path& target, base::ByteView bytes);

// What a check found out, so that "up to date" is said only when the feed
// said so: a newer release; the feed's answer that there is none; updates
// off in this build (no verification key); the feed not reached, or
// answering with a failure status; or an answer or setting that made the
// check fail (the error says which).
enum class UpdateStatus : std::uint8_t { Available, UpToDate, Off, Unreachable, Failed };
// "available", "upToDate", "off", "unreachable", "failed".
std::string_view to_string(UpdateStatus status);

// `UpdateInfo`, with two keys after the five of the record: "status" and
// "error" (the failure's text, null when the check did not fail).
struct UpdateInfo {
  bool available = false;
  std::string current;
  std::optional<std::string> version, notes, date;
  UpdateStatus status = UpdateStatus::UpToDate;
  std::optional<std::string> error;
  base::Json to_json() const;
};

using LastErrorFn = std::function<void(std::optional<std::string>)>;

// `update_check_info`: never fails; a failure goes to `set_last_error`.
UpdateInfo update_check_info(const UpdaterSettings& settings, std::optional<std::string> env_endpoint, UpdateHttp& http,
                             const LastErrorFn& set_last_error);
// `update_install`: null once installed, or the failure's text.
base::Result<void, std::string> update_install(const UpdaterSettings& settings, std::optional<std::string> env_endpoint,
                                               UpdateHttp& http);

// `update_selftest`: the lines it writes (each ending in a line feed).
// `last_error` reads the last-error slot after the check.
std::string update_selftest(std::string_view value, const UpdaterSettings& settings,
                            std::optional<std::string> env_endpoint, UpdateHttp& http,
                            const LastErrorFn& set_last_error,
                            const std::function<std::optional<std::string>()>& last_error);
// "None" or "Some(\"…\")" with quotes, backslashes and controls escaped.
std::string debug_option(const std::optional<std::string>& text);

}  // namespace tr::shell
