// Video frames through a window's binary channel of the loopback bridge (the
// bridge's queue, the GLib main loop, libsoup's WebSocket framing, a reading
// client) beside the same bytes written to a bare loopback TCP socket and
// read back, measured in the same run. `added_us` is the bridge's median
// latency per frame above the bare socket's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bridge.hpp"
#include "bridge_fixture_util.hpp"
#include "loopback_client_util.hpp"
#include "tr/base/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tr::app;

// A 1080p H.264 frame at the balanced rate (15 Mbit/s, 60 fps) is about 31 KB;
// keyframes run to a few hundred.
constexpr std::size_t kFrameBytes[] = {32 * 1024, 256 * 1024};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The bare reference: one write and the full read on a connected loopback pair.
double bare_socket_us(std::size_t bytes, int frames) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 1);
  int tx = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int rx = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> frame(bytes, 'x'), in(bytes);
  std::vector<double> us;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    std::size_t sent = 0;
    std::size_t got = 0;
    while (got < bytes) {
      if (sent < bytes) {
        ssize_t n = ::send(tx, frame.data() + sent, bytes - sent, MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      ssize_t r = ::recv(rx, in.data(), bytes - got, MSG_DONTWAIT);
      if (r > 0) got += static_cast<std::size_t>(r);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(tx);
  ::close(rx);
  ::close(listener);
  return median(us);
}

void BM_BridgeChannelFrame(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  BridgeOptions options;
  testing::BridgeThread server(std::move(options), [](const InvokeCall&, Reply reply) { reply({true, "null"}); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  testing::WsClient ws(server.port(), "/bridge", {{"Origin", origin}});
  ws.send_text(R"({"key":)" + tr::base::dump_json(tr::base::Json(server.bridge().run_key())) +
               R"(,"window":"viewer-bench-0"})");
  if (ws.read().payload != R"({"ready":true})") {
    state.SkipWithError("the bridge did not accept the socket");
    return;
  }
  auto channel = server.bridge().open_channel("viewer-bench-0", 1);
  std::vector<std::uint8_t> frame(bytes, 0x5A);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!channel->send(frame)) {
      state.SkipWithError("channel send failed");
      return;
    }
    auto f = ws.read();
    if (f.opcode != 2 || f.payload.size() != bytes + 4) {
      state.SkipWithError("frame lost");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double bridge = median(us);
  const double bare = bare_socket_us(bytes, static_cast<int>(std::max<std::size_t>(us.size(), 50)));
  state.counters["bridge_median_us"] = bridge;
  state.counters["bare_socket_median_us"] = bare;
  state.counters["added_us"] = bridge - bare;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BridgeChannelFrame)
    ->Arg(kFrameBytes[0])
    ->Arg(kFrameBytes[1])
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
