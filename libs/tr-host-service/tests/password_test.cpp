/*
 * Checks the path of an unattended password from the rules, through hashing and storing, to
 * verification and the rewriting of weaker hashes. Most tests put a value into a
 * MemoryCredentialStore and look at both the answer and what the store holds afterwards. Values
 * that today's hashing would not write come from phc_with or are spelled out by hand. The store's
 * failure switches show that an error refuses a password or leaves the old value in place.
 */
#include "tr/host_service/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>

#include "phc.hpp"
#include "tr/host_service/memory_credential_store.hpp"

namespace tr::host_service {
namespace {

using Kind = PasswordRuleError::Kind;

// Counts copies of `s`, not characters: repeat("ab1!", 64) has 256 characters. Zero copies give an
// empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A PHC string made with chosen parameters, as an older or foreign writer would.
std::string phc_with(phc::Variant v, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::string_view pw) {
  // The salt is constant, so equal arguments give an equal string and a table entry is the same in
  // each run.
  const base::Bytes salt(16, 7);
  base::Bytes hash;
  std::string error;
  EXPECT_TRUE(phc::argon2_raw(v, version, m, t, 1, pw, salt, {}, 32, hash, error)) << error;
  return phc::encode_phc(v, version, m, t, 1, salt, hash);
}

// Unpadded base64 carries 6 bits per character, so a 16-byte salt takes 22 characters (128 / 6,
// rounded up) and a 32-byte hash takes 43 (256 / 6, rounded up).
const std::regex kPhcForm(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");

TEST(PasswordRules, Table) {
  struct Case {
    const char* what;
    std::string password;
    std::optional<Kind> refused;
  };
  // Lengths count characters, not bytes: nine two-byte letters and a digit are 19 bytes but ten
  // characters. The common list ignores case and matches whole passwords only, so one added
  // character passes. Using several classes is not enough by itself, as \"aaaa1111!!\" is refused
  // for having just three distinct characters.
  const Case cases[] = {
      {"nine characters", "abcdefg1!", Kind::TooShort},
      {"ten characters", "abcdefgh1!", std::nullopt},
      {"256 characters", repeat("ab1!", 64), std::nullopt},
      {"257 characters", repeat("ab1!", 64) + "x", Kind::TooLong},
      {"ten two-byte characters pass the length rule", "äöüßéèàçñ1", std::nullopt},
      {"nine two-byte characters (18 bytes) are too short", "äöüßéèàç1", Kind::TooShort},
      {"common entry in upper case", "PASSWORD12", Kind::TooCommon},
      {"common entry with one more character", "password12x", std::nullopt},
      {"ten letters only", "abcdefghij", Kind::NeedsMix},
      {"three distinct characters of three classes", "aaaa1111!!", Kind::NeedsMix},
      {"letters and blanks (a blank is a symbol)", "abcde fghij", std::nullopt},
      {"letters and a superscript two (no class)", "abcdefghi\xc2\xb2", Kind::NeedsMix},
      {"letters and an Arabic-Indic digit (no class)", "abcdefghi\xd9\xa3", Kind::NeedsMix},
      {"non-ASCII letters and a symbol",
       "\xc3\xa1"
       "bcdefghi!",
       std::nullopt},
      {"digits and symbols", "123456789!", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_password_rules(c.password);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind, *c.refused) << c.what;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    }
  }
}

TEST(PasswordRules, MessagesAreTheUsersTexts) {
  EXPECT_EQ((PasswordRuleError{Kind::TooShort, {}}).message(), "Use at least 10 characters.");
  EXPECT_EQ((PasswordRuleError{Kind::TooLong, {}}).message(), "Use at most 256 characters.");
  EXPECT_EQ((PasswordRuleError{Kind::NeedsMix, {}}).message(), "Mix at least two of: letters, digits, symbols.");
  EXPECT_EQ((PasswordRuleError{Kind::TooCommon, {}}).message(), "That password is too common.");
  EXPECT_EQ((PasswordRuleError{Kind::HashFailed, "rng failure"}).message(), "password hashing failed: rng failure");
}

TEST(PasswordHash, IsAnArgon2idPhcStringWithAFreshSalt) {
  auto a = hash_unattended_password("abcde fghij");
  auto b = hash_unattended_password("abcde fghij");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, kPhcForm)) << *a;
  // The parts add up to 97: 9 for \"$argon2id\", 5 for \"$v=19\", 16 for \"$m=19456,t=2,p=1\", 23
  // for the salt and 44 for the hash, each with its dollar sign.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_NE(*a, *b);
  // libargon2's own verifier agrees with what we wrote.
  EXPECT_EQ(argon2id_verify(a->c_str(), "abcde fghij", 11), ARGON2_OK);
}

