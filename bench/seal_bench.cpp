// Sealing and opening 1,200-byte datagrams (a full video fragment) against
// raw libsodium ChaCha20-Poly1305 (IETF) on buffers of the same size in the
// same run. BM_SealOpenVsRaw interleaves both and reports
// raw_time / our_time as "ratio" (1.0 = no overhead; the goal is >= 0.8).
//
// BM_SealBatchInPlace: a batch of 64 datagrams sealed in place as the link
// seals a lane's batch, with each AEAD implementation (backend:0 OpenSSL, as
// sealing runs; backend:1 libsodium), beside raw libsodium IETF and XChaCha
// (the 24-byte-nonce variant) sealing the same bodies in the same
// iteration: "vs_ietf" = raw IETF time / our time, "xchacha_vs_ietf" =
// raw IETF time / raw XChaCha time.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "aead.hpp"
#include "tr/base/hash.hpp"
#include "tr/transport/seal.hpp"

namespace {

using namespace tr::transport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 1140;  // 1140 + 44 header bytes seal to 1200
constexpr std::size_t kSealedSize = 1200;

SymmetricKey bench_key() {
  SymmetricKey k{};
  k.fill(0x42);
  return k;
}

tr::proto::Packet fragment(std::uint32_t seq) {
  tr::proto::VideoFragment f;
  f.frame_id = seq;
  f.index = 0;
  f.count = 1;
  f.frame_len = kPayload;
  f.payload.assign(kPayload, 0x5A);
  return tr::proto::Packet{seq, std::move(f)};
}

// Seal and open through libsodium alone: the same header as associated data,
// the same body length, a nonce per datagram, a fresh output buffer each way.
struct RawPath {
  SymmetricKey key = bench_key();
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kSealedSize - 16, 0x5A);
  std::uint64_t counter = 0;

  void run_one() {
    std::array<std::uint8_t, 12> nonce{};
    ++counter;
    tr::base::store_le(nonce.data(), counter);
    std::vector<std::uint8_t> sealed(kSealedSize);
    std::copy_n(plain.begin(), 12, sealed.begin());
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data() + 12, sealed.data() + kSealedSize - 16, nullptr,
                                                       plain.data() + 12, plain.size() - 12, sealed.data(), 12, nullptr,
                                                       nonce.data(), key.data());
    std::vector<std::uint8_t> opened(kSealedSize - 16);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(opened.data() + 12, nullptr, sealed.data() + 12,
                                                           plain.size() - 12, sealed.data() + kSealedSize - 16,
                                                           sealed.data(), 12, nonce.data(), key.data()) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(opened.data());
  }
};

struct OurPath {
  SealState seal{bench_key(), kMainLaneEpoch};
  OpenState open{bench_key(), kMainLaneEpoch};
  tr::proto::Packet packet = fragment(0);

  void run_one() {
    ++packet.sequence;
    const tr::base::Bytes sealed = seal_datagram(seal, packet);
    auto opened = open_datagram(open, sealed);
    if (!opened.ok()) std::abort();
    benchmark::DoNotOptimize(opened);
  }
};

void BM_RawLibsodium(benchmark::State& state) {
  tr::base::init_sodium();
  RawPath raw;
  for (auto _ : state) raw.run_one();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedSize));
}
BENCHMARK(BM_RawLibsodium);

void BM_SealOpen(benchmark::State& state) {
  tr::base::init_sodium();
  OurPath ours;
  for (auto _ : state) ours.run_one();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedSize));
}
BENCHMARK(BM_SealOpen);

void BM_SealOpenVsRaw(benchmark::State& state) {
  tr::base::init_sodium();
  constexpr int kBatch = 64;
  RawPath raw;
  OurPath ours;
  Clock::duration raw_time{}, our_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) raw.run_one();
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours.run_one();
    const auto t2 = Clock::now();
    raw_time += t1 - t0;
    our_time += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kSealedSize));
  if (our_time.count() > 0) {
    state.counters["ratio"] = static_cast<double>(raw_time.count()) / static_cast<double>(our_time.count());
  }
}
BENCHMARK(BM_SealOpenVsRaw);

void BM_SealBatchInPlace(benchmark::State& state) {
  tr::base::init_sodium();
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kEncoded = kSealedSize - 16;
  const bool openssl = state.range(0) == 0;
  SealState seal(bench_key(), kFileLaneEpoch);
  const tr::base::Bytes plain = tr::proto::encode_packet_to_vec(fragment(0));
  std::vector<std::uint8_t> batch(kBatch * kSealedSize);
  const SymmetricKey key = bench_key();
  std::array<std::uint8_t, 16> tag{};
  std::uint32_t sequence = 0;
  Clock::duration ours{}, ietf{}, xchacha{};
  aead::use_openssl(openssl);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::copy(plain.begin(), plain.end(), batch.begin() + static_cast<std::ptrdiff_t>(i * kSealedSize));
      tr::base::store_le(batch.data() + i * kSealedSize + tr::proto::kSequenceOffset, ++sequence);
    }
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) seal_encoded_in_place(seal, batch.data() + i * kSealedSize, kEncoded);
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::array<std::uint8_t, 12> nonce{};
      tr::base::store_le(nonce.data(), static_cast<std::uint64_t>(i));
      std::uint8_t* d = batch.data() + i * kSealedSize;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(d + 12, tag.data(), nullptr, d + 12, kEncoded - 12, d, 12,
                                                         nullptr, nonce.data(), key.data());
    }
    const auto t2 = Clock::now();
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::array<std::uint8_t, 24> nonce{};
      tr::base::store_le(nonce.data(), static_cast<std::uint64_t>(i));
      std::uint8_t* d = batch.data() + i * kSealedSize;
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(d + 12, tag.data(), nullptr, d + 12, kEncoded - 12, d, 12,
                                                          nullptr, nonce.data(), key.data());
    }
    const auto t3 = Clock::now();
    ours += t1 - t0;
    ietf += t2 - t1;
    xchacha += t3 - t2;
    benchmark::DoNotOptimize(batch.data());
  }
  aead::use_openssl(true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kSealedSize));
  state.counters["vs_ietf"] = static_cast<double>(ietf.count()) / static_cast<double>(ours.count());
  state.counters["xchacha_vs_ietf"] = static_cast<double>(ietf.count()) / static_cast<double>(xchacha.count());
  state.counters["ns_per_datagram"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(ours).count()) /
      static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_SealBatchInPlace)->ArgName("backend")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
