#pragma once
// CredentialStore: one secret text per account under the program's keychain
// service "com.fernloft.tovak-remote". Used by unattended access (the device
// password's hash), recordings (their master key) and accounts. The Linux
// implementations (Secret Service through libsecret, and the owner-only file
// used when no Secret Service runs) are in linux_credential_store.hpp; tests
// use MemoryCredentialStore (memory_credential_store.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::host_service {

inline constexpr std::string_view kKeychainService = "com.fernloft.tovak-remote";
inline constexpr std::string_view kUnattendedPasswordAccount = "unattended-password";
// The owner-only file's lock stayed with another process for the whole
// bounded wait: nothing was changed, and asking again later may pass.
inline constexpr std::string_view kCredentialFileBusyText =
    "Another program is using the password file. Nothing was changed; try again in a moment.";

struct CredentialError {
  enum class Kind : std::uint8_t {
    Unavailable,  // no store to work with (no Secret Service, no default collection)
    Failed,       // every other failure (access refused, value not UTF-8 text, ...)
    Busy,         // another process keeps the store's file locked; its text is kCredentialFileBusyText
  };
  Kind kind = Kind::Failed;
  std::string text;  // the client's description

  static CredentialError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static CredentialError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static CredentialError busy() { return {Kind::Busy, std::string(kCredentialFileBusyText)}; }
  const std::string& message() const { return text; }
  bool operator==(const CredentialError&) const = default;
};

// "credential store unavailable: ..." or "credential store error: ...", as
// the commands and the password operations report a store failure; a busy
// store in words alone.
inline std::string credential_error_text(const CredentialError& e) {
  if (e.kind == CredentialError::Kind::Busy) return e.text;
  return (e.kind == CredentialError::Kind::Unavailable ? "credential store unavailable: "
                                                       : "credential store error: ") +
         e.text;
}

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nullopt when the account holds none.
  virtual base::Result<std::optional<std::string>, CredentialError> get(std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual base::Result<void, CredentialError> set(std::string_view account, std::string_view secret) = 0;
  // Removes the item; removing one that does not exist succeeds.
  virtual base::Result<void, CredentialError> remove(std::string_view account) = 0;
};

}  // namespace tr::host_service
