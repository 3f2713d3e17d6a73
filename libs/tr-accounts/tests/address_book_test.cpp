/*
 * Checks how the address book derives a key from a password and salt, and how it seals and opens
 * text with that key. Most tests share a fixture whose book starts locked: unlocking puts a key in
 * the book, sealing and opening use it, and locking takes it away. Sealed text travels as base64
 * and is bound to the additional data given when sealing. Failures to open it share one error,
 * whatever the cause, while a locked book has its own.
 */
#include "tr/accounts/address_book.hpp"

#include <gtest/gtest.h>

#include "tr/base/base64.hpp"

namespace tr::accounts {
namespace {

// 16 bytes 0x00..0x0f.
const std::string kSalt16 = base::base64_encode(base::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
// Valid base64 that decodes to one byte too few, which separates the length error from the
// encoding error.
const std::string kSalt15 = base::base64_encode(base::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});

class AddressBook : public ::testing::Test {
 protected:
  // Calling this on an unlocked book replaces its key. A failed ASSERT leaves only this helper,
  // not the calling test.
  void unlock(std::string_view password = "correct horse") {
    ASSERT_TRUE(accounts_unlock_book(book, password, kSalt16).ok());
  }
  AddressBookState book;
};

TEST_F(AddressBook, SealedTextHasTheVersionNonceAndTagLayout) {
  unlock();
  auto sealed = accounts_seal(book, "", "");
  ASSERT_TRUE(sealed.ok());
  // Empty text still costs 41 bytes of version, nonce and tag. Base64 turns each started group of
  // 3 bytes into 4 characters: 14 groups make 56.
  EXPECT_EQ(sealed->size(), 56u);
  auto bytes = base::base64_decode(*sealed, tr::base::SpareBits::must_be_zero);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kSealedOverhead);
  EXPECT_EQ((*bytes)[0], 0x01);
  EXPECT_EQ(*accounts_open(book, "", *sealed), "");