TEST(PasswordVerify, MatchesOnlyTheRightPasswordAndFailsClosed) {
  MemoryCredentialStore store;
  EXPECT_FALSE(verify_unattended_password(store, "abcde fghij")) << "no stored value";
  ASSERT_TRUE(store_unattended_password(store, "abcde fghij").ok());
  EXPECT_TRUE(verify_unattended_password(store, "abcde fghij"));
  EXPECT_FALSE(verify_unattended_password(store, "abcde fghiJ"));
  // The one write is the store call above. Verifying a hash that already has today's parameters
  // must not add another.
  EXPECT_EQ(store.writes(), 1) << "a strong hash is not rewritten";
  store.fail_with(CredentialError::unavailable("no keyring"));
  EXPECT_FALSE(verify_unattended_password(store, "abcde fghij")) << "store failure";
}

TEST(PasswordVerify, StoredValuesThatNeverVerify) {
  const std::string pw = "abcde fghij";
  struct Case {
    const char* what;
    std::string stored;
  };
  // The argon2i and argon2d entries are real hashes of `pw`, so the variant alone is the reason to
  // refuse them. The hand-written entries carry 43 letters A, the length of a 32-byte hash, to get
  // the form right.
  const Case cases[] = {
      {"argon2i", phc_with(phc::Variant::Argon2i, 19, 19456, 2, pw)},
      {"argon2d", phc_with(phc::Variant::Argon2d, 19, 19456, 2, pw)},
      {"version 18",
       [&] {
         auto s = phc_with(phc::Variant::Argon2id, 19, 19456, 2, pw);
         // Only the label changes, after hashing: the hash still fits version 19, but Argon2
         // defines no version 18.
         return s.replace(s.find("v=19"), 4, "v=18");
       }()},
      {"memory above the ceiling", "$argon2id$v=19$m=2000000,t=2,p=1$BwcHBwcHBwcHBwcHBwcHBw$" + std::string(43, 'A')},
      {"passes above the ceiling", "$argon2id$v=19$m=19456,t=11,p=1$BwcHBwcHBwcHBwcHBwcHBw$" + std::string(43, 'A')},
      {"lanes above the ceiling", "$argon2id$v=19$m=19456,t=2,p=17$BwcHBwcHBwcHBwcHBwcHBw$" + std::string(43, 'A')},
      {"no hash", "$argon2id$v=19$m=19456,t=2,p=1$BwcHBwcHBwcHBwcHBwcHBw"},
      {"not PHC", "hunter2"},
      {"unknown parameter", "$argon2id$v=19$m=19456,t=2,x=1$BwcHBwcHBwcHBwcHBwcHBw$" + std::string(43, 'A')},
      {"memory below 8 per lane", "$argon2id$v=19$m=7,t=2,p=1$BwcHBwcHBwcHBwcHBwcHBw$" + std::string(43, 'A')},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    // Writes straight to the store, past the rules and the hashing, as store_unattended_password
    // would never produce these values.
    ASSERT_TRUE(store.set(kUnattendedPasswordAccount, c.stored).ok());
    EXPECT_FALSE(verify_unattended_password(store, pw)) << c.what;
  }
}

