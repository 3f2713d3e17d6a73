/*
 * Keeps the fleet member token in the credential store when that works, and otherwise in a file
 * under the app data directory. Reading tries the store first and then the file; saving to the
 * store also removes the file, and signing out clears both places. A store error of kind
 * Unavailable leads on to the file when saving or signing out, while other store errors are
 * returned to the caller.
 */
#include "tr/accounts/fleet_token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/host_service/paths.hpp"
#include "tr/rdv_client/address.hpp"

namespace tr::accounts {
namespace {

using base::Err;
using host_service::CredentialError;

const std::string kUnknownPath = "unknown path";

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
}

}  // namespace

// The character check runs over the prefix as well. It keeps spaces and line breaks out of a value
// that is later sent as a bearer.
bool is_fleet_member_token(std::string_view token) {
  if (token.size() < kFleetTokenPrefix.size() || token.size() > kMaxFleetTokenBytes) return false;
  if (!token.starts_with(kFleetTokenPrefix)) return false;
  for (char c : token)
    if (!token_char(c)) return false;
  return true;
}

FleetTokenStore FleetTokenStore::open_default() {
  auto dir = host_service::app_data_dir();
  std::optional<std::filesystem::path> file;
  // With a relative or empty directory there is no file at all, so the token cannot land in
  // whatever the working directory happens to be.
  if (dir.is_absolute()) file = dir / kFleetTokenFile;
  return FleetTokenStore(host_service::open_credential_store().store, std::move(file));
}

std::string FleetTokenStore::read() const {
  if (store_) {
    auto stored = store_->get(kFleetTokenAccount);
    // A store error and a missing entry are treated alike: both go on to the file.
    if (stored && *stored) return std::string(base::trim_unicode_space(**stored));
  }
  if (!file_) return {};
  auto content = base::read_file(*file_);
  // utf8_lossy changes text that is not valid UTF-8, so a difference means bad bytes, and the file
  // then counts as holding no token.
  if (!content || base::utf8_lossy(*content) != *content) return {};
  return std::string(base::trim_unicode_space(*content));
}

base::Result<void, std::string> FleetTokenStore::set(std::string_view raw) {
  const std::string_view token = base::trim_unicode_space(raw);
  if (!is_fleet_member_token(token)) return Err{std::string("not a fleet member token")};
  if (store_) {
    auto stored = store_->set(kFleetTokenAccount, token);
    if (stored) {
      // A token kept in the file before the store was available must not outlive this one.
      if (file_) {
        std::error_code ec;
        std::filesystem::remove(*file_, ec);
      }
      return base::ok_result;
    }
    // Only an unavailable store leads to the file. Another failure is reported, so the token is
    // not quietly written to a plain file instead.
    if (stored.error().kind != CredentialError::Kind::Unavailable) return Err{stored.error().text};
  }
  if (!file_) return Err{kUnknownPath};
  if (file_->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file_->parent_path(), ec);
    if (ec) return Err{"cannot create " + file_->parent_path().string() + ": " + ec.message()};
  }
  // Mode 0600 lets only the file's owner read or write the token.
  auto written = base::write_file_atomic(*file_, token, 0600);
  if (!written) return Err{written.error().text};
  return base::ok_result;
}

base::Result<void, std::string> FleetTokenStore::sign_out() {
  bool store_cleared = false;
  if (store_) {
    auto removed = store_->remove(kFleetTokenAccount);
    // An unavailable store does not end the sign-out, because the token may be in the file.
    // Another error returns here, before the file is touched.
    if (!removed && removed.error().kind != CredentialError::Kind::Unavailable) return Err{removed.error().text};
    store_cleared = removed.ok();
  }
  if (!file_) {
    if (store_cleared) return base::ok_result;
    return Err{kUnknownPath};
  }
  struct stat st {};
  // lstat looks at the name itself and not at a link's target, so a link that leads nowhere is
  // still found, and unlink removes the link. A file that does not exist counts as signed out.
  if (::lstat(file_->c_str(), &st) != 0) return base::ok_result;
  if (::unlink(file_->c_str()) != 0) return Err{"cannot remove " + file_->string() + ": " + std::strerror(errno)};
  return base::ok_result;
}

std::string read_fleet_token(const FleetTokenStore& tokens) { return tokens.read(); }

base::Json fleet_connection(const FleetTokenStore& tokens, std::string_view base) {
  base::Json out = base::Json::object();
  out["base"] = rdv_client::strip_trailing_slashes(base);
  out["signed_in"] = !tokens.read().empty();
  // Where a person may save a token by hand: the folder this program uses.
  out["tokenFile"] = tokens.file() ? base::Json(tokens.file()->string()) : base::Json(nullptr);
  return out;
}

base::Result<void, std::string> fleet_set_token(FleetTokenStore& tokens, std::string_view token) {
  return tokens.set(token);
}

base::Result<void, std::string> fleet_sign_out(FleetTokenStore& tokens) { return tokens.sign_out(); }

}  // namespace tr::accounts
