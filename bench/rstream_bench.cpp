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
// a session that has already moved data. Both also print, per transfer and
// for one and eight streams apart, why it ran as it did: the tables'
// resends and window cuts, the receiver's duplicate arrivals, peaks of the
// bytes in flight, process CPU time (cpu_ms with making and ending the
// threads, moving_cpu_ms from the start to the last byte read), reader and
// writer wake-ups, and how busy each pump was. BM_WarmStreams runs one or
// eight streams alone on warm tables, to profile either apart.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <sys/resource.h>
#include <string>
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

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Pages the process touched for the first time (fresh memory costs a fault
// each).
std::uint64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_minflt);
}

// Why a transfer ran as it did: the sending and the receiving table's
// counters over the runs of one kind (one stream or eight), summed, with
// the peaks as the highest seen.
struct RunCounters {
  std::uint64_t timeout_resends = 0;
  std::uint64_t sack_resends = 0;
  std::uint64_t window_cuts = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t window_limited = 0;
  std::uint64_t peak_in_flight = 0;
  std::uint64_t peak_stream_in_flight = 0;
  std::uint64_t peak_window = 0;
  std::uint64_t peak_unread = 0;  // at the receiver
  std::uint64_t bdp = 0;          // the sender's estimate after the last transfer
  std::uint64_t min_rtt_us = 0;
  std::uint64_t writer_wakes = 0;
  std::uint64_t reader_wakes = 0;
  double cpu_s = 0;          // CPU time of the whole process over the transfers
  double moving_cpu_s = 0;   // the same from the start to the last byte read
  std::uint64_t faults = 0;  // minor page faults of the process over them
  double seconds = 0;
  // CPU time of the sending and the receiving side's pump.
  double sender_pump_s = 0;
  double receiver_pump_s = 0;

  // Adds what happened between `before` and `after` (both of one table pair).
  void add(const StreamTableStats& sender_before, const StreamTableStats& sender_after,
           const StreamTableStats& receiver_before, const StreamTableStats& receiver_after) {
    timeout_resends += sender_after.timeout_resends - sender_before.timeout_resends;
    sack_resends += sender_after.sack_resends - sender_before.sack_resends;
    window_cuts += sender_after.window_cuts - sender_before.window_cuts;
    duplicates += receiver_after.duplicate_arrivals - receiver_before.duplicate_arrivals;
    window_limited += sender_after.window_limited - sender_before.window_limited;
    writer_wakes += sender_after.writer_wakes - sender_before.writer_wakes;
    reader_wakes += receiver_after.reader_wakes - receiver_before.reader_wakes;
    peak_in_flight = std::max(peak_in_flight, sender_after.peak_in_flight);
    peak_stream_in_flight = std::max(peak_stream_in_flight, sender_after.peak_stream_in_flight);
    peak_window = std::max(peak_window, sender_after.peak_congestion_window);
    peak_unread = std::max(peak_unread, receiver_after.peak_stream_unread);
    bdp = sender_after.bdp_estimate;
    min_rtt_us = sender_after.min_rtt_us;
  }

  void report(benchmark::State& state, const std::string& prefix) const {
    const double runs = static_cast<double>(state.iterations());
    state.counters[prefix + "timeouts"] = static_cast<double>(timeout_resends) / runs;
    state.counters[prefix + "sack_resends"] = static_cast<double>(sack_resends) / runs;
    state.counters[prefix + "window_cuts"] = static_cast<double>(window_cuts) / runs;
    state.counters[prefix + "dups"] = static_cast<double>(duplicates) / runs;
    state.counters[prefix + "cwnd_limited"] = static_cast<double>(window_limited) / runs;
    state.counters[prefix + "peak_flight_KiB"] = static_cast<double>(peak_in_flight) / 1024;
    state.counters[prefix + "peak_stream_KiB"] = static_cast<double>(peak_stream_in_flight) / 1024;
    state.counters[prefix + "peak_cwnd_KiB"] = static_cast<double>(peak_window) / 1024;
    state.counters[prefix + "writer_wakes"] = static_cast<double>(writer_wakes) / runs;
    state.counters[prefix + "reader_wakes"] = static_cast<double>(reader_wakes) / runs;
    state.counters[prefix + "bdp_KiB"] = static_cast<double>(bdp) / 1024;
    state.counters[prefix + "min_rtt_us"] = static_cast<double>(min_rtt_us);
    state.counters[prefix + "peak_unread_KiB"] = static_cast<double>(peak_unread) / 1024;
    state.counters[prefix + "cpu_ms"] = 1e3 * cpu_s / runs;
    state.counters[prefix + "moving_cpu_ms"] = 1e3 * moving_cpu_s / runs;
    state.counters[prefix + "faults"] = static_cast<double>(faults) / runs;
    // The share of the transfers' time each pump was on a CPU: near 1, that
    // pump is what the transfer waits for.
    state.counters[prefix + "send_pump_busy"] = sender_pump_s / seconds;
    state.counters[prefix + "recv_pump_busy"] = receiver_pump_s / seconds;
  }
};

