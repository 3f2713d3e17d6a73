#pragma once
// ChaCha20-Poly1305 (IETF, RFC 8439) on one datagram: the AEAD every sealed
// datagram uses. OpenSSL's ChaCha20 and Poly1305 carry the hot path (on an
// AMD EPYC with AVX-512, family 26 model 2, a 1,140-byte body is sealed and
// opened in 1/1.9 to 1/2.1 of libsodium's AEAD time, and a batch sealed in
// place in 1/2.1 to 1/2.35: bench-transport); libsodium's, which computes
// the same bytes, takes over wherever OpenSSL cannot (an allocation
// failure, say), so sealing never fails.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tr/transport/crypto.hpp"

namespace tr::transport::aead {

using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kTagSize = 16;

// Encrypts body[0, n) in place and writes the tag over `ad` and the
// ciphertext to tag[0, 16).
void seal_in_place(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
                   std::uint8_t* body, std::size_t n, std::uint8_t* tag);

// Checks the tag of ad and body[0, n) and, when it matches, writes the
// plaintext to out[0, n) (out may be body itself). When it does not match:
// false, and `out` holds no plaintext; a body opened in place is left as it
// came.
bool open_to(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
             const std::uint8_t* body, std::size_t n, const std::uint8_t* tag, std::uint8_t* out);

// Tests and benchmarks: false runs every call through libsodium.
void use_openssl(bool on);

}  // namespace tr::transport::aead
