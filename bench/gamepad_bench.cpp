// The game-input path over loopback beside bare UDP, measured in the same run:
//   BM_PadStateBenchVsBareUdp: one "pad_state" run of the input-latency bench
//     (1000 samples at 1 kHz: filter, encode, send, receive, decode, receiver
//     rules, virtual pad set) against a bare loopback UDP ping-pong of a
//     30-byte datagram at the same pace (half of each round trip).
// Reports "p50_us"/"p99_us" of the bench's receive latency, "bare_p50_us"/
// "bare_p99_us" of the bare one-way estimate, and "ratio_p50" = bench / bare.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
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

// Bare loopback UDP ping-pong at the bench's pace: a 30-byte datagram to an
// echo thread and back; half of each round trip is the one-way reference.
LatencyStats bare_udp_ping_pong() {
  auto echo = tr::link::bind_loopback_udp();
  auto sender = tr::link::bind_loopback_udp();
  if (!echo || !sender) std::abort();
  auto to = tr::link::socket_local_address(echo->get());
  sockaddr_storage addr{};
  socklen_t len = to->to_sockaddr(addr);
  if (connect(sender->get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  timeval timeout{0, 500'000};
  setsockopt(echo->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(sender->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::thread echoer([&] {
    std::uint8_t buffer[64];
    sockaddr_storage from{};
    for (std::uint64_t i = 0; i < kSamples; ++i) {
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(echo->get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) break;
      sendto(echo->get(), buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  std::vector<std::uint64_t> halves;
  halves.reserve(kSamples);
  std::uint64_t t0 = tr::base::uptime_us();
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    wait_until_us(t0 + i * (1'000'000 / kRateHz));
    std::uint8_t datagram[30] = {1, 1};
    std::uint64_t sent = tr::base::uptime_us();
    if (send(sender->get(), datagram, sizeof datagram, 0) < 0) std::abort();
    std::uint8_t reply[64];
    if (recv(sender->get(), reply, sizeof reply, 0) <= 0) break;
    halves.push_back(tr::base::saturating_sub(tr::base::uptime_us(), sent) / 2);
  }
  echoer.join();
  return latency_stats(std::move(halves));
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
    bare = bare_udp_ping_pong();
  }
  state.counters["p50_us"] = static_cast<double>(ours.p50_us);
  state.counters["p99_us"] = static_cast<double>(ours.p99_us);
  state.counters["bare_p50_us"] = static_cast<double>(bare.p50_us);
  state.counters["bare_p99_us"] = static_cast<double>(bare.p99_us);
  state.counters["ratio_p50"] =
      static_cast<double>(ours.p50_us) / static_cast<double>(std::max<std::uint64_t>(bare.p50_us, 1));
}
BENCHMARK(BM_PadStateBenchVsBareUdp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
