// rx_push throughput in packets per second: 100 frames of 10 fragments of
// 1,140 bytes and 2 parity packets each, taken as they complete. vs_reassembler
// is the plain Reassembler's time for the same fragments (no parity, no
// missing table) over ours, measured in the same iterations. With loss = 1 one
// fragment per frame is lost and forward error correction repairs it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "tr/fec/fec.hpp"
#include "tr/proto/fragment.hpp"
#include "tr/proto/reassembly.hpp"
#include "tr/transport/session.hpp"

namespace {

using tr::proto::Packet;
using tr::proto::VideoFragment;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 100;
constexpr std::size_t kFragmentsPerFrame = 10;
constexpr std::size_t kParityPerFrame = 2;

struct Stream {
  std::vector<Packet> packets;    // what the viewer receives
  std::vector<Packet> fragments;  // every fragment, for the reference
};

Stream make_stream(bool lose_one) {
  Stream s;
  std::uint32_t seq = 1;
  const tr::base::Bytes frame(kFragmentsPerFrame * tr::proto::kVideoPieceSize, 0x3c);
  for (std::uint32_t id = 1; id <= kFrames; ++id) {
    tr::proto::FrameMeta meta{.frame_id = id};
    auto fragments = tr::proto::fragment_frame(meta, frame, tr::proto::kVideoPieceSize, seq);
    std::vector<tr::base::ByteView> views;
    for (const auto& p : *fragments) views.emplace_back(p.get<VideoFragment>()->payload);
    auto parity = tr::fec::fec_encode(views, kParityPerFrame, tr::proto::kVideoPieceSize, frame.size());
    for (std::size_t i = 0; i < fragments->size(); ++i) {
      auto& p = (*fragments)[i];
      p.get<VideoFragment>()->parity_count = kParityPerFrame;
      s.fragments.push_back(p);
      if (!(lose_one && i == 3)) s.packets.push_back(p);
    }
    for (std::size_t j = 0; j < kParityPerFrame; ++j) {
      tr::proto::FecParity fp{.frame_id = id,
                              .data_count = kFragmentsPerFrame,
                              .parity_index = static_cast<std::uint16_t>(j),
                              .parity_count = kParityPerFrame,
                              .frame_len = static_cast<std::uint32_t>(frame.size()),
                              .shard = (*parity)[j]};
      s.packets.push_back(Packet{seq++, fp});
    }
  }
  return s;
}

void BM_RxPush(benchmark::State& state) {
  const Stream stream = make_stream(state.range(0) != 0);
  double ours = 0;
  double reference = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    delivered = 0;
    auto start = Clock::now();
    tr::transport::ReceiveSession session;
    std::vector<tr::transport::DeliveredFrame> out;
    std::uint64_t now = 0;
    for (const auto& p : stream.packets) {
      tr::transport::rx_push(session, p, now += 100);
      while (!session.frames.empty() && session.frames.begin()->second.complete()) {
        tr::transport::rx_take(session, session.frames.begin()->first, out);
      }
      // Frames go straight on to the decoder, as the reassembler's do.
      delivered += out.size();
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ours += elapsed;
    state.SetIterationTime(elapsed);

    start = Clock::now();
    tr::proto::Reassembler reassembler;
    std::size_t complete = 0;
    for (const auto& p : stream.fragments) {
      if (reassembler.push(*p.get<VideoFragment>())) ++complete;
    }
    benchmark::DoNotOptimize(complete);
    reference += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (delivered != kFrames) state.SkipWithError("not every frame was delivered");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.packets.size()));
  state.counters["vs_reassembler"] = ours > 0 ? reference / ours : 0;
}

BENCHMARK(BM_RxPush)->ArgName("loss")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
