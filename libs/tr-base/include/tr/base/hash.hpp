#pragma once
// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869) on libsodium.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tr/base/bytes.hpp"

namespace tr::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Initialises libsodium once (thread-safe, idempotent); every component that
// calls libsodium directly calls this first.
void init_sodium();

Sha256Digest sha256(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Sha256Digest finish();

 private:
  alignas(64) unsigned char state_[208];
};

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
// Fills `out` (at most 255 * 32 bytes); false when `out` is longer than that.
bool hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);
// Extract then expand.
bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// Compares without leaking where the first difference is.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace tr::base
