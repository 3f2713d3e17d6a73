/*
 * Derives a key from a password and salt, holds it in AddressBookState, and seals and opens texts
 * with it as base64. Unlocking does not test the password: a wrong one also yields a key, and
 * shows only when opening an existing text fails. The state's mutex guards the key, and sealing or
 * opening without one answers 423.
 */
#include "tr/accounts/address_book.hpp"

#include <argon2.h>
#include <sodium.h>

#include "tr/base/base64.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"

namespace tr::accounts {
namespace {

using base::Err;

const AccountsError kLocked{423, "address book locked"};
// One answer for bad base64, an unknown version byte, a wrong key or aad, and text that is not
// UTF-8, so the caller cannot tell these apart.
const AccountsError kCannotDecrypt{400, "cannot decrypt"};

// Zeroes a buffer of key material when it goes out of scope.
struct Wiped {
  base::Bytes bytes;
  ~Wiped() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

BookKey::~BookKey() { wipe(); }
// Leaves a key of zeros, not an absent one, so accounts_lock_book must also reset the optional or
// sealing would go on with that key.
void BookKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool AddressBookState::unlocked() const {
  std::lock_guard lock(mutex_);
  // The answer can be out of date once the lock is released; accounts_seal and accounts_open
  // therefore check the key again themselves.
  return key_.has_value();
}

base::Result<base::Bytes, AccountsError> decode_kdf_salt(std::string_view kdf_salt) {
  auto salt = base::base64_decode(base::trim_unicode_space(kdf_salt), tr::base::SpareBits::must_be_zero);
  if (!salt) return Err{AccountsError::bad_request("bad salt")};
  return std::move(*salt);
}

base::Result<BookKey, AccountsError> derive_book_key(std::string_view password, base::ByteView salt) {
  const AccountsError failed = AccountsError::bad_request("kdf failed");
  if (salt.size() < kMinBookSaltBytes) return Err{failed};
  Wiped stretched{base::Bytes(32)};
  const int rc = argon2id_hash_raw(kBookKdfPasses, kBookKdfMemoryKib, kBookKdfLanes, password.data(), password.size(),
                                   salt.data(), salt.size(), stretched.bytes.data(), stretched.bytes.size());
  if (rc != ARGON2_OK) return Err{failed};
  BookKey key;
  // The sealing key is expanded from the Argon2id output under a label. Changing the label,
  // passes, memory or lanes gives another key for the same password, and texts sealed earlier no
  // longer open.
  if (!base::hkdf_sha256({}, stretched.bytes, base::as_bytes(kBookKeyLabel), key.bytes())) return Err{failed};
  return key;
}

base::Result<void, AccountsError> accounts_unlock_book(AddressBookState& state, std::string_view password,
                                                       std::string_view kdf_salt) {
  auto salt = decode_kdf_salt(kdf_salt);
  if (!salt) return Err{salt.error()};
  // Derived without the lock: seals and opens meanwhile use the key held now.
  auto key = derive_book_key(password, *salt);
  if (!key) return Err{key.error()};
  // Reached only with a new key in hand, so a bad salt or failed derivation leaves the earlier key
  // in use.
  std::lock_guard lock(state.mutex_);
  if (state.key_) state.key_->wipe();
  state.key_ = std::move(*key);
  return base::ok_result;
}

void accounts_lock_book(AddressBookState& state) {
  std::lock_guard lock(state.mutex_);
  if (state.key_) state.key_->wipe();
  state.key_.reset();
}

base::Bytes seal_with_key(const BookKey& key, std::string_view aad, std::string_view plain) {
  base::init_sodium();
  base::Bytes out(kSealedOverhead + plain.size());
  out[0] = kSealedTextVersion;
  // A fresh nonce for each text: repeating one under the same key would break the encryption. It
  // is stored in the clear because opening needs it.
  base::random_bytes(std::span<std::uint8_t>(out.data() + 1, kSealedNonceBytes));
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + 1 + kSealedNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, out.data() + 1, key.bytes().data());
  // For a 5-byte text, written is 21 with the 16-byte tag, and the whole is 1 + 24 + 21 = 46
  // bytes.
  out.resize(1 + kSealedNonceBytes + written);
  return out;
}

std::optional<std::string> open_with_key(const BookKey& key, std::string_view aad, base::ByteView sealed) {
  // The size test comes first: it keeps sealed[0] off an empty input and the subtractions below
  // from wrapping.
  if (sealed.size() < kSealedOverhead || sealed[0] != kSealedTextVersion) return std::nullopt;
  base::init_sodium();
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* box = nonce + kSealedNonceBytes;
  const std::size_t box_len = sealed.size() - 1 - kSealedNonceBytes;
  std::string plain(box_len - kSealedTagBytes, '\0');
  unsigned long long len = 0;
  // The tag also covers aad, which is not stored in the sealed bytes, so the caller must pass the
  // same aad as when sealing.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr, box,
                                                 box_len, reinterpret_cast<const unsigned char*>(aad.data()),
                                                 aad.size(), nonce, key.bytes().data()) != 0)
    return std::nullopt;
  plain.resize(len);
  if (base::utf8_lossy(plain) != plain) return std::nullopt;
  return plain;
}

base::Result<std::string, AccountsError> accounts_seal(AddressBookState& state, std::string_view aad,
                                                       std::string_view plain) {
  // Held through the encryption, so a lock or unlock on another thread cannot wipe the key midway.
  std::lock_guard lock(state.mutex_);
  if (!state.key_) return Err{kLocked};
  // Refused here because libsodium aborts the process on a message above its limit.
  if (plain.size() >= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX - kSealedOverhead)
    return Err{AccountsError::bad_request("seal failed")};
  return base::base64_encode(seal_with_key(*state.key_, aad, plain));
}

base::Result<std::string, AccountsError> accounts_open(AddressBookState& state, std::string_view aad,
                                                       std::string_view sealed) {
  std::lock_guard lock(state.mutex_);
  if (!state.key_) return Err{kLocked};
  auto bytes = base::base64_decode(base::trim_unicode_space(sealed), tr::base::SpareBits::must_be_zero);
  if (!bytes) return Err{kCannotDecrypt};
  auto plain = open_with_key(*state.key_, aad, *bytes);
  if (!plain) return Err{kCannotDecrypt};
  return std::move(*plain);
}

}  // namespace tr::accounts