  for (std::size_t n : {1u, 2u, 3u, 100u}) {
    auto s = accounts_seal(book, "aad", std::string(n, 'x'));
    ASSERT_TRUE(s.ok());
    // Adding 2 before the division rounds up. For n = 1, 44 / 3 gives 14 groups and 56 characters;
    // for n = 100, 143 / 3 gives 47 groups and 188 characters.
    EXPECT_EQ(s->size(), 4 * ((n + 41 + 2) / 3)) << n;
  }
}

TEST_F(AddressBook, SealOpensOnlyWithTheSameAadAndKey) {
  unlock();
  const std::string plain = "Büro Zürich — 123 456 789";
  auto a = accounts_seal(book, "contact:42", plain);
  auto b = accounts_seal(book, "contact:42", plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b) << "a fresh nonce for every seal";
  EXPECT_EQ(*accounts_open(book, "contact:42", *a), plain);
  EXPECT_EQ(*accounts_open(book, "contact:42", *b), plain);

  const AccountsError cannot{400, "cannot decrypt"};
  // Wrong additional data and a wrong key give the same error, so a caller can't tell them apart.
  EXPECT_EQ(accounts_open(book, "contact:43", *a).error(), cannot);
  EXPECT_EQ(accounts_open(book, "", *a).error(), cannot);

  // The same password and salt give the same key after locking; another password does not.
  accounts_lock_book(book);
  unlock();
  EXPECT_EQ(*accounts_open(book, "contact:42", *a), plain);
  unlock("wrong horse");
  EXPECT_EQ(accounts_open(book, "contact:42", *a).error(), cannot);
}

TEST_F(AddressBook, OpenRefusesEveryDamagedForm) {
  unlock();
  const std::string sealed = *accounts_seal(book, "aad", "hello");    // 46 bytes: 64 characters, no padding
  const std::string padded = *accounts_seal(book, "aad", "hell");     // 45 bytes: 60 characters, no padding
  const std::string one_pad = *accounts_seal(book, "aad", "hello!");  // 47 bytes: one "="
  ASSERT_EQ(one_pad.back(), '=');
  EXPECT_EQ(*accounts_open(book, "aad", " \n" + sealed + "\r\n\t"), "hello") << "white space around is allowed";
  EXPECT_EQ(*accounts_open(book, "aad", padded), "hell");

  // Changes a single bit of the decoded box and encodes it again, so the base64 stays valid and
  // the damage is found only when the box is opened. Offset 45 is the last of the 46 bytes.
  auto flip = [&](std::size_t at) {
    auto bytes = *base::base64_decode(sealed, tr::base::SpareBits::must_be_zero);
    bytes[at] ^= 0x01;
    return base::base64_encode(bytes);
  };
  auto wrong_version = *base::base64_decode(sealed, tr::base::SpareBits::must_be_zero);
  wrong_version[0] = 0x02;
  // One byte less than the 41 bytes of overhead. It starts with the valid version 0x01, so the
  // version is not what gets it refused.
  const base::Bytes short_box(40, 0x01);
  const std::pair<const char*, std::string> cases[] = {
      {"line break inside", sealed.substr(0, 20) + "\n" + sealed.substr(20)},
      {"padding removed", one_pad.substr(0, one_pad.size() - 1)},
      {"not base64", "!!!!"},
      {"version byte 0x02", base::base64_encode(wrong_version)},
      {"40 bytes", base::base64_encode(short_box)},
      {"empty", ""},
      {"nonce byte changed", flip(1)},
      {"ciphertext byte changed", flip(26)},
      {"tag byte changed", flip(45)},
  };
  for (const auto& [what, text] : cases)
    EXPECT_EQ(accounts_open(book, "aad", text).error(), (AccountsError{400, "cannot decrypt"})) << what;
}

TEST_F(AddressBook, OpenRefusesPlainTextThatIsNotUtf8) {
  unlock();
  // Derives the book's own key again to seal bytes that are not UTF-8. The box is intact and the
  // key is right, so the refusal comes from the check on the decrypted text. seal_with_key returns
  // raw bytes, which need encoding before accounts_open can take them.
  BookKey key = *derive_book_key("correct horse", *base::base64_decode(kSalt16, tr::base::SpareBits::must_be_zero));
  const auto sealed = seal_with_key(key, "aad", std::string("\xff\xfe", 2));
  EXPECT_EQ(accounts_open(book, "aad", base::base64_encode(sealed)).error(), (AccountsError{400, "cannot decrypt"}));
}

TEST_F(AddressBook, LockedBookAndUnlockErrors) {
  const AccountsError locked{423, "address book locked"};
  EXPECT_EQ(accounts_seal(book, "a", "b").error(), locked);
  // "AAAA" is only 3 bytes and could never open, yet the error is 423: the lock is checked before
  // the text.
  EXPECT_EQ(accounts_open(book, "a", "AAAA").error(), locked);
  EXPECT_EQ(locked.message(), "423 address book locked");

  // These fail while decoding the salt. 16 bytes encode with two "=" at the end, so cutting two
  // characters removes exactly the padding.
  const std::pair<const char*, std::string> bad_salts[] = {
      {"not base64", "not base64!"},
      {"padding removed", kSalt16.substr(0, kSalt16.size() - 2)},
      {"blank inside", kSalt16.substr(0, 8) + " " + kSalt16.substr(8)},
  };
  for (const auto& [what, salt] : bad_salts)
    EXPECT_EQ(accounts_unlock_book(book, "pw", salt).error(), (AccountsError{400, "bad salt"})) << what;
  // Salts that decode but are too short get past the base64 check and fail in the key derivation
  // instead. The empty string decodes to zero bytes and ends the same way.
  EXPECT_EQ(accounts_unlock_book(book, "pw", kSalt15).error(), (AccountsError{400, "kdf failed"}));
  EXPECT_EQ(accounts_unlock_book(book, "pw", "").error(), (AccountsError{400, "kdf failed"}));
  EXPECT_FALSE(book.unlocked());

  // Surrounding blanks and line breaks are fine; an empty password is a password.
  ASSERT_TRUE(accounts_unlock_book(book, "", "  " + kSalt16 + "\n").ok());
  const std::string sealed = *accounts_seal(book, "", "x");
  // A failed unlock leaves the key in place.
  EXPECT_FALSE(accounts_unlock_book(book, "other", "!!").ok());
  EXPECT_FALSE(accounts_unlock_book(book, "other", kSalt15).ok());
  // The text was sealed before the two failed unlocks, so opening it proves that the old key
  // survived both.
  EXPECT_EQ(*accounts_open(book, "", sealed), "x");

  accounts_lock_book(book);
  accounts_lock_book(book);  // locking a locked book is fine
  EXPECT_EQ(accounts_open(book, "", sealed).error(), locked);
}

TEST(BookKeyDerivation, SamePasswordAndSaltSameKeyOtherSaltOtherKey) {
  const std::string salt = "somesaltsomesalt";
  auto a = derive_book_key("password", base::as_bytes(salt));
  auto b = derive_book_key("password", base::as_bytes(salt));
  // Both salts have 16 bytes and differ only in the last one, "t" against "u".
  auto c = derive_book_key("password", base::as_bytes(std::string("somesaltsomesalu")));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->bytes(), b->bytes());
  EXPECT_NE(a->bytes(), c->bytes());
}

}  // namespace
}  // namespace tr::accounts
