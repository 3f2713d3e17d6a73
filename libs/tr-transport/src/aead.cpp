#include "aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "tr/base/bytes.hpp"

namespace tr::transport::aead {

namespace {

std::atomic<bool> g_openssl{true};

// ChaCha20 and Poly1305 as two OpenSSL calls of our own rather than its
// combined cipher, one context of each per thread and direction. The combined
// cipher makes the one-time key (keystream block 0) and a body's last, partial
// block in calls of their own, and on wide-vector cores a call for one block
// costs about what one for sixteen does: a 1,140-byte lane body took 1.4
// times as long to seal that way (AMD EPYC, family 26 model 2). Here one
// call makes block 0 and the whole body's keystream, rounded up to whole
// blocks, into a scratch buffer; the caller's buffer is written only once
// everything has worked.
class Context {
 public:
  Context() {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    mac_ctx_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
    if (cipher_ == nullptr || ctx_ == nullptr || mac_ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, 1) != 1) {
      release();
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { release(); }

  // scratch()[0, 64) = keystream block 0 (the one-time key in its first 32
  // bytes), scratch()[64, 64 + n) = body[0, n) xored with the keystream from
  // block 1 on. False when OpenSSL failed.
  bool run_cipher(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* body, std::size_t n) {
    if (ctx_ == nullptr) return false;
    const std::size_t span = kBlock + (n + kBlock - 1) / kBlock * kBlock;
    if (!fits_int(span)) return false;
    if (in_.size() < span) {
      in_.assign(span, 0);
      out_.resize(span);
    }
    if (n > 0) std::memcpy(in_.data() + kBlock, body, n);
    // The counter (block 0) and then the nonce, as OpenSSL's ChaCha20 takes them.
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
    const bool same_key = keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    keyed_ = false;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, same_key ? nullptr : key.data(), iv.data(), 1) != 1) return false;
    key_ = key;
    keyed_ = true;
    int len = 0;
    // Whatever lies past the body in the input only turns into output that
    // is never used.
    return EVP_CipherUpdate(ctx_, out_.data(), &len, in_.data(), static_cast<int>(span)) == 1 &&
           static_cast<std::size_t>(len) == span;
  }
  std::uint8_t* scratch() { return out_.data(); }

  // The tag over ad and ciphertext ct[0, n) under the one-time key left in
  // scratch() by run_cipher.
  bool tag(const std::uint8_t* ad, std::size_t ad_size, const std::uint8_t* ct, std::size_t n, std::uint8_t* out) {
    static constexpr std::uint8_t kZeros[16] = {};
    std::array<std::uint8_t, 16> lengths{};
    base::store_le(lengths.data(), static_cast<std::uint64_t>(ad_size));
    base::store_le(lengths.data() + 8, static_cast<std::uint64_t>(n));
    std::size_t written = 0;
    return EVP_MAC_init(mac_ctx_, out_.data(), 32, nullptr) == 1 &&
           (ad_size == 0 || EVP_MAC_update(mac_ctx_, ad, ad_size) == 1) &&
           (ad_size % 16 == 0 || EVP_MAC_update(mac_ctx_, kZeros, 16 - ad_size % 16) == 1) &&
           (n == 0 || EVP_MAC_update(mac_ctx_, ct, n) == 1) &&
           (n % 16 == 0 || EVP_MAC_update(mac_ctx_, kZeros, 16 - n % 16) == 1) &&
           EVP_MAC_update(mac_ctx_, lengths.data(), lengths.size()) == 1 &&
           EVP_MAC_final(mac_ctx_, out, &written, kTagSize) == 1 && written == kTagSize;
  }

  // Wipes the one-time key and the body's bytes (plaintext when opening)
  // from the scratch buffers.
  void wipe(std::size_t n) {
    OPENSSL_cleanse(out_.data(), std::min(out_.size(), kBlock + n));
    if (in_.size() > kBlock) OPENSSL_cleanse(in_.data() + kBlock, std::min(in_.size() - kBlock, n));
  }

