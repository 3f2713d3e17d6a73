// Throughput of reliable streams over a real sealed link: two single-path
// links joined over loopback UDP, each running a stream table on its FILE
// lane through the lane sink and a stream pump, so every datagram is sealed,
// sent, received and opened. One stream and eight at once, in MB/s of stream
// payload (compass: at least 400 MB/s for one stream).
//
// References measured in the same run, each iteration:
//   pipe_MB/s      the same transfer between two tables over the in-memory
//                  pipe (no sockets, no sealing); "vs_pipe" = link / pipe;
//   seal_open_MB/s libsodium ChaCha20-Poly1305 sealing and opening the same
//                  number of full lane datagrams on one thread, the crypto
//                  work the link adds.
// "resent_pct" is how many datagrams the sending table handed to its lane
// beyond the fewest that carry the bytes, as a share of those: mostly the
// price of losses on the way (socket overruns, full lane queues).
// "queue_drops" counts the datagrams the host's link thread opened but found
// its lane queue full.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rstream_pipe.hpp"
#include "stream_transfer.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/hash.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/link/media_link.hpp"
#include "tr/stream/datagram_sink.hpp"
#include "tr/stream/rstream.hpp"

namespace {

using namespace tr;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 64u << 20;
// A transfer that has not finished by then is reported as failed, not waited on.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr std::size_t kStreamPayload = 1115;  // data bytes per lane datagram
constexpr std::size_t kSealedDatagram = 1200;  // a full lane datagram once sealed
constexpr std::size_t kSealedHeader = 44;
constexpr std::size_t kTagBytes = 16;

stream::StreamTableConfig bench_config() {
  stream::StreamTableConfig config;
  config.io_timeout = kIoTimeout;
  return config;
}

// Counts the datagrams a table hands to its lane, passing batches on whole.
class CountingSink final : public stream::DatagramSink {
 public:
  CountingSink(std::unique_ptr<stream::DatagramSink> inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}

  base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
    count_->fetch_add(1, std::memory_order_relaxed);
    return inner_->send_datagram(bytes);
  }
  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override {
    count_->fetch_add(ends.size(), std::memory_order_relaxed);
    inner_->send_datagrams(buffer, ends);
  }

 private:
  std::unique_ptr<stream::DatagramSink> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

struct LinkRun {
  double seconds = 0;
  std::uint64_t sent = 0;         // datagrams the controller's table sent
  std::uint64_t queue_drops = 0;  // of those, found the lane queue full
};

// Moves kTotalBytes from the controller's table to the host's over a fresh
// loopback link pair.
base::Result<LinkRun, std::string> run_link(int streams) {
  auto pair = link::make_loopback_link_pair();
  if (!pair) return base::Err{"link pair: " + pair.error()};
  const auto config = bench_config();
  auto host_table =
      stream::stream_table_new(link::make_lane_sink(link::link_lane(*pair->host, link::Lane::File)), 1, false, config);
  auto ctrl_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ctrl_table = stream::stream_table_new(
      std::make_unique<CountingSink>(link::make_lane_sink(link::link_lane(*pair->controller, link::Lane::File)),
                                     ctrl_sent),
      1, true, config);
  if (auto r = link::link_start_stream_pump(*pair->host, link::Lane::File, host_table); !r)
    return base::Err{"host pump: " + r.error()};
  if (auto r = link::link_start_stream_pump(*pair->controller, link::Lane::File, ctrl_table); !r)
    return base::Err{"controller pump: " + r.error()};
  auto seconds = bench::move_over_streams(ctrl_table, host_table, streams, kTotalBytes);
  LinkRun run;
  run.sent = ctrl_sent->load();
  run.queue_drops = pair->host->stats->dropped.load();
  // Dropping the last handles stops and joins the link threads and pumps.
  link::drop_media_link(pair->controller);
  link::drop_media_link(pair->host);
  if (!seconds) return base::Err{seconds.error()};
  run.seconds = *seconds;
  return run;
}

base::Result<double, std::string> run_pipe(int streams) {
  stream::testing::DatagramPipe pipe(bench_config());
  return bench::move_over_streams(pipe.a(), pipe.b(), streams, kTotalBytes);
}

// Seconds to seal and open, on one thread, as many full lane datagrams as the
// transfer needs.
double run_seal_open() {
  base::init_sodium();
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key{};
  key.fill(0x42);
  std::vector<std::uint8_t> plain(kSealedDatagram - kTagBytes, 0x5A);
  std::vector<std::uint8_t> sealed(kSealedDatagram);
  std::vector<std::uint8_t> opened(kSealedDatagram - kTagBytes);
  const std::size_t count = kTotalBytes / kStreamPayload;
  const std::size_t body = plain.size() - kSealedHeader;
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  const auto start = SteadyClock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    base::store_le(nonce.data(), i);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        sealed.data() + kSealedHeader, sealed.data() + kSealedDatagram - kTagBytes, nullptr,
        plain.data() + kSealedHeader, body, plain.data(), kSealedHeader, nullptr, nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            opened.data() + kSealedHeader, nullptr, sealed.data() + kSealedHeader, body,
            sealed.data() + kSealedDatagram - kTagBytes, plain.data(), kSealedHeader, nonce.data(),
            key.data()) != 0)
      std::abort();
    benchmark::DoNotOptimize(opened.data());
  }
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_SealedLinkStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  double link_s = 0, pipe_s = 0, seal_s = 0;
  std::uint64_t sent = 0, queue_drops = 0;
  for (auto _ : state) {
    auto link = run_link(streams);
    if (!link) {
      state.SkipWithError(("sealed link: " + link.error()).c_str());
      return;
    }
    auto pipe = run_pipe(streams);
    if (!pipe) {
      state.SkipWithError(("in-memory pipe: " + pipe.error()).c_str());
      return;
    }
    link_s += link->seconds;
    sent += link->sent;
    queue_drops += link->queue_drops;
    pipe_s += *pipe;
    seal_s += run_seal_open();
    state.SetIterationTime(link->seconds);
  }
  const double mb = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / link_s;
  state.counters["pipe_MB/s"] = mb / pipe_s;
  state.counters["vs_pipe"] = pipe_s / link_s;
  state.counters["seal_open_MB/s"] = mb / seal_s;
  // Stream opening and closing frames ride along; a handful against tens of thousands.
  const double fewest = std::ceil(static_cast<double>(kTotalBytes) / kStreamPayload) * static_cast<double>(state.iterations());
  state.counters["resent_pct"] = std::max(0.0, 100.0 * (static_cast<double>(sent) - fewest) / fewest);
  state.counters["queue_drops"] = static_cast<double>(queue_drops);
}
BENCHMARK(BM_SealedLinkStreams)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
