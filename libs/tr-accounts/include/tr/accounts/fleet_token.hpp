#pragma once
// The fleet token: issued by the service to a member of an organisation's
// fleet, pasted into the page, and kept by this process. It lives in the
// credential store (account "fleet-token"); only when no credential store is
// available does it go to the owner-only file "fleet_token" in the application
// data folder (written whole through a temporary and a rename, created 0600
// whatever an older file's mode was). The page never gets the token back: it
// learns only whether one is stored, and the fleet calls read it here.
//
// Commands:
//   fleet_connection {} -> {"base": service base address, "signed_in": bool,
//                           "tokenFile": the token file's path, or null}
//   fleet_set_token {token: string} -> null       "not a fleet member token", or a store/file error text
//   fleet_sign_out {} -> null                     a store/file error text

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/host_service/credential_store.hpp"

namespace tr::accounts {

// Every fleet token the service issues starts with this.
inline constexpr std::string_view kFleetTokenPrefix = "tfm_";
inline constexpr std::size_t kMaxFleetTokenBytes = 128;
inline constexpr std::string_view kFleetTokenAccount = "fleet-token";
inline constexpr std::string_view kFleetTokenFile = "fleet_token";

// 4 to 128 bytes, the prefix, then only ASCII letters, digits, '_' and '/'.
bool is_fleet_member_token(std::string_view token);

class FleetTokenStore {
 public:
  // `store` may be null (file only); `file` is nullopt when the application
  // data folder is unknown.
  FleetTokenStore(std::shared_ptr<host_service::CredentialStore> store, std::optional<std::filesystem::path> file)
      : store_(std::move(store)), file_(std::move(file)) {}

  // The store open_credential_store picks, and app_data_dir()/fleet_token.
  static FleetTokenStore open_default();

  // The stored token, white space trimmed; empty when none can be read. Read
  // anew every time.
  std::string read() const;
  base::Result<void, std::string> set(std::string_view token);
  base::Result<void, std::string> sign_out();
  // The file the token is kept in without a credential store, and read from
  // after it; nothing when the data folder is unknown.
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::shared_ptr<host_service::CredentialStore> store_;
  std::optional<std::filesystem::path> file_;
};

std::string read_fleet_token(const FleetTokenStore& tokens);
base::Json fleet_connection(const FleetTokenStore& tokens, std::string_view base);
base::Result<void, std::string> fleet_set_token(FleetTokenStore& tokens, std::string_view token);
base::Result<void, std::string> fleet_sign_out(FleetTokenStore& tokens);

}  // namespace tr::accounts
