/*
 * Computes SHA-256, HMAC-SHA-256 and HKDF on top of libsodium, and compares byte strings in
 * constant time. HKDF is built from the HMAC: extract condenses the input into a 32-byte key,
 * expand stretches that key block by block, and the combined call runs both and then wipes the
 * key.
 */
#include "tr/base/hash.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tr::base {
void init_sodium() {
  // A function-local static runs the start-up once even when threads race here. sodium_init
  // returns 1 if the library was already up, which counts as ready too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) __builtin_trap();
}

// Sha256 keeps this libsodium state in its own state_ buffer through casts, so a larger state type
// must stop the build.
static_assert(sizeof(crypto_hash_sha256_state) <= 208);

Sha256Digest sha256(ByteView data) {
  init_sodium();
  Sha256Digest d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }
void Sha256::update(ByteView data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), data.data(), data.size());
}
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), d.data());
  return d;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Sha256Digest d{};
  crypto_auth_hmacsha256_final(&st, d.data());
  sodium_memzero(&st, sizeof st);
  return d;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // An absent salt is a string of HashLen zeros.
  static constexpr std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt, sizeof kZeroSalt);
  return hmac_sha256(salt, ikm);
}

bool hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
  // The block number is one byte, so 255 blocks of 32 bytes (8160) is the most HKDF can give. At
  // exactly 8160 the counter wraps to 0 only after the last block, and the loop has ended.
  if (out.size() > 255 * 32) return false;
  std::uint8_t t[32];
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // Each block after the first also hashes the block before it.
    if (counter > 1) crypto_auth_hmacsha256_update(&st, t, sizeof t);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t);
    // The last block may be cut: 42 bytes take 32, then 10.
    std::size_t take = std::min(sizeof t, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  sodium_memzero(t, sizeof t);
  return true;
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  auto prk = hkdf_sha256_extract(salt, ikm);
  bool ok = hkdf_sha256_expand(prk, info, out);
  sodium_memzero(prk.data(), prk.size());
  return ok;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Only the contents are compared in constant time; a length mismatch returns at once.
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tr::base
