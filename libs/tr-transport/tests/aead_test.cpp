// The datagram AEAD against libsodium's ChaCha20-Poly1305 (IETF): the same
// bytes at every body size a datagram can have (the OpenSSL path rounds the
// keystream up to whole blocks and pads the tag's input by length), with
// OpenSSL and with the libsodium fallback.
#include "aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "tr/base/hash.hpp"

namespace tr::transport {
namespace {

struct Backend {
  const char* name;
  bool openssl;
};
constexpr Backend kBackends[] = {{"openssl", true}, {"libsodium", false}};

class AeadBackend {
 public:
  explicit AeadBackend(bool openssl) { aead::use_openssl(openssl); }
  ~AeadBackend() { aead::use_openssl(true); }
};

TEST(Aead, SealsAndOpensAsLibsodiumAtEveryDatagramSize) {
  base::init_sodium();
  SymmetricKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
  const std::uint8_t ad[12] = {'T', 'R', 1, 0x83, 9, 8, 7, 6, 'E', 'L', 'I', 'F'};
  for (const Backend& b : kBackends) {
    AeadBackend use(b.openssl);
    for (std::size_t n = 0; n <= 1600; ++n) {
      aead::Nonce nonce{};
      base::store_le(nonce.data(), static_cast<std::uint32_t>(n * 2654435761u));
      base::store_le(nonce.data() + 4, static_cast<std::uint32_t>(n));
      // One byte past the body in each buffer: it must stay as it is (and an
      // empty body still has an address).
      std::vector<std::uint8_t> plain(n + 1, 0xEE);
      for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + n);

      // Under another key first: each datagram then changes the key.
      {
        SymmetricKey other = key;
        other[n % other.size()] ^= 0x5A;
        std::vector<std::uint8_t> theirs = plain, ours = plain;
        std::uint8_t their_tag[16], our_tag[16];
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(theirs.data(), their_tag, nullptr, plain.data(), n, ad,
                                                           sizeof ad, nullptr, nonce.data(), other.data());
        aead::seal_in_place(other, nonce, ad, sizeof ad, ours.data(), n, our_tag);
        ASSERT_EQ(ours, theirs) << b.name << " body under a changed key at " << n;
        ASSERT_TRUE(std::equal(std::begin(their_tag), std::end(their_tag), our_tag))
            << b.name << " tag under a changed key at " << n;
      }

      std::vector<std::uint8_t> want(n + 1, 0xEE);
      std::uint8_t want_tag[16];
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want_tag, nullptr, plain.data(), n, ad, sizeof ad,
                                                         nullptr, nonce.data(), key.data());
      std::vector<std::uint8_t> got = plain;
      std::uint8_t got_tag[16];
      aead::seal_in_place(key, nonce, ad, sizeof ad, got.data(), n, got_tag);
      ASSERT_EQ(got, want) << b.name << " body of " << n;
      ASSERT_TRUE(std::equal(std::begin(want_tag), std::end(want_tag), got_tag)) << b.name << " tag of " << n;
      ASSERT_EQ(got.back(), 0xEE) << b.name << " " << n;

      // Opened where it lies, as the receive path does.
      std::vector<std::uint8_t> in_place = want;
      ASSERT_TRUE(aead::open_to(key, nonce, ad, sizeof ad, in_place.data(), n, want_tag, in_place.data()))
          << b.name << " " << n;
      ASSERT_EQ(in_place, plain) << b.name << " " << n;
      // And into a buffer of its own, the sealed one left as it is.
      std::vector<std::uint8_t> sealed = want, apart(n + 1, 0xEE);
      ASSERT_TRUE(aead::open_to(key, nonce, ad, sizeof ad, sealed.data(), n, want_tag, apart.data()))
          << b.name << " " << n;
      ASSERT_EQ(apart, plain) << b.name << " " << n;
      ASSERT_EQ(sealed, want) << b.name << " " << n;

      // A changed tag, header byte or nonce opens nothing and writes nothing.
      std::uint8_t bad_tag[16];
      std::copy(std::begin(want_tag), std::end(want_tag), bad_tag);
      bad_tag[n % 16] ^= 0x40;
      std::uint8_t bad_ad[12];
      std::copy(std::begin(ad), std::end(ad), bad_ad);
      bad_ad[n % 12] ^= 0x01;
      aead::Nonce bad_nonce = nonce;
      bad_nonce[11] ^= 0x80;
      struct Refusal {
        const char* what;
        const std::uint8_t* ad;
        const std::uint8_t* tag;
        const aead::Nonce* nonce;
      };
      for (const Refusal& r : {Refusal{"tag", ad, bad_tag, &nonce}, Refusal{"header", bad_ad, want_tag, &nonce},
                               Refusal{"nonce", ad, want_tag, &bad_nonce}}) {
        std::vector<std::uint8_t> untouched = want;
        EXPECT_FALSE(aead::open_to(key, *r.nonce, r.ad, sizeof ad, untouched.data(), n, r.tag, untouched.data()))
            << b.name << " changed " << r.what << " at " << n;
        ASSERT_EQ(untouched, want) << b.name << " changed " << r.what << " at " << n << ": the buffer is kept";
        std::vector<std::uint8_t> elsewhere(n + 1, 0xEE);
        EXPECT_FALSE(aead::open_to(key, *r.nonce, r.ad, sizeof ad, want.data(), n, r.tag, elsewhere.data()));
        ASSERT_EQ(elsewhere, std::vector<std::uint8_t>(n + 1, 0xEE))
            << b.name << " changed " << r.what << " at " << n << ": nothing reaches another buffer";
      }
    }
  }
}

}  // namespace
}  // namespace tr::transport
