// fec_encode / fec_recover with 1,140-byte shards beside the same work done
// with raw ISA-L calls in the same iterations. The counter vs_raw is raw time
// over our time: 1.0 means no overhead, the goal is at least 0.8.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "tr/fec/fec.hpp"

namespace {

using tr::fec::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kShard = 1140;

// Fills the shards with a repeatable pattern: fragment 2, byte 3 holds 2 * 31 + 3 * 7 = 83.
// Because 31 is odd, any two fragments with indices below 256 differ at every position, so a
// rebuilt shard in the wrong place cannot pass for the right one.
std::vector<Bytes> make_fragments(std::size_t k) {
  std::vector<Bytes> out(k, Bytes(kShard));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t b = 0; b < kShard; ++b) out[i][b] = static_cast<std::uint8_t>(i * 31 + b * 7);
  }
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What a hand-written ISA-L encoder does per frame: generator, tables, encode.
void raw_encode(std::size_t k, std::size_t m, std::vector<unsigned char*>& data, std::vector<unsigned char*>& parity) {
  std::vector<unsigned char> matrix((k + m) * k);
  // ISA-L expands each of the k * m coefficients into 32 bytes of lookup data, so k = 10 and m = 2
  // take 640 bytes.
  std::vector<unsigned char> tables(k * m * 32);
  gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
  // The first k rows of the generator are the identity, which would only copy the data; the parity
  // coefficients start k * k bytes in.
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), matrix.data() + k * k, tables.data());
  ec_encode_data(static_cast<int>(kShard), static_cast<int>(k), static_cast<int>(m), tables.data(), data.data(),
                 parity.data());
}

// Recovery of the first m data shards from the remaining data and all parity.
void raw_recover(std::size_t k, std::size_t m, std::vector<unsigned char*>& sources,
                 std::vector<unsigned char*>& outputs) {
  std::vector<unsigned char> matrix((k + m) * k);
  gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
  std::vector<unsigned char> rows(k * k);
  std::vector<unsigned char> inverse(k * k);
  for (std::size_t r = 0; r < k; ++r) {
    // Picks the generator row that produced each surviving shard. With k = 10 and m = 2, r = 0..7
    // gives data rows 2..9 and r = 8, 9 gives parity rows 10, 11. The caller must order sources
    // the same way, and m must not exceed k or the unsigned k - m wraps.
    const std::size_t source_row = r < k - m ? m + r : k + (r - (k - m));
    std::copy_n(matrix.begin() + static_cast<std::ptrdiff_t>(source_row * k), k,
                rows.begin() + static_cast<std::ptrdiff_t>(r * k));
  }
  // The inversion overwrites its input, which is why it works on rows, a copy of the selected
  // generator rows.
  gf_invert_matrix(rows.data(), inverse.data(), static_cast<int>(k));
  std::vector<unsigned char> tables(k * m * 32);
  // Row i of the inverse rebuilds data shard i from the survivors. The lost shards are 0 to m - 1,
  // so the first m rows are enough.
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), inverse.data(), tables.data());
  ec_encode_data(static_cast<int>(kShard), static_cast<int>(k), static_cast<int>(m), tables.data(), sources.data(),
                 outputs.data());
}

void BM_FecEncode(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  std::vector<Bytes> fragments = make_fragments(k);
  const std::vector<tr::base::ByteView> views(fragments.begin(), fragments.end());
  std::vector<unsigned char*> data;
  // These pointers reach into the fragments' own buffers, so the fragments must stay alive and
  // unresized while the loop runs.
  for (auto& f : fragments) data.push_back(f.data());
  std::vector<Bytes> raw_parity(m, Bytes(kShard));
  std::vector<unsigned char*> parity;
  for (auto& p : raw_parity) parity.push_back(p.data());

  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto shards = tr::fec::fec_encode(views, m, kShard, k * kShard);
    benchmark::DoNotOptimize(shards);
    ours += seconds_since(start);
    // Only our time goes to the library as the iteration's time; the raw pass below feeds nothing
    // but the ratio.
    state.SetIterationTime(seconds_since(start));

    start = Clock::now();
    raw_encode(k, m, data, parity);
    benchmark::DoNotOptimize(parity.data());
    raw += seconds_since(start);
  }
  // Throughput counts data shards without parity: 11,400 bytes per iteration for k = 10.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShard));
  state.counters["vs_raw"] = ours > 0 ? raw / ours : 0;
}

void BM_FecRecover(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  const std::vector<Bytes> fragments = make_fragments(k);
  const std::vector<tr::base::ByteView> views(fragments.begin(), fragments.end());
  auto encoded = tr::fec::fec_encode(views, m, kShard, k * kShard);
  std::vector<Bytes> parity = std::move(*encoded);

  // The worst case the frame survives: the first m fragments lost.
  std::vector<std::optional<Bytes>> held(fragments.begin(), fragments.end());
  for (std::size_t i = 0; i < m; ++i) held[i].reset();
  std::map<std::uint16_t, Bytes> shards;
  // Parity is keyed from 0 within the parity set, not from k.
  for (std::size_t j = 0; j < m; ++j) shards[static_cast<std::uint16_t>(j)] = parity[j];

  // Surviving data first, then parity: the order in which raw_recover picks its matrix rows.
  std::vector<Bytes> raw_inputs(fragments.begin() + static_cast<std::ptrdiff_t>(m), fragments.end());
  raw_inputs.insert(raw_inputs.end(), parity.begin(), parity.end());
  std::vector<unsigned char*> sources;
  for (auto& b : raw_inputs) sources.push_back(b.data());
  std::vector<Bytes> raw_out(m, Bytes(kShard));
  std::vector<unsigned char*> outputs;
  for (auto& b : raw_out) outputs.push_back(b.data());

  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto rebuilt = tr::fec::fec_recover(held, shards, m, k * kShard);
    benchmark::DoNotOptimize(rebuilt);
    ours += seconds_since(start);
    state.SetIterationTime(seconds_since(start));

    start = Clock::now();
    raw_recover(k, m, sources, outputs);
    benchmark::DoNotOptimize(outputs.data());
    raw += seconds_since(start);
  }
  // Checked after the timed loop, so the comparison costs neither side any time.
  if (raw_out[0] != fragments[0]) state.SkipWithError("raw ISA-L reference rebuilt the wrong bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kShard));
  state.counters["vs_raw"] = ours > 0 ? raw / ours : 0;
}

void geometries(benchmark::internal::Benchmark* b) {
  // Each pair is k and m, one parity shard per five data shards. Manual time is needed because
  // every iteration also runs the raw reference, which wall time would include.
  b->Args({10, 2})->Args({50, 10})->Args({200, 40})->UseManualTime();
}

BENCHMARK(BM_FecEncode)->Apply(geometries);
BENCHMARK(BM_FecRecover)->Apply(geometries);

}  // namespace

BENCHMARK_MAIN();
