// Address-book costs, each read against a reference measured in the same run:
// sealing and opening a 1 KiB entry (lock, nonce, base64 included) against raw
// XChaCha20-Poly1305 of the same bytes ("vs_raw_aead"), and unlocking (salt
// decoding, Argon2id, HKDF, key swap) against one raw Argon2id computation
// ("vs_argon2id"). Each ratio is the share of the reference's speed.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "bench_util.hpp"
#include "tr/accounts/address_book.hpp"
#include "tr/base/base64.hpp"

namespace {

using namespace tr::accounts;

const std::string kEntry(1024, 'e');
const std::string kSalt = tr::base::base64_encode(tr::base::Bytes(16, 7));

using tr::bench::seconds_per_call;

void raw_aead_once() {
  static unsigned char key[32] = {1}, nonce[24] = {2};
  static std::string out(kEntry.size() + 16, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                             reinterpret_cast<const unsigned char*>(kEntry.data()), kEntry.size(),
                                             nullptr, 0, nullptr, nonce, key);
  benchmark::DoNotOptimize(out);
}

double raw_aead_seconds() {
  static const double s = seconds_per_call(raw_aead_once);
  return s;
}

double argon2_seconds() {
  static const double s = seconds_per_call([] {
    std::uint8_t salt[16] = {7}, out[32];
    argon2id_hash_raw(kBookKdfPasses, kBookKdfMemoryKib, kBookKdfLanes, "pw", 2, salt, sizeof salt, out, sizeof out);
    benchmark::DoNotOptimize(out);
  });
  return s;
}

void BM_RawAeadReference(benchmark::State& state) {
  for (auto _ : state) raw_aead_once();
}
BENCHMARK(BM_RawAeadReference);

void BM_Seal1KiB(benchmark::State& state) {
  AddressBookState book;
  (void)accounts_unlock_book(book, "pw", kSalt);
  (void)raw_aead_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(accounts_seal(book, "contact", kEntry));
  tr::bench::share_of_reference(state, "vs_raw_aead", raw_aead_seconds());
}
BENCHMARK(BM_Seal1KiB);

void BM_Open1KiB(benchmark::State& state) {
  AddressBookState book;
  (void)accounts_unlock_book(book, "pw", kSalt);
  const std::string sealed = *accounts_seal(book, "contact", kEntry);
  (void)raw_aead_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(accounts_open(book, "contact", sealed));
  tr::bench::share_of_reference(state, "vs_raw_aead", raw_aead_seconds());
}
BENCHMARK(BM_Open1KiB);

void BM_Unlock(benchmark::State& state) {
  AddressBookState book;
  (void)argon2_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(accounts_unlock_book(book, "pw", kSalt));
  tr::bench::share_of_reference(state, "vs_argon2id", argon2_seconds());
}
BENCHMARK(BM_Unlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
