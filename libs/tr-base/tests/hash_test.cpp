/*
 * Checks HKDF-SHA256 against a published test case and at its length limit, and checks that
 * SHA-256 fed in pieces equals the one-call result.
 */
#include "tr/base/hash.hpp"

#include <gtest/gtest.h>

#include "tr/base/hex.hpp"

namespace tr::base {
namespace {

TEST(Hkdf, Rfc5869CaseOne) {
  Bytes ikm(22, 0x0b);
  auto salt = *from_hex("000102030405060708090a0b0c");
  auto info = *from_hex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdf_sha256_extract(salt, ikm);
  EXPECT_EQ(to_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take two 32-byte blocks, the second cut to 10 bytes, so chaining and truncation are
  // both covered.
  Bytes okm(42);
  ASSERT_TRUE(hkdf_sha256(salt, ikm, info, okm));
  EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF numbers its blocks with one byte, so 255 * 32 = 8160 bytes is the most it can give; 8161
  // must be refused.
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256_expand(prk, info, too_long));
}

TEST(Sha256, IncrementalMatchesOneShot) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(as_bytes("a"));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
}

}  // namespace
}  // namespace tr::base
