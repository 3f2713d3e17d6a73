// What the mesh adds on top of opening a main-lane datagram: finding the
// path by source address and sorting the datagram. The reference is
// open_datagram alone on the same datagrams, measured in the same run.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tr/mesh/mesh.hpp"

namespace {

using namespace tr::mesh;

// Times receiving a batch of sealed datagrams through the mesh, and separately one periodic mesh
// step. Both receive benchmarks build the same batch with sealed_fragments before timing starts,
// so their per-datagram rates can be compared. Sealing and opening share bench_key and the
// main-lane epoch, which must match for the datagrams to open. The mesh benchmarks write to a
// socket that discards everything, so no network cost enters the figures.
constexpr std::size_t kPaths = 6;
constexpr std::size_t kDatagrams = 4096;

tr::transport::SymmetricKey bench_key() {
  tr::transport::SymmetricKey k{};
  k.fill(0x42);
  return k;
}

// Sequence numbers run from 1 to 4096, each a complete one-fragment frame. The fill byte is the
// low eight bits of the number, so datagram 256 is filled with 0.
std::vector<tr::base::Bytes> sealed_fragments() {
  tr::transport::SealState seal(bench_key(), tr::transport::kMainLaneEpoch);
  std::vector<tr::base::Bytes> out;
  for (std::uint32_t s = 1; s <= kDatagrams; ++s) {
    tr::proto::VideoFragment f;
    f.frame_id = s;
    f.count = 1;
    f.frame_len = 1140;
    f.payload.assign(1140, static_cast<std::uint8_t>(s));
    out.push_back(tr::transport::seal_datagram(seal, tr::proto::Packet{s, f}));
  }
  return out;
}

class NullSocket final : public MeshSocket {
 public:
  // Reports success without a system call, so the mesh sees its sends succeed.
  bool send_to(const SocketAddr&, ByteView) override { return true; }
};

void BM_OpenDatagramReference(benchmark::State& state) {
  const auto datagrams = sealed_fragments();
  for (auto _ : state) {
    // Each pass replays the same sequence numbers, so it starts from an OpenState that has not
    // seen them.
    tr::transport::OpenState open(bench_key(), tr::transport::kMainLaneEpoch);
    for (const auto& d : datagrams) benchmark::DoNotOptimize(tr::transport::open_datagram(open, d));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDatagrams));
}

void BM_MeshOnDatagram(benchmark::State& state) {
  const auto datagrams = sealed_fragments();
  std::vector<PathSpec> paths;
  for (std::size_t i = 0; i < kPaths; ++i) {
    paths.push_back({SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(40000 + i)), PathKind::Relay});
  }
  for (auto _ : state) {
    // Rebuilt every pass because make_mesh takes the session by move; this setup is timed too,
    // spread over 4096 datagrams.
    MeshSession session{tr::transport::SealState(bench_key(), tr::transport::kMainLaneEpoch),
                        tr::transport::OpenState(bench_key(), tr::transport::kMainLaneEpoch)};
    auto mesh = make_mesh({}, paths, std::move(session), std::make_unique<NullSocket>(), false).value();
    // Makes every datagram appear to come from the last path added, port 40005.
    mesh.last_source = paths.back().addr;
    for (const auto& d : datagrams) benchmark::DoNotOptimize(mesh_on_datagram(mesh, d, 1));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDatagrams));
}

// One step with every path live, as the mesh link runs it on each turn.
void BM_MeshTick(benchmark::State& state) {
  std::vector<PathSpec> paths;
  for (std::size_t i = 0; i < kPaths; ++i) {
    paths.push_back({SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(40000 + i)), PathKind::Relay});
  }
  MeshSession session{tr::transport::SealState(bench_key(), tr::transport::kMainLaneEpoch),
                      tr::transport::OpenState(bench_key(), tr::transport::kMainLaneEpoch)};
  auto mesh = make_mesh({}, paths, std::move(session), std::make_unique<NullSocket>(), false).value();
  std::uint64_t now = 1'000'000;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPaths; ++i) {
      // Gives the paths distinct round trips, 10'000 to 15'000, and marks each as just heard, so
      // none goes stale as now advances; this refresh is inside the timed loop.
      mesh.paths[i].figures.srtt = 10'000 + i * 1'000;
      mesh.paths[i].figures.last_heard = now;
    }
    mesh_tick(mesh, now);
    now += 1'000;
  }
}

BENCHMARK(BM_OpenDatagramReference);
BENCHMARK(BM_MeshOnDatagram);
BENCHMARK(BM_MeshTick);

}  // namespace

BENCHMARK_MAIN();
