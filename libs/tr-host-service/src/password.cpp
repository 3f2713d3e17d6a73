/*
 * Checks, hashes and verifies the password for unattended access. store_unattended_password
 * applies the rules, hashes with Argon2id and a fresh salt, and puts the encoded string into the
 * credential store. verify_unattended_password reads that string back, checks the password against
 * it, and replaces a hash made with lower costs after a match. The cost settings travel inside the
 * string, so older hashes can still be checked.
 */
#include "tr/host_service/password.hpp"

#include <argon2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <set>

#include "phc.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"

namespace tr::host_service {
namespace {

using base::Err;
using base::Result;

// Well-known weak passwords, compared after ASCII letters are lowered.
constexpr std::array<std::string_view, 10> kCommonPasswords = {
    "password12", "password123", "1234567890", "0987654321", "qwertyuiop",
    "qwerty1234", "1q2w3e4r5t",  "iloveyou12", "letmein123", "abcd123456",
};

bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(UChar32 c) { return c >= '0' && c <= '9'; }
// U+00AA is the first letter beyond ASCII, so lower values skip the property lookup.
bool is_wide_letter(UChar32 c) { return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool is_wide_number(UChar32 c) {
  // U+00B2, superscript two, is the first number character beyond ASCII.
  if (c < 0xB2) return false;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The password's characters; an invalid UTF-8 sequence counts as U+FFFD.
std::vector<UChar32> scalars(std::string_view s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

}  // namespace

std::string PasswordRuleError::message() const {
  switch (kind) {
    case Kind::TooShort: return base::fill("Use at least {} characters.", std::to_string(kMinPasswordChars));
    case Kind::TooLong: return base::fill("Use at most {} characters.", std::to_string(kMaxPasswordChars));
    case Kind::NeedsMix: return "Mix at least two of: letters, digits, symbols.";
    case Kind::TooCommon: return "That password is too common.";
    case Kind::HashFailed: return base::fill("password hashing failed: {}", description);
  }
  return "password hashing failed";
}

// Tests run in a fixed order and the first failure is returned: length, then common passwords,
// then the mix. A UTF-8 character takes at most four bytes, so more than four times the limit in
// bytes is too long without decoding.
Result<void, PasswordRuleError> check_password_rules(std::string_view password) {
  // The length rule bounds the work below, so it comes first.
  if (password.size() > 4 * kMaxPasswordChars) return Err{PasswordRuleError{PasswordRuleError::Kind::TooLong, {}}};
  const auto chars = scalars(password);
  if (chars.size() < kMinPasswordChars) return Err{PasswordRuleError{PasswordRuleError::Kind::TooShort, {}}};
  if (chars.size() > kMaxPasswordChars) return Err{PasswordRuleError{PasswordRuleError::Kind::TooLong, {}}};

  // Only ASCII letters are lowered, so "QWERTY1234" is caught as "qwerty1234". The whole password
  // must match; a common one with something added passes this test.
  std::string lowered(password);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto common : kCommonPasswords)
    if (lowered == common) return Err{PasswordRuleError{PasswordRuleError::Kind::TooCommon, {}}};

  bool letter = false, digit = false, symbol = false;
  std::set<UChar32> distinct;
  for (UChar32 c : chars) {
    distinct.insert(c);
    // Letters are tested before numbers, so a Roman numeral such as U+2163, which Unicode counts
    // as alphabetic, is a letter here.
    if (is_ascii_letter(c) || is_wide_letter(c)) {
      letter = true;
    } else if (is_ascii_digit(c)) {
      digit = true;
    } else if (!is_wide_number(c)) {
      symbol = true;  // a blank counts; other scripts' digits and number signs belong to no class
    }
  }
  const int classes = int{letter} + int{digit} + int{symbol};
  // Both conditions must hold: a long password made only of a, b and 1 has two classes but three
  // distinct characters, and is refused.
  if (distinct.size() < 4 || classes < 2) return Err{PasswordRuleError{PasswordRuleError::Kind::NeedsMix, {}}};
  return base::ok_result;
}

// The random salt gives the same password a different string each time, so two results cannot be
// compared for equality; verify_unattended_password has to recompute the hash.
Result<std::string, PasswordRuleError> hash_unattended_password(std::string_view password) {
  auto rules = check_password_rules(password);
  if (!rules) return Err{rules.error()};
  std::array<std::uint8_t, kArgon2SaltBytes> salt{};
  base::random_bytes(salt);
  base::Bytes hash;
  std::string error;
  if (!phc::argon2_raw(phc::Variant::Argon2id, ARGON2_VERSION_13, kArgon2MemoryKib, kArgon2Passes, kArgon2Lanes,
                       password, salt, {}, kArgon2HashBytes, hash, error))
    return Err{PasswordRuleError{PasswordRuleError::Kind::HashFailed, error}};
  return phc::encode_phc(phc::Variant::Argon2id, ARGON2_VERSION_13, kArgon2MemoryKib, kArgon2Passes, kArgon2Lanes, salt,
                         hash);
}

// A store error, no stored password, an unreadable hash and a wrong password all give false; only
// an unusable hash is written to the diagnostics.
bool verify_unattended_password(CredentialStore& store, std::string_view password) {
  auto stored = store.get(kUnattendedPasswordAccount);
  if (!stored || !stored->has_value()) return false;
  auto parsed = phc::parse_phc(**stored);
  if (!parsed) {
    base::diag("stored unattended password hash unusable: " + parsed.error().text);
    return false;
  }
  auto matches = phc::verify_argon2id(*parsed, password);
  if (!matches) {
    base::diag("stored unattended password hash refused: " + matches.error().text);
    return false;
  }
  if (!*matches) return false;
  // A cost missing from the stored string counts as too low. The upgrade can only happen here,
  // after a match, because the plain password is needed for it. Its result is ignored, so a store
  // that cannot be written does not turn a correct password away.
  const bool strong = parsed->memory_kib && *parsed->memory_kib >= kArgon2MemoryKib && parsed->passes &&
                      *parsed->passes >= kArgon2Passes;
  if (!strong) {
    // A password that no longer meets the rules keeps its old hash.
    if (auto upgraded = hash_unattended_password(password)) (void)store.set(kUnattendedPasswordAccount, *upgraded);
  }
  return true;
}

// The store is touched only after the rules and the hashing succeed, so a refused password leaves
// the old one in place.
Result<void, PasswordStoreError> store_unattended_password(CredentialStore& store, std::string_view password) {
  auto hashed = hash_unattended_password(password);
  if (!hashed) return Err{PasswordStoreError{hashed.error().message()}};
  auto stored = store.set(kUnattendedPasswordAccount, *hashed);
  if (!stored) return Err{PasswordStoreError{credential_error_text(stored.error())}};
  return base::ok_result;
}

}  // namespace tr::host_service
