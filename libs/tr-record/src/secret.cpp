/*
 * Holds a key of fixed size and compares it in constant time.
 */
#include "tr/record/secret.hpp"

#include <sodium.h>

#include <algorithm>

#include "tr/base/hash.hpp"

namespace tr::record {

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Unlike a plain memset, sodium_memzero is not optimised away when the bytes are never read again.
void SecretKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool SecretKey::operator==(const SecretKey& other) const { return tr::base::constant_time_equal(bytes_, other.bytes_); }

}  // namespace tr::record
