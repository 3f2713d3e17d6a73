#include "aead.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace tr::transport::aead {

namespace {

std::atomic<bool> g_openssl{true};

// One cipher context per thread and direction, set up once: a context keeps
// the cipher and the last key, and a datagram under the same key (the usual
// case: a thread seals or opens one lane's batch) sets only the nonce.
class Context {
 public:
  explicit Context(bool encrypt) : encrypt_(encrypt ? 1 : 0) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr || ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, encrypt_) != 1) {
      release();
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { release(); }

  // The context ready for one datagram under `key` and `nonce`, or null.
  EVP_CIPHER_CTX* start(const SymmetricKey& key, const Nonce& nonce) {
    if (ctx_ == nullptr) return nullptr;
    const bool same_key = keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    keyed_ = false;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, same_key ? nullptr : key.data(), nonce.data(), encrypt_) != 1)
      return nullptr;
    key_ = key;
    keyed_ = true;
    return ctx_;
  }

 private:
  void release() {
    // Freeing the context wipes the key material it holds.
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
    if (cipher_ != nullptr) EVP_CIPHER_free(cipher_);
    OPENSSL_cleanse(key_.data(), key_.size());
    ctx_ = nullptr;
    cipher_ = nullptr;
    keyed_ = false;
  }
  int encrypt_;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  SymmetricKey key_{};
  bool keyed_ = false;
};

Context* context(bool encrypt) {
  if (!g_openssl.load(std::memory_order_relaxed)) return nullptr;
  thread_local Context sealing(true);
  thread_local Context opening(false);
  return encrypt ? &sealing : &opening;
}

// The tag goes in and out as a parameter: the older control call translates
// to the same parameter with a lookup each time.
bool tag_param(EVP_CIPHER_CTX* ctx, std::uint8_t* tag, bool get) {
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                          OSSL_PARAM_construct_end()};
  return (get ? EVP_CIPHER_CTX_get_params(ctx, params) : EVP_CIPHER_CTX_set_params(ctx, params)) == 1;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// Encrypts the body and writes the tag. `body_done` tells a caller whose
// call failed whether the body was already encrypted.
bool openssl_seal(Context& context, const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad,
                  std::size_t ad_size, std::uint8_t* body, std::size_t n, std::uint8_t* tag, bool& body_done) {
  body_done = false;
  if (!fits_int(ad_size) || !fits_int(n)) return false;
  int len = 0;
  EVP_CIPHER_CTX* ctx = context.start(key, nonce);
  if (ctx == nullptr) return false;
  if (ad_size > 0 && EVP_CipherUpdate(ctx, nullptr, &len, ad, static_cast<int>(ad_size)) != 1) return false;
  // The cipher refuses a length before it writes anything.
  if (n > 0 && EVP_CipherUpdate(ctx, body, &len, body, static_cast<int>(n)) != 1) return false;
  body_done = true;
  if (EVP_CipherFinal_ex(ctx, body + n, &len) != 1) return false;
  return tag_param(ctx, tag, true);
}

// Decrypts into `out` and then checks the tag.
enum class Opened : std::uint8_t { Yes, No, CannotTell };
Opened openssl_open(Context& context, const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad,
                    std::size_t ad_size, const std::uint8_t* body, std::size_t n, const std::uint8_t* tag,
                    std::uint8_t* out, bool& body_done) {
  body_done = false;
  if (!fits_int(ad_size) || !fits_int(n)) return Opened::CannotTell;
  int len = 0;
  EVP_CIPHER_CTX* ctx = context.start(key, nonce);
  if (ctx == nullptr) return Opened::CannotTell;
  if (ad_size > 0 && EVP_CipherUpdate(ctx, nullptr, &len, ad, static_cast<int>(ad_size)) != 1)
    return Opened::CannotTell;
  if (n > 0 && EVP_CipherUpdate(ctx, out, &len, body, static_cast<int>(n)) != 1) return Opened::CannotTell;
  body_done = true;
  if (!tag_param(ctx, const_cast<std::uint8_t*>(tag), false)) return Opened::CannotTell;
  return EVP_CipherFinal_ex(ctx, out + n, &len) == 1 ? Opened::Yes : Opened::No;
}

// Plaintext of a datagram whose tag is not yet known to match, per thread.
std::vector<std::uint8_t>& scratch() {
  thread_local std::vector<std::uint8_t> s;
  return s;
}

// The cipher stream of the body (block counter 1 on) laid over `bytes` once
// more: takes back an encryption or a decryption made with this nonce.
void undo_cipher(const SymmetricKey& key, const Nonce& nonce, std::uint8_t* bytes, std::size_t n) {
  crypto_stream_chacha20_ietf_xor_ic(bytes, bytes, n, nonce.data(), 1, key.data());
}

}  // namespace

void use_openssl(bool on) { g_openssl.store(on, std::memory_order_relaxed); }

void seal_in_place(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
                   std::uint8_t* body, std::size_t n, std::uint8_t* tag) {
  if (Context* ctx = context(true)) {
    bool body_done = false;
    if (openssl_seal(*ctx, key, nonce, ad, ad_size, body, n, tag, body_done)) return;
    if (body_done) undo_cipher(key, nonce, body, n);
  }
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, tag, nullptr, body, n, ad, ad_size, nullptr, nonce.data(),
                                                     key.data());
}

bool open_to(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
             const std::uint8_t* body, std::size_t n, const std::uint8_t* tag, std::uint8_t* out) {
  // OpenSSL checks the tag only after decrypting: a refused datagram's
  // plaintext is taken back (in place) or wiped before this returns, so the
  // caller never sees it.
  if (Context* ctx = context(false)) {
    bool body_done = false;
    const Opened r = openssl_open(*ctx, key, nonce, ad, ad_size, body, n, tag, out, body_done);
    if (r == Opened::Yes) return true;
    if (body_done) {
      if (out == body) {
        undo_cipher(key, nonce, out, n);
      } else {
        sodium_memzero(out, n);
      }
    }
    if (r == Opened::No) return false;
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
