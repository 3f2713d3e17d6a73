// Throughput of reliable streams between two tables over the in-memory pipe
// (one stream, and eight at once), in MB/s. The reference, measured in the
// same run, is the bare pipe: the same bytes cut into 1140-byte datagrams,
// queued and taken out again by a second thread without any stream logic.
// BM_Streams reports "ratio" = stream MB/s / bare-pipe MB/s.
// BM_EightVsOne moves the same bytes over one stream and over eight streams
// of one table, alternating within each iteration, and reports
// "eight_vs_one" = eight-stream MB/s / one-stream MB/s (goal: at least 1).
// Each transfer starts on fresh tables, so it includes the window's growth
// from its initial size. BM_EightVsOneWarm does the same on two pairs of
// tables kept for the whole run (after one unmeasured transfer each), as on
// a session that has already moved data.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rstream_pipe.hpp"
#include "stream_transfer.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/stream/rstream_wire.hpp"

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
    std::vector<Bytes> got;
    for (;;) {
      const bool finished = done.load();
      // Buffers go back to the pipe, as the streams' pump gives them back.
      core.take_due(1, 256, tr::base::monotonic_us(), got);
      taken += got.size();
      const bool empty = got.empty();
      core.recycle(1, got);
      if (empty) {
        if (finished) return;
        core.wait_side(1, 1000);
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

// Seconds to move kTotalBytes over `streams` streams between two fresh tables.
tr::base::Result<double, std::string> streams_seconds(int streams) {
  testing::DatagramPipe pipe(StreamTableConfig{});
  return tr::bench::move_over_streams(pipe.a(), pipe.b(), streams, kTotalBytes);
}

// Times one and eight streams alternately in each iteration (`seconds(n)`
// moves the bench's bytes over n streams), so both see the same machine.
template <class Seconds>
void time_eight_vs_one(benchmark::State& state, Seconds seconds) {
  double one_s = 0, eight_s = 0;
  for (auto _ : state) {
    auto one = seconds(1);
    auto eight = seconds(8);
    if (!one || !eight) {
      state.SkipWithError((one ? eight.error() : one.error()).c_str());
      return;
    }
    one_s += *one;
    eight_s += *eight;
    state.SetIterationTime(*one + *eight);
  }
  const double mb = static_cast<double>(kTotalBytes) * state.iterations() / 1e6;
  state.counters["one_MB/s"] = mb / one_s;
  state.counters["eight_MB/s"] = mb / eight_s;
  state.counters["eight_vs_one"] = one_s / eight_s;
}

void BM_EightVsOne(benchmark::State& state) { time_eight_vs_one(state, streams_seconds); }
BENCHMARK(BM_EightVsOne)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// The same on tables kept (and warm) for the whole run.
void BM_EightVsOneWarm(benchmark::State& state) {
  testing::DatagramPipe one_pipe(StreamTableConfig{});
  testing::DatagramPipe eight_pipe(StreamTableConfig{});
  auto over = [&](int streams) {
    auto& pipe = streams == 1 ? one_pipe : eight_pipe;
    return tr::bench::move_over_streams(pipe.a(), pipe.b(), streams, kTotalBytes);
  };
  auto one_warm = over(1);
  auto eight_warm = over(8);
  if (!one_warm || !eight_warm) {
    state.SkipWithError((one_warm ? eight_warm.error() : one_warm.error()).c_str());
    return;
  }
  time_eight_vs_one(state, over);
}
BENCHMARK(BM_EightVsOneWarm)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// What one received datagram costs the feeder while a peer piles one-byte
// segments beyond a gap, against the same datagrams with few held: the cost
// must stay flat however many the peer sends ("flat_ratio" near 1).
class DropSink final : public DatagramSink {
 public:
  tr::base::Result<void, IoError> send_datagram(tr::base::ByteView) override { return tr::base::ok_result; }
  void send_datagrams(tr::base::ByteView, std::span<const std::size_t>) override {}
};

Bytes one_byte_segment(std::uint64_t offset) {
  Bytes out;
  write_stream_header(out, StreamKind::Data, 0, 1, 2);
  tr::base::ByteWriter w(out);
  w.u64le(offset);
  w.u8(static_cast<std::uint8_t>(offset));
  return out;
}

// Seconds per datagram for `probe` one-byte segments fed after `piled` of
// them were fed at every other offset beyond a gap.
double held_segment_cost(std::size_t piled, std::size_t probe) {
  tr::base::ManualClock clock;
  auto table = stream_table_new(std::make_unique<DropSink>(), 1, true, StreamTableConfig{}, clock);
  for (std::size_t i = 0; i < piled; ++i) rstream_on_datagram(*table, one_byte_segment(2 + 2 * i));
  std::vector<Bytes> probes;
  for (std::size_t i = 0; i < probe; ++i) probes.push_back(one_byte_segment(3 + 2 * ((i * 7919) % piled)));
  const auto start = Clock::now();
  for (const Bytes& d : probes) rstream_on_datagram(*table, d);
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(probe);
}

void BM_HeldSegments(benchmark::State& state) {
  const auto piled = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kFew = 16;
  constexpr std::size_t kProbe = 20'000;
  double cost = 0, reference = 0;
  for (auto _ : state) {
    const double c = held_segment_cost(piled, kProbe);
    cost += c;
    reference += held_segment_cost(kFew, kProbe);
    state.SetIterationTime(c * kProbe);
  }
  state.counters["ns_per_datagram"] = 1e9 * cost / static_cast<double>(state.iterations());
  state.counters["few_held_ns"] = 1e9 * reference / static_cast<double>(state.iterations());
  state.counters["flat_ratio"] = cost / reference;
}
BENCHMARK(BM_HeldSegments)->Arg(1'000)->Arg(40'000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