TEST(PasswordVerify, CeilingsAreRefusedWithAClearErrorBeforeAnyWork) {
  auto parsed =
      phc::parse_phc("$argon2id$v=19$m=4294967295,t=4294967295,p=1$BwcHBwcHBwcHBwcHBwcHBw$" + std::string(43, 'A'));
  // Parsing accepts the largest 32-bit numbers; the limits are applied in verify_argon2id. This
  // memory value would ask for about 4 TiB, so the refusal has to come before any allocation.
  ASSERT_TRUE(parsed.ok());
  auto r = phc::verify_argon2id(*parsed, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "passes t=4294967295 outside 1 to 10");
  // Passes are checked before memory, so the memory error shows only once the passes are within
  // range.
  parsed->passes = 2;
  r = phc::verify_argon2id(*parsed, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "memory m=4294967295 KiB outside 8 to 1048576");
}

TEST(PasswordVerify, WeakerHashesAreUpgradedAfterAMatch) {
  struct Case {
    const char* what;
    std::string password;
    std::string stored;
    bool upgraded;
  };
  const std::string pw = "abcde fghij";
  const std::string weak_short = "short1!";
  // Cuts out the 16 characters of the parameter part. The hash was made with m=19456, t=2, p=1, so
  // a match shows that missing parameters are read as exactly these.
  auto no_params = [&] {
    auto s = phc_with(phc::Variant::Argon2id, 19, 19456, 2, pw);
    return s.replace(s.find("$m=19456,t=2,p=1"), 16, "");
  };
  // Less memory or fewer passes than today's leads to a rewrite, while more passes are left alone.
  // \"short1!\" has 7 characters, under the minimum of 10, so it still verifies but its hash is
  // not replaced.
  const Case cases[] = {
      {"m=4096", pw, phc_with(phc::Variant::Argon2id, 19, 4096, 2, pw), true},
      {"t=1", pw, phc_with(phc::Variant::Argon2id, 19, 19456, 1, pw), true},
      {"version 16 with m=4096", pw, phc_with(phc::Variant::Argon2id, 16, 4096, 2, pw), true},
      {"parameters missing: defaults verify, then rewritten", pw, no_params(), true},
      {"more passes than ours stays", pw, phc_with(phc::Variant::Argon2id, 19, 19456, 3, pw), false},
      {"a password below today's rules keeps its old hash", weak_short,
       phc_with(phc::Variant::Argon2id, 19, 4096, 2, weak_short), false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set(kUnattendedPasswordAccount, c.stored).ok());
    EXPECT_TRUE(verify_unattended_password(store, c.password)) << c.what;
    const std::string now = *store.get(kUnattendedPasswordAccount).value();
    if (c.upgraded) {
      EXPECT_TRUE(std::regex_match(now, kPhcForm)) << c.what << ": " << now;
      // The rewritten hash must still accept the same password, or an upgrade would lock the user
      // out.
      EXPECT_TRUE(verify_unattended_password(store, c.password)) << c.what;
    } else {
      EXPECT_EQ(now, c.stored) << c.what;
    }
  }
  // A store that refuses the upgrade leaves the answer true.
  MemoryCredentialStore refusing;
  ASSERT_TRUE(refusing.set(kUnattendedPasswordAccount, phc_with(phc::Variant::Argon2id, 19, 4096, 2, pw)).ok());
  // Writes are refused only from here on, since the weak hash had to be stored first.
  refusing.fail_writes(true);
  EXPECT_TRUE(verify_unattended_password(refusing, pw));
}

TEST(PasswordStore, ErrorsLeaveTheStoredValueAlone) {
  MemoryCredentialStore store;
  // Not a hash, just a marker that shows whether a failed call changed the stored value.
  ASSERT_TRUE(store.set(kUnattendedPasswordAccount, "old").ok());
  auto r = store_unattended_password(store, "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Use at least 10 characters.");
  store.fail_writes(true);
  r = store_unattended_password(store, "abcde fghij");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "credential store error: write refused");
  store.fail_writes(false);
  // Read before fail_with below, which makes reads fail as well as writes.
  EXPECT_EQ(*store.get(kUnattendedPasswordAccount).value(), "old");
  store.fail_with(CredentialError::unavailable("no Secret Service"));
  r = store_unattended_password(store, "abcde fghij");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "credential store unavailable: no Secret Service");
}

}  // namespace
}  // namespace tr::host_service
