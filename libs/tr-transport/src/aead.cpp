#include "aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace tr::transport::aead {

namespace {

std::atomic<bool> g_openssl{true};

// One cipher context per thread and direction, set up once: a context keeps
// the cipher, and each datagram only sets the key and nonce.
class Context {
 public:
  explicit Context(bool encrypt) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr || ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
      release();
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { release(); }

  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  void release() {
    // Wipes the key material the context holds.
    if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
    if (cipher_ != nullptr) EVP_CIPHER_free(cipher_);
    ctx_ = nullptr;
    cipher_ = nullptr;
  }
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

EVP_CIPHER_CTX* context(bool encrypt) {
  if (!g_openssl.load(std::memory_order_relaxed)) return nullptr;
  thread_local Context sealing(true);
  thread_local Context opening(false);
  return encrypt ? sealing.get() : opening.get();
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

bool openssl_seal(EVP_CIPHER_CTX* ctx, const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad,
                  std::size_t ad_size, std::uint8_t* body, std::size_t n, std::uint8_t* tag) {
  if (!fits_int(ad_size) || !fits_int(n)) return false;
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 1) != 1) return false;
  if (ad_size > 0 && EVP_CipherUpdate(ctx, nullptr, &len, ad, static_cast<int>(ad_size)) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(ctx, body, &len, body, static_cast<int>(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, body + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

// Decrypts into `out` and checks the tag at the end; the caller keeps `out`
// away from anything that matters until it has answered true.
enum class Opened : std::uint8_t { Yes, No, CannotTell };
Opened openssl_open(EVP_CIPHER_CTX* ctx, const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad,
                    std::size_t ad_size, const std::uint8_t* body, std::size_t n, const std::uint8_t* tag,
                    std::uint8_t* out) {
  if (!fits_int(ad_size) || !fits_int(n)) return Opened::CannotTell;
  int len = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), 0) != 1) return Opened::CannotTell;
  if (ad_size > 0 && EVP_CipherUpdate(ctx, nullptr, &len, ad, static_cast<int>(ad_size)) != 1)
    return Opened::CannotTell;
  if (n > 0 && EVP_CipherUpdate(ctx, out, &len, body, static_cast<int>(n)) != 1) return Opened::CannotTell;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), const_cast<std::uint8_t*>(tag)) != 1)
    return Opened::CannotTell;
  return EVP_CipherFinal_ex(ctx, out + n, &len) == 1 ? Opened::Yes : Opened::No;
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
  if (EVP_CIPHER_CTX* ctx = context(true)) {
    // A failed call may have written part of the body: start again from a copy.
    std::vector<std::uint8_t>& plain = scratch();
    plain.assign(body, body + n);
    if (openssl_seal(ctx, key, nonce, ad, ad_size, body, n, tag)) return;
    std::memcpy(body, plain.data(), n);
  }
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, tag, nullptr, body, n, ad, ad_size, nullptr, nonce.data(),
                                                     key.data());
}

bool open_to(const SymmetricKey& key, const Nonce& nonce, const std::uint8_t* ad, std::size_t ad_size,
             const std::uint8_t* body, std::size_t n, const std::uint8_t* tag, std::uint8_t* out) {
  // OpenSSL checks the tag only after decrypting, and libsodium wipes its
  // output when the tag is wrong: either way the plaintext goes to scratch
  // first and reaches `out` only once the tag has matched.
  std::vector<std::uint8_t>& plain = scratch();
  plain.resize(n + EVP_MAX_BLOCK_LENGTH);
  Opened r = Opened::CannotTell;
  if (EVP_CIPHER_CTX* ctx = context(false)) r = openssl_open(ctx, key, nonce, ad, ad_size, body, n, tag, plain.data());
  if (r == Opened::CannotTell) {
    r = crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, body, n, tag, ad, ad_size,
                                                           nonce.data(), key.data()) == 0
            ? Opened::Yes
            : Opened::No;
  }
  if (r == Opened::Yes) std::memcpy(out, plain.data(), n);
  sodium_memzero(plain.data(), n);
  return r == Opened::Yes;
}

}  // namespace tr::transport::aead
