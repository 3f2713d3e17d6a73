// The game-input path over loopback beside bare UDP, measured in the same run:
//   BM_PadStateBenchVsBareUdp: one "pad_state" run of the input-latency bench
//     (1000 samples at 1 kHz: filter, encode, send, receive, decode, receiver
//     rules, virtual pad set) against a bare one-way loopback UDP send of a
//     30-byte datagram at the same pace, stamped and received the same way.
// Reports "p50_us"/"p99_us" of the bench's receive latency, "bare_p50_us"/
// "bare_p99_us" of the bare path, and "ratio_p50" = bench / bare.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/gamepad/bench.hpp"
#include "tr/link/session_socket.hpp"

namespace {

using namespace tr::gamepad;

constexpr std::uint64_t kSamples = 1000;
constexpr std::uint32_t kRateHz = 1000;

// One-way loopback UDP at the bench's pace: the sender stamps each datagram
// with its uptime clock, the receiver notes the age on arrival.
LatencyStats bare_udp() {
  auto host = tr::link::bind_loopback_udp();
  auto sender = tr::link::bind_loopback_udp();
  if (!host || !sender) std::abort();
  auto to = tr::link::socket_local_address(host->get());
  sockaddr_storage addr{};
  socklen_t len = to->to_sockaddr(addr);
  if (connect(sender->get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  std::vector<std::uint64_t> ages;
  ages.reserve(kSamples);
  std::thread receiver([&] {
    std::uint8_t buffer[64];
    timeval timeout{0, 500'000};
    setsockopt(host->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (ages.size() < kSamples) {
      if (recv(host->get(), buffer, sizeof buffer, 0) < 30) break;
      std::uint64_t sent = 0;
      std::memcpy(&sent, buffer + 2, sizeof sent);
      ages.push_back(tr::base::saturating_sub(tr::base::uptime_us(), sent));
    }
  });
  std::uint64_t t0 = tr::base::uptime_us();
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    wait_until_us(t0 + i * (1'000'000 / kRateHz));
    std::uint8_t datagram[30] = {1, 1};
    std::uint64_t now = tr::base::uptime_us();
    std::memcpy(datagram + 2, &now, sizeof now);
    if (send(sender->get(), datagram, sizeof datagram, 0) < 0) std::abort();
  }
  receiver.join();
  return latency_stats(std::move(ages));
}

void BM_PadStateBenchVsBareUdp(benchmark::State& state) {
  LatencyStats ours, bare;
  for (auto _ : state) {
    auto run = run_bench_once(BenchKind::PadState, kSamples, kRateHz);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    ours = run->recv;
    bare = bare_udp();
  }
  state.counters["p50_us"] = static_cast<double>(ours.p50_us);
  state.counters["p99_us"] = static_cast<double>(ours.p99_us);
  state.counters["bare_p50_us"] = static_cast<double>(bare.p50_us);
  state.counters["bare_p99_us"] = static_cast<double>(bare.p99_us);
  state.counters["ratio_p50"] = static_cast<double>(ours.p50_us) / static_cast<double>(std::max<std::uint64_t>(bare.p50_us, 1));
}
BENCHMARK(BM_PadStateBenchVsBareUdp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
