#pragma once
// The unattended (device) password: the rules a new one must meet, its hash
// (Argon2id, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte output, as a PHC
// string) kept in the credential store's account "unattended-password", and
// the check of a presented password, which replaces a weaker stored hash after
// a successful check.
//
// A stored hash is outside input: parameters beyond kMaxVerifyMemoryKib or
// kMaxVerifyPasses are refused before any work, so a tampered value cannot
// exhaust memory or time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/host_service/credential_store.hpp"

namespace tr::host_service {

inline constexpr std::size_t kMinPasswordChars = 10;
inline constexpr std::size_t kMaxPasswordChars = 256;
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2HashBytes = 32;
// Ceilings for stored parameters: 1 GiB of memory, 10 passes, 16 lanes.
inline constexpr std::uint32_t kMaxVerifyMemoryKib = 1024 * 1024;
inline constexpr std::uint32_t kMaxVerifyPasses = 10;
inline constexpr std::uint32_t kMaxVerifyLanes = 16;

struct PasswordRuleError {
  enum class Kind : std::uint8_t { TooShort, TooLong, NeedsMix, TooCommon, HashFailed };
  Kind kind = Kind::HashFailed;
  std::string description;  // HashFailed: the hashing library's text ("rng failure", ...)

  // "Use at least 10 characters.", ... as shown to the user.
  std::string message() const;
  bool operator==(const PasswordRuleError&) const = default;
};

// The rules, then a fresh salt and the Argon2id hash as a 97-character PHC string.
base::Result<std::string, PasswordRuleError> hash_unattended_password(std::string_view password);

// Only the rules (no hashing): what hash_unattended_password refuses first.
base::Result<void, PasswordRuleError> check_password_rules(std::string_view password);

// True when `password` matches the stored hash. Every failure (store, absent
// value, unusable or refused hash) is false; an unusable hash is also reported
// on standard error. After a match with m < 19456 or t < 2 the password is
// hashed anew and stored; failures of that are ignored.
bool verify_unattended_password(CredentialStore& store, std::string_view password);

struct PasswordStoreError {
  std::string text;
  const std::string& message() const { return text; }
};

// Checks the rules, hashes and stores; the stored value is unchanged on failure.
base::Result<void, PasswordStoreError> store_unattended_password(CredentialStore& store, std::string_view password);

}  // namespace tr::host_service
