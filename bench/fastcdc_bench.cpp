// FastCDC speed in GB/s over 256 MiB of random bytes with the uploader's
// parameters (256 KiB / 1 MiB / 4 MiB): the cut-point scan alone, and the
// whole chunker (cuts plus each chunk's BLAKE3) reading through its 1 MiB
// buffered reader. The reference in the same run is BLAKE3 alone over the
// same bytes; "ratio" = chunker GB/s over BLAKE3 GB/s. Goal: at least 1.5 GB/s
// (the chunker reads, scans for cut places and hashes on helper threads and
// only picks the cuts itself, so it can pass BLAKE3 alone).

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include "bench_util.hpp"
#include "tr/base/blake3.hpp"
#include "tr/files/fastcdc.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = 256u << 20;

const tr::base::Bytes& data() {
  static const tr::base::Bytes d = tr::bench::random_bytes(kBytes, 2);
  return d;
}

void BM_CutPoints(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    std::size_t at = 0, n = 0;
    while (at < d.size()) {
      std::size_t len = std::min<std::size_t>(tr::files::kUploadCdcParams.max, d.size() - at);
      at += tr::files::cdc_cut(tr::base::ByteView(d.data() + at, len), tr::files::kUploadCdcParams).length;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CutPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkerVsBlake3(benchmark::State& state) {
  const auto& d = data();
  int fd = memfd_create("cdc-bench", 0);
  if (fd < 0 || write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
    state.SkipWithError("memfd");
    return;
  }
  double chunker = 0, hash = 0;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    auto t0 = Clock::now();
    auto reader = tr::files::buf_reader_1mib(fd);
    auto chunks = tr::files::cdc_chunks(reader, tr::files::kUploadCdcParams);
    chunker += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(chunks);
    t0 = Clock::now();
    benchmark::DoNotOptimize(tr::base::blake3(d));
    hash += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  close(fd);
  double n = static_cast<double>(state.iterations()), gb = static_cast<double>(kBytes) / 1e9;
  state.counters["chunker_GBps"] = gb * n / chunker;
  state.counters["blake3_GBps"] = gb * n / hash;
  state.counters["ratio"] = hash / chunker;
}
BENCHMARK(BM_ChunkerVsBlake3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
