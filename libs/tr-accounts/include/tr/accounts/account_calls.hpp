#pragma once
// Calls to the account interface of the rendezvous service (paths under
// "/v1/acct/"), made for the page. Each call is blocking; the command layer
// runs it as one job on its blocking pool. Bearer tokens go only to https
// addresses (plain http only on loopback) without user info.
//
// Commands (arguments are named JSON fields; an error is AccountsError's text):
//   accounts_post_signed {bearer: string, path: string, body: any JSON (required, null allowed)}
//       -> the reply's JSON, null for an empty body
//       path exactly "/v1/acct/recordings" or "/v1/acct/recordings/delete", else 400 "path not allowed"
//   accounts_bind_this_device {bearer: string, version: string}
//       -> the reply's JSON; signed POST "/v1/acct/devices/bind" with {"name": device label, "version"}
//   accounts_this_device {}
//       -> {"device_id": number or null}: this computer's number at the account service, as its
//          device key registers there (what a bind names it by), when the signed-in account
//          lists that number among its devices, else null; 401 "not signed in" without an
//          account (nothing is sent then); nothing changes at the account
//   accounts_http {method: string, path: string, body?: any JSON, bearer?: string}
//       -> the reply's JSON; bearer only; 400 "path not allowed", 400 "method not allowed"
//   An empty or absent bearer means the signed-in account's, which the program
//   keeps (AccountSession below); 401 "not signed in" for a signed call without one.
//
// A signed call loads "device.key" from the data folder (made when missing),
// checks the service (GET /healthz, which also sets the clock offset),
// registers this device under its label, then POSTs the body as compact JSON
// with sorted keys, signed with x-tr-device, x-tr-ts and x-tr-sig.
//
// Replies: at most 1 MiB of UTF-8, 30 s for the whole exchange; an empty body
// is null; a body that is not JSON is status 0 with the JSON reader's text; a
// status outside 2xx fails with that status and the reply's "error" text, else
// "request failed".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/accounts/error.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/rdv_client/client.hpp"

namespace tr::accounts {

inline constexpr std::string_view kSignedRecordingsPath = "/v1/acct/recordings";
inline constexpr std::string_view kSignedRecordingsDeletePath = "/v1/acct/recordings/delete";
inline constexpr std::string_view kBindPath = "/v1/acct/devices/bind";
inline constexpr std::string_view kAccountPathPrefix = "/v1/acct/";
inline constexpr std::string_view kDevicesPath = "/v1/acct/devices";
inline constexpr long kAccountCallTimeoutMs = 30'000;
inline constexpr std::string_view kDeviceKeyFile = "device.key";
inline constexpr std::string_view kFallbackDeviceLabel = "This computer";
inline constexpr std::size_t kMaxDeviceLabelChars = 64;

struct AccountCallConfig {
  std::filesystem::path data_dir;  // holds "device.key"
  std::string base;                // service base address, no trailing '/'
  std::string ca_file;             // trusted roots (PEM); empty means the system store
  // The raw host name; empty means gethostname(2). nullopt from it means "unknown".
  std::function<std::optional<std::string>()> host_name;
};

// The application data folder and rdv_base_url(); 0 "unknown path" when
// neither XDG_DATA_HOME nor HOME gives an absolute folder.
base::Result<AccountCallConfig, AccountsError> default_account_config();

// This computer's display name from its host name (gethostname, not a program
// found on PATH): Unicode white space trimmed, every trailing ".local"
// removed, control characters dropped, at most 64 characters, "This computer"
// when nothing is left or the name is unknown or not UTF-8.
std::string device_label_from(const std::optional<std::string>& host_name);
std::optional<std::string> system_host_name();

// The path rules of accounts_http: before the first '?', at least 9 bytes,
// starting "/v1/acct/", no "..", no '%' and no '\'; the whole path without
// "//" and '#', every byte printable ASCII (0x21..0x7E).
bool account_path_allowed(std::string_view path);
// The same rules under another prefix.
bool service_path_allowed(std::string_view path, std::string_view prefix);

// The reply as the page gets it (see above).
base::Result<base::Json, AccountsError> read_account_reply(const rdv_client::HttpOutcome& outcome);

base::Result<base::Json, AccountsError> accounts_post_signed(const AccountCallConfig& config, std::string_view bearer,
                                                             std::string_view path, const base::Json& body);
base::Result<base::Json, AccountsError> accounts_bind_this_device(const AccountCallConfig& config,
                                                                  std::string_view bearer, std::string_view version);
// `bearer`: the signed-in account's (empty: nobody is signed in).
base::Result<base::Json, AccountsError> accounts_this_device(const AccountCallConfig& config, std::string_view bearer);
// `body` and `bearer`: nullopt when absent or null.
base::Result<base::Json, AccountsError> accounts_http(const AccountCallConfig& config, std::string_view method,
                                                      std::string_view path, const std::optional<base::Json>& body,
                                                      const std::optional<std::string>& bearer);
// A bearer this program holds for the page, in memory only; a replaced or
// cleared token is overwritten first.
class HeldToken {
 public:
  std::string token() const;
  void set(std::string token);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

// The signed-in account's bearer, so that the page never holds it: a string
// "token" in an account reply is kept here and left out of the answer, and
// "/v1/acct/logout" forgets it.
using AccountSession = HeldToken;

// accounts_http as the page calls it: without a `bearer` the call carries the
// kept one (none while signed out), and the reply's token is kept (above).
base::Result<base::Json, AccountsError> accounts_http_keeping(const AccountCallConfig& config, AccountSession& session,
                                                              std::string_view method, std::string_view path,
                                                              const std::optional<base::Json>& body,
                                                              const std::optional<std::string>& bearer);

// accounts_http after its path check: the method rule, the address rule, the
// request with the bearer when given, and the reply.
base::Result<base::Json, AccountsError> bearer_http(const AccountCallConfig& config, std::string_view method,
                                                    std::string_view path, const std::optional<base::Json>& body,
                                                    const std::optional<std::string>& bearer);
// A PUT of raw bytes (application/octet-stream) under the same address rule
// and bearer; the caller has checked the path.
base::Result<base::Json, AccountsError> bearer_put_bytes(const AccountCallConfig& config, std::string_view path,
                                                         base::ByteView bytes,
                                                         const std::optional<std::string>& bearer);

}  // namespace tr::accounts