 private:
  static constexpr std::size_t kBlock = 64;
  static bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }
  void release() {
    // Freeing the contexts wipes the key material they hold.
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
    if (cipher_ != nullptr) EVP_CIPHER_free(cipher_);
    if (mac_ctx_ != nullptr) EVP_MAC_CTX_free(mac_ctx_);
    if (mac_ != nullptr) EVP_MAC_free(mac_);
    OPENSSL_cleanse(key_.data(), key_.size());
    if (!out_.empty()) OPENSSL_cleanse(out_.data(), out_.size());
    if (!in_.empty()) OPENSSL_cleanse(in_.data(), in_.size());
    ctx_ = nullptr;
    cipher_ = nullptr;
    mac_ctx_ = nullptr;
    mac_ = nullptr;
    keyed_ = false;
  }
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* mac_ctx_ = nullptr;
  SymmetricKey key_{};
  bool keyed_ = false;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
};

Context* context(bool encrypt) {
  if (!g_openssl.load(std::memory_order_relaxed)) return nullptr;
  thread_local Context sealing;
  thread_local Context opening;
  return encrypt ? &sealing : &opening;
}

// Encrypts the body and writes the tag; nothing is written unless both
// succeed.
bool openssl_seal(Context& c, const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
                  std::uint8_t* body, std::size_t n, std::uint8_t* tag) {
  std::uint8_t computed[kTagSize];
  const bool ok = c.run_cipher(key, nonce, body, n) && c.tag(ad, ad_size, c.scratch() + 64, n, computed);
  if (ok) {
    if (n > 0) std::memcpy(body, c.scratch() + 64, n);
    std::memcpy(tag, computed, kTagSize);
  }
  OPENSSL_cleanse(c.scratch(), 64);
  return ok;
}

// Checks the tag of the ciphertext as it came and only then writes the
// plaintext to `out`.
enum class Opened : std::uint8_t { Yes, No, CannotTell };
Opened openssl_open(Context& c, const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad,
                    std::size_t ad_size, const std::uint8_t* body, std::size_t n, const std::uint8_t* tag,
                    std::uint8_t* out) {
  std::uint8_t computed[kTagSize];
  Opened r = Opened::CannotTell;
  if (c.run_cipher(key, nonce, body, n) && c.tag(ad, ad_size, body, n, computed))
    r = CRYPTO_memcmp(computed, tag, kTagSize) == 0 ? Opened::Yes : Opened::No;
  if (r == Opened::Yes) {
    if (n > 0) std::memcpy(out, c.scratch() + 64, n);
    OPENSSL_cleanse(c.scratch(), 64);
  } else {
    c.wipe(n);
  }
  return r;
}

// Plaintext of a datagram whose tag is not yet known to match, per thread.
std::vector<std::uint8_t>& scratch() {
  thread_local std::vector<std::uint8_t> s;
  return s;
}

}  // namespace

void use_openssl(bool on) { g_openssl.store(on, std::memory_order_relaxed); }

void seal_in_place(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
                   std::uint8_t* body, std::size_t n, std::uint8_t* tag) {
  if (Context* ctx = context(true)) {
    if (openssl_seal(*ctx, key, nonce, ad, ad_size, body, n, tag)) return;
  }
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, tag, nullptr, body, n, ad, ad_size, nullptr, nonce.data(),
                                                     key.data());
}

bool open_to(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
             const std::uint8_t* body, std::size_t n, const std::uint8_t* tag, std::uint8_t* out) {
  if (Context* ctx = context(false)) {
    const Opened r = openssl_open(*ctx, key, nonce, ad, ad_size, body, n, tag, out);
    if (r != Opened::CannotTell) return r == Opened::Yes;
  }
  // libsodium checks first but wipes its output when the tag is wrong, so it
  // writes to scratch.
  std::vector<std::uint8_t>& plain = scratch();
  plain.resize(n + 1);
  const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, body, n, tag, ad, ad_size,
                                                                     nonce.data(), key.data()) == 0;
  if (ok) std::memcpy(out, plain.data(), n);
  sodium_memzero(plain.data(), n);
  return ok;
}

}  // namespace tr::transport::aead
