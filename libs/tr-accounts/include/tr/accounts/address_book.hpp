#pragma once
// The organisation's address book is kept by the page in sealed form: texts
// are sealed here under the book key before the page stores or sends them, and
// opened here again. The book key is derived from the user's password
// (Argon2id, then HKDF-SHA-256 with a fixed label), lives only in
// AddressBookState and never leaves this process; nothing is written to disk.
//
// Sealed text: standard base64 (with '=' padding) of
//   0x01 ‖ nonce (24 random bytes) ‖ XChaCha20-Poly1305 ciphertext ‖ tag (16)
// with the `aad` argument's UTF-8 bytes as associated data; an empty text
// seals to 41 bytes, 56 characters.
//
// Commands (arguments are named JSON fields; an error is AccountsError's text):
//   accounts_unlock_book {password: string, kdfSalt: string (base64)} -> null
//       asynchronous: the derivation runs on the blocking pool (accounts_unlock_book below blocks).
//       400 "bad salt", 400 "kdf failed"
//   accounts_lock_book {} -> null
//   accounts_seal {aad: string, plain: string} -> string    423 "address book locked", 400 "seal failed"
//   accounts_open {aad: string, sealed: string} -> string   423 "address book locked", 400 "cannot decrypt"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/accounts/error.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::accounts {

// Domain label of the book key; the same on every installation, so the same
// password and salt give the same key everywhere.
inline constexpr std::string_view kBookKeyLabel = "tovak-remote/address-book/1";
static_assert(kBookKeyLabel.size() == 27);

inline constexpr std::uint32_t kBookKdfMemoryKib = 19456;
inline constexpr std::uint32_t kBookKdfPasses = 2;
inline constexpr std::uint32_t kBookKdfLanes = 1;
inline constexpr std::size_t kMinBookSaltBytes = 16;

inline constexpr std::uint8_t kSealedTextVersion = 0x01;
inline constexpr std::size_t kSealedNonceBytes = 24;
inline constexpr std::size_t kSealedTagBytes = 16;
inline constexpr std::size_t kSealedOverhead = 1 + kSealedNonceBytes + kSealedTagBytes;  // 41

// A 32-byte key that overwrites itself with zeros when released.
class BookKey {
 public:
  BookKey() = default;
  BookKey(const BookKey& other) = default;
  BookKey& operator=(const BookKey& other) = default;
  ~BookKey();
  void wipe();
  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The process-wide state of the address book: the key slot behind one lock.
// A key that is replaced or removed is overwritten with zeros first.
class AddressBookState {
 public:
  AddressBookState() = default;
  AddressBookState(const AddressBookState&) = delete;
  AddressBookState& operator=(const AddressBookState&) = delete;

  bool unlocked() const;

 private:
  friend base::Result<void, AccountsError> accounts_unlock_book(AddressBookState&, std::string_view, std::string_view);
  friend void accounts_lock_book(AddressBookState&);
  friend base::Result<std::string, AccountsError> accounts_seal(AddressBookState&, std::string_view, std::string_view);
  friend base::Result<std::string, AccountsError> accounts_open(AddressBookState&, std::string_view, std::string_view);
  mutable std::mutex mutex_;
  std::optional<BookKey> key_;
};

// `kdfSalt`: Unicode white space at both ends removed, then canonical standard
// base64; else 400 "bad salt". The length is checked by the derivation.
base::Result<base::Bytes, AccountsError> decode_kdf_salt(std::string_view kdf_salt);

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes) then HKDF-SHA-256
// (no salt, info kBookKeyLabel, 32 bytes). A salt under 16 bytes or a refusal
// of the KDF: 400 "kdf failed". Slow (about 19 MiB, tens of milliseconds).
base::Result<BookKey, AccountsError> derive_book_key(std::string_view password, base::ByteView salt);

// Blocking: decodes the salt, derives the key and stores it, replacing (and
// wiping) an earlier one. A failure leaves the slot as it was.
base::Result<void, AccountsError> accounts_unlock_book(AddressBookState& state, std::string_view password,
                                                       std::string_view kdf_salt);
void accounts_lock_book(AddressBookState& state);
base::Result<std::string, AccountsError> accounts_seal(AddressBookState& state, std::string_view aad,
                                                       std::string_view plain);
base::Result<std::string, AccountsError> accounts_open(AddressBookState& state, std::string_view aad,
                                                       std::string_view sealed);

// The sealing itself, for tests and the fuzz harness: the raw sealed bytes
// under `key`, and their opening (nullopt for every failure).
base::Bytes seal_with_key(const BookKey& key, std::string_view aad, std::string_view plain);
std::optional<std::string> open_with_key(const BookKey& key, std::string_view aad, base::ByteView sealed);

}  // namespace tr::accounts