// Moves the bench's bytes over `streams` streams of a pipe's tables and
// adds the tables' counters for the transfer to `counters`.
tr::base::Result<double, std::string> counted_transfer(testing::DatagramPipe& pipe, int streams,
                                                       RunCounters& counters) {
  const StreamTableStats a_before = stream_table_stats(*pipe.a());
  const StreamTableStats b_before = stream_table_stats(*pipe.b());
  const double cpu_before = process_cpu_seconds();
  const std::uint64_t faults_before = minor_faults();
  const double a_pump_before = pipe.pump_cpu_seconds(0);
  const double b_pump_before = pipe.pump_cpu_seconds(1);
  auto s = tr::bench::move_over_streams(pipe.a(), pipe.b(), streams, kTotalBytes, &counters.moving_cpu_s);
  counters.cpu_s += process_cpu_seconds() - cpu_before;
  counters.faults += minor_faults() - faults_before;
  counters.sender_pump_s += pipe.pump_cpu_seconds(0) - a_pump_before;
  counters.receiver_pump_s += pipe.pump_cpu_seconds(1) - b_pump_before;
  if (s) counters.seconds += *s;
  counters.add(a_before, stream_table_stats(*pipe.a()), b_before, stream_table_stats(*pipe.b()));
  return s;
}

