// Per-frame cost of the host video sender's path for a 30 kB and a 300 kB
// frame: fragmenting, choosing and building the repair shards, sealing each
// packet and sending it on a real loopback link. Measured in the same
// iterations, on the same packets: the seal alone (raw seal_datagram) and the
// repair building alone. Counters are microseconds per frame; seal_share and
// fec_share are those parts over the whole.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "tr/link/link_testing.hpp"
#include "tr/media/fec_policy.hpp"
#include "tr/media/media_send.hpp"
#include "tr/proto/fragment.hpp"
#include "tr/transport/seal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_SenderFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto pair = tr::link::make_loopback_link_pair();
  if (!pair) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  tr::base::Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // A session with light loss, as the loss tracker would see it.
  const tr::media::LossFigures figures{0.02, 1.2, 20'000};
  tr::transport::SymmetricKey key{};
  key.fill(3);
  tr::transport::SealState reference_seal(key, tr::transport::kMainLaneEpoch);

  std::uint32_t sequence = 0;
  std::uint32_t frame_number = 0;
  double frame_us = 0;
  double seal_us = 0;
  double fec_us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const tr::proto::FrameMeta meta{1, 2, frame_number++, 0, tr::proto::kCodecIdH264};
    auto fragments = tr::proto::fragment_frame(meta, frame, tr::proto::kVideoPieceSize, sequence);
    const std::size_t k = tr::media::choose_repair_count(fragments->size(), 0, figures);
    const auto fec_start = Clock::now();
    auto repair = tr::media::build_repair_packets(*fragments, k, tr::proto::kVideoPieceSize);
    const auto fec_end = Clock::now();
    for (auto& p : repair) p.sequence = sequence++;
    for (const auto& p : *fragments) benchmark::DoNotOptimize(tr::media::send_media_lane(*pair->host, p));
    for (const auto& p : repair) benchmark::DoNotOptimize(tr::media::send_media_lane(*pair->host, p));
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    frame_us += micros(end - start);
    fec_us += micros(fec_end - fec_start);

    const auto seal_start = Clock::now();
    for (const auto& p : *fragments) benchmark::DoNotOptimize(tr::transport::seal_datagram(reference_seal, p));
    for (const auto& p : repair) benchmark::DoNotOptimize(tr::transport::seal_datagram(reference_seal, p));
    seal_us += micros(Clock::now() - seal_start);
    state.counters["packets"] = static_cast<double>(fragments->size() + repair.size());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["frame_us"] = frame_us / iterations;
  state.counters["seal_us"] = seal_us / iterations;
  state.counters["fec_us"] = fec_us / iterations;
  if (frame_us > 0) {
    state.counters["seal_share"] = seal_us / frame_us;
    state.counters["fec_share"] = fec_us / frame_us;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_SenderFrame)->Arg(30'000)->Arg(300'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
