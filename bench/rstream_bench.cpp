// Throughput of reliable streams between two tables over the in-memory pipe
// (one stream, and eight at once), in MB/s. The reference, measured in the
// same run, is the bare pipe: the same bytes cut into 1140-byte datagrams,
// queued and taken out again by a second thread without any stream logic.
// BM_Streams reports "ratio" = stream MB/s / bare-pipe MB/s.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rstream_pipe.hpp"
#include "stream_transfer.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"

namespace {

using namespace tr::stream;
using tr::base::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 64u << 20;
constexpr std::size_t kDatagram = 1140;
constexpr std::size_t kPayload = 1115;

// Seconds to push the same payload as bare datagrams through a pipe core and
// take them out on another thread.
double run_bare_pipe() {
  testing::PipeCore core(1);
  const Bytes datagram = testing::pattern(kDatagram, 2);
  const std::size_t count = kTotalBytes / kPayload;
  std::atomic<bool> done{false};
  std::size_t taken = 0;
  const auto start = Clock::now();
  auto drain = tr::base::spawn_named("bench-drain", [&] {
    for (;;) {
      const bool finished = done.load();
      auto got = core.take_due(1, 256, tr::base::monotonic_us());
      taken += got.size();
      if (got.empty()) {
        if (finished) return;
        core.wait(1000);
      }
    }
  });
  if (!drain.ok()) std::abort();
  for (std::size_t i = 0; i < count; ++i) core.push(1, datagram);
  done = true;
  core.stop();
  drain.value().join();
  if (taken != count) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Streams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  double stream_s = 0, bare_s = 0;
  for (auto _ : state) {
    testing::DatagramPipe pipe(StreamTableConfig{});
    auto s = tr::bench::move_over_streams(pipe.a(), pipe.b(), streams, kTotalBytes);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    stream_s += *s;
    bare_s += run_bare_pipe();
    state.SetIterationTime(*s);
  }
  const double mb = static_cast<double>(kTotalBytes) * state.iterations() / 1e6;
  state.counters["MB/s"] = mb / stream_s;
  state.counters["bare_MB/s"] = mb / bare_s;
  state.counters["ratio"] = bare_s / stream_s;
}
BENCHMARK(BM_Streams)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