// Times one and eight streams alternately in each iteration (`seconds(n, c)`
// moves the bench's bytes over n streams and adds the tables' counters to
// c), so both see the same machine.
template <class Seconds>
void time_eight_vs_one(benchmark::State& state, Seconds seconds) {
  double one_s = 0, eight_s = 0;
  RunCounters one_counters, eight_counters;
  for (auto _ : state) {
    auto one = seconds(1, one_counters);
    auto eight = seconds(8, eight_counters);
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
  one_counters.report(state, "one_");
  eight_counters.report(state, "eight_");
}

// Fresh tables for each transfer.
void BM_EightVsOne(benchmark::State& state) {
  time_eight_vs_one(state, [](int streams, RunCounters& counters) {
    testing::DatagramPipe pipe(StreamTableConfig{});
    return counted_transfer(pipe, streams, counters);
  });
}
BENCHMARK(BM_EightVsOne)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The same on tables kept (and warm) for the whole run.
void BM_EightVsOneWarm(benchmark::State& state) {
  testing::DatagramPipe one_pipe(StreamTableConfig{});
  testing::DatagramPipe eight_pipe(StreamTableConfig{});
  auto over = [&](int streams, RunCounters& counters) {
    auto& pipe = streams == 1 ? one_pipe : eight_pipe;
    return counted_transfer(pipe, streams, counters);
  };
  RunCounters unmeasured;
  auto one_warm = over(1, unmeasured);
  auto eight_warm = over(8, unmeasured);
  if (!one_warm || !eight_warm) {
    state.SkipWithError((one_warm ? eight_warm.error() : one_warm.error()).c_str());
    return;
  }
  time_eight_vs_one(state, over);
}
BENCHMARK(BM_EightVsOneWarm)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// One kind of transfer alone on warm tables, for profiling one or eight
// streams apart.
void BM_WarmStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  testing::DatagramPipe pipe(StreamTableConfig{});
  RunCounters counters;
  if (!counted_transfer(pipe, streams, counters)) return state.SkipWithError("warm-up failed");
  counters = RunCounters{};
  double seconds = 0;
  for (auto _ : state) {
    auto s = counted_transfer(pipe, streams, counters);
    if (!s) return state.SkipWithError(s.error().c_str());
    seconds += *s;
    state.SetIterationTime(*s);
  }
  state.counters["MB/s"] = static_cast<double>(kTotalBytes) * state.iterations() / 1e6 / seconds;
  counters.report(state, "");
}
BENCHMARK(BM_WarmStreams)->Arg(1)->Arg(8)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// One stream through random loss at a one-way delay (range(0) µs, both
// ways), against the same transfer without loss at the same delay in the
// same iteration. Losses are independent per datagram, both ways (data and
// acks), as on a radio link or a long path, not a full queue. Reports MB/s
// at no loss, 0.5 % and 2 % and each lossy rate as a share of the no-loss
// one ("r0.5", "r2"; goal: at least 0.5 at 0, 1 and 5 ms), with the sending
// table's resends, ticks that resent on time-out, window cuts, losses it
// took for random (resent without a cut), tail probes, sends the pacer,
// the congestion window and the peer's window held back per transfer, the
// receiver's needless arrivals ("dups_"), and its smoothed and least round
// trip at the end. Where no bandwidth limit sits on the path (this pipe),
// the peer's 4 MiB window bounds both transfers at 5 ms: the lossy one
// needs that window to cover about two round trips (a gap is filled a
// round trip after it shows), so its share stays near one half there.
void BM_RandomLoss(benchmark::State& state) {
  const auto delay = static_cast<std::uint64_t>(state.range(0));
  // Enough bytes that the window's growth from its start is a small part.
  const std::size_t bytes = kTotalBytes;
  const double losses[] = {0, 0.005, 0.02};
  double seconds[3] = {};
  double resends[3] = {}, timeouts[3] = {}, cuts[3] = {}, random[3] = {}, probes[3] = {}, paced[3] = {}, rtt[3] = {},
         min_rtt[3] = {}, peer_limited[3] = {}, cwnd_limited[3] = {}, dups[3] = {};
  std::uint32_t seed = 1;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const testing::Impairment imp{.loss = losses[i], .delay_us = delay};
      testing::DatagramPipe pipe(StreamTableConfig{}, imp, imp, seed++);
      auto s = tr::bench::move_over_streams(pipe.a(), pipe.b(), 1, bytes);
      if (!s) return state.SkipWithError(s.error().c_str());
      seconds[i] += *s;
      const StreamTableStats st = stream_table_stats(*pipe.a());
      resends[i] += static_cast<double>(st.timeout_resends + st.sack_resends);
      timeouts[i] += static_cast<double>(st.timeout_ticks);
      cuts[i] += static_cast<double>(st.window_cuts);
      random[i] += static_cast<double>(st.random_losses);
      probes[i] += static_cast<double>(st.tail_probes);
      paced[i] += static_cast<double>(st.pace_limited);
      peer_limited[i] += static_cast<double>(st.peer_window_limited);
      cwnd_limited[i] += static_cast<double>(st.window_limited);
      dups[i] += static_cast<double>(stream_table_stats(*pipe.b()).duplicate_arrivals);
      rtt[i] += static_cast<double>(st.smoothed_rtt_us);
      min_rtt[i] += static_cast<double>(st.min_rtt_us);
      if (i == 0) state.SetIterationTime(*s);
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(bytes) * n / 1e6;
  const char* names[] = {"0", "0.5", "2"};
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string("MB/s_") + names[i]] = mb / seconds[i];
    state.counters[std::string("resends_") + names[i]] = resends[i] / n;
    state.counters[std::string("timeouts_") + names[i]] = timeouts[i] / n;
    state.counters[std::string("cuts_") + names[i]] = cuts[i] / n;
    state.counters[std::string("random_") + names[i]] = random[i] / n;
    state.counters[std::string("probes_") + names[i]] = probes[i] / n;
    state.counters[std::string("paced_") + names[i]] = paced[i] / n;
    state.counters[std::string("peer_limited_") + names[i]] = peer_limited[i] / n;
    state.counters[std::string("cwnd_limited_") + names[i]] = cwnd_limited[i] / n;
    state.counters[std::string("dups_") + names[i]] = dups[i] / n;
    state.counters[std::string("srtt_us_") + names[i]] = rtt[i] / n;
    state.counters[std::string("min_rtt_us_") + names[i]] = min_rtt[i] / n;
  }
  state.counters["r0.5"] = seconds[0] / seconds[1];
  state.counters["r2"] = seconds[0] / seconds[2];
}
BENCHMARK(BM_RandomLoss)->Arg(0)->Arg(1000)->Arg(5000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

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
