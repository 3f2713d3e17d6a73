// BLAKE3 hashing speed in GB/s, beside `b3sum --num-threads 1` hashing the
// same 256 MiB (from a file in the page cache) in the same run. The counter
// "ratio" is our GB/s over b3sum's; the goal is at least 0.6. The b3sum time
// includes its process start, which is small against 256 MiB.
//
// BM_Backend runs each SIMD backend the processor has, for comparison.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "blake3_impl.hpp"
#include "tr/base/blake3.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = 256u << 20;

const tr::base::Bytes& data() {
  static const tr::base::Bytes d = tr::bench::random_bytes(kBytes, 1);
  return d;
}

const std::string& data_file() {
  static const std::string path = [] {
    std::string p = "/tmp/tr-bench-blake3-" + std::to_string(getpid());
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data().data()), static_cast<std::streamsize>(data().size()));
    return p;
  }();
  return path;
}

double b3sum_seconds() {
  std::string cmd = "b3sum --num-threads 1 --no-names '" + data_file() + "' > /dev/null";
  (void)std::system(cmd.c_str());  // warm the page cache and the binary
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double ours_seconds() {
  auto t0 = Clock::now();
  auto d = tr::base::blake3(data());
  benchmark::DoNotOptimize(d);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Blake3VsB3sum(benchmark::State& state) {
  (void)tr::base::blake3_detail::set_backend(tr::base::blake3_detail::Backend::Auto);
  (void)data_file();  // make the data and the file before any timing
  double ours = 0, ref = 0;
  for (auto _ : state) {
    ours += ours_seconds();
    ref += b3sum_seconds();
  }
  double n = static_cast<double>(state.iterations());
  double gb = static_cast<double>(kBytes) / 1e9;
  state.counters["ours_GBps"] = gb * n / ours;
  if (ref > 0) {
    state.counters["b3sum_GBps"] = gb * n / ref;
    state.counters["ratio"] = ref / ours;
  } else {
    state.SetLabel("b3sum missing: run scripts/setup");
  }
  state.SetLabel(tr::base::blake3_detail::backend_name(tr::base::blake3_detail::active_backend()));
  std::remove(data_file().c_str());
}
BENCHMARK(BM_Blake3VsB3sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Backend(benchmark::State& state) {
  auto b = static_cast<tr::base::blake3_detail::Backend>(state.range(0));
  if (!tr::base::blake3_detail::set_backend(b)) {
    state.SkipWithError("processor lacks this backend");
    return;
  }
  const auto& d = data();
  tr::base::ByteView slice(d.data(), 64u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tr::base::blake3(slice));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(slice.size()));
  state.SetLabel(tr::base::blake3_detail::backend_name(b));
  (void)tr::base::blake3_detail::set_backend(tr::base::blake3_detail::Backend::Auto);
}
BENCHMARK(BM_Backend)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
