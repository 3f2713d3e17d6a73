// Probe decoders and the sorting of incoming datagrams, on arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tr/mesh/mesh.hpp"

namespace {

using namespace tr::mesh;

// Reports every send as done, so the probes and replies the mesh produces go nowhere and no
// failure is counted for them.
class NullSocket final : public MeshSocket {
 public:
  bool send_to(const SocketAddr&, ByteView) override { return true; }
};

// A datagram that decodes must encode back to the same bytes. The comparison walks the encoded
// length over the input, which stays in bounds because the decoders accept one exact size each.
void check_round_trip(ByteView data) {
  if (auto p = decode_probe(data)) {
    const auto again = encode_probe(*p);
    if (!std::equal(again.begin(), again.end(), data.begin())) std::abort();
  }
  if (auto r = decode_probe_reply(data)) {
    const auto again = encode_probe_reply(*r);
    if (!std::equal(again.begin(), again.end(), data.begin())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  check_round_trip(input);
  if (size < 2) return 0;

  tr::transport::SymmetricKey key{};
  key.fill(0x5a);
  MeshSession session{tr::transport::SealState(key, tr::transport::kMainLaneEpoch),
                      tr::transport::OpenState(key, tr::transport::kMainLaneEpoch)};
  const std::vector<PathSpec> paths = {
      {SocketAddr::v4({10, 0, 0, 1}, 1000), PathKind::Direct},
      {*SocketAddr::parse("[2001:db8::1]:2000"), PathKind::Relay},
  };
  // The low bit of the first byte decides whether IPv4 destinations are sent in mapped form.
  auto made = make_mesh({}, paths, std::move(session), std::make_unique<NullSocket>(), data[0] & 1);
  if (!made.ok()) std::abort();
  Mesh& mesh = made.value();

  // The first byte picks the source and the time; the rest is one datagram,
  // or several separated by the split byte so that replies can meet probes.
  const SocketAddr sources[] = {paths[0].addr, paths[0].addr.mapped_v6(), paths[1].addr,
                                SocketAddr::v4({10, 0, 0, 2}, 1000)};
  std::uint64_t now = 1'000'000;
  // Puts probe 1 in flight on both paths, so a reply in the input has something outstanding to
  // match.
  mesh_tick(mesh, now);
  std::size_t start = 1;
  for (std::size_t i = 1; i <= size; ++i) {
    // A split byte ends a datagram only once 18 bytes precede it, the size of a probe; earlier
    // ones stay data. The end of the input closes the last datagram, which may be empty.
    if (i < size && !(data[i] == 0xf7 && i - start >= 18)) continue;
    // For a first byte of 0x2b, bits 1 and 2 give source 1, the mapped form of path 0, and the top
    // five bits give steps of 50 ms.
    mesh.last_source = sources[(data[0] >> 1) % 4];
    (void)mesh_on_datagram(mesh, input.subspan(start, i - start), now);
    now += 10'000 * (data[0] >> 3);
    mesh_tick(mesh, now);
    start = i + 1;
  }
  (void)mesh_path_stats(mesh, now);
  if (mesh.raw.size() > kMaxRawDatagrams) std::abort();
  for (const MeshPath& p : mesh.paths) {
    if (p.outstanding.size() > kMaxOutstandingProbes) std::abort();
    // Written as a negated range so that NaN aborts as well.
    if (!(p.figures.fwd_loss >= 0.0 && p.figures.fwd_loss <= 1.0)) std::abort();
  }
  return 0;
}
