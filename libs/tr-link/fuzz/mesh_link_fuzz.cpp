// Feeds arbitrary datagrams to the mesh link's receive side: the mesh's own
// sorting and then the link's handling of everything the mesh left raw
// (input and payload lanes, audio, keepalives, repeated hellos), queued and
// in place as a received batch is handled.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mesh_link_thread.hpp"

namespace {

using namespace tr::link;

class NullSocket final : public tr::mesh::MeshSocket {
 public:
  bool send_to(const SocketAddr&, tr::base::ByteView) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tr::base::ManualClock clock(10'000'000);
  tr::transport::SymmetricKey key{};
  key.fill(0x33);
  const SocketAddr peer = SocketAddr::v4({10, 0, 0, 1}, 4000);
  tr::mesh::MeshSession session{tr::transport::SealState(key, 1), tr::transport::OpenState(key, 1)};
  auto mesh = tr::mesh::make_mesh({}, {{peer, tr::mesh::PathKind::Direct}}, std::move(session),
                                  std::make_unique<NullSocket>(), false, clock);
  MeshLinkThread t(std::move(mesh).value(), key);
  auto [media_tx, media_rx] = make_channel<tr::proto::Packet>(8);
  auto [control_tx, control_rx] = make_channel<tr::proto::Packet>(8);
  auto [audio_tx, audio_rx] = make_channel<tr::base::Bytes>(8);
  t.media = std::move(media_tx);
  t.control = std::move(control_tx);
  t.audio = std::move(audio_tx);
  std::array<ChannelReceiver<tr::base::Bytes>, 4> lanes;
  for (std::size_t i = 0; i < 4; ++i) {
    auto [tx, rx] = make_channel<tr::base::Bytes>(8);
    t.lanes[i].inbound = std::move(tx);
    lanes[i] = std::move(rx);
  }
  // Nothing ever waits here: full queues see the raised flag.
  t.stop->store(true);
  mesh_link_start_timers(t, clock.now_us());

  const tr::base::ByteView datagram(data, size);
  t.mesh.last_source = peer;
  if (auto packet = tr::mesh::mesh_on_datagram(t.mesh, datagram, clock.now_us()))
    mesh_deliver_media(t, std::move(*packet));
  mesh_handle_raw(t, 0, datagram, clock.now_us());
  mesh_drain_raw(t);
  // The receive thread's own way: sorted, then handled where it lies.
  tr::base::Bytes copy(datagram.begin(), datagram.end());
  auto sorted = tr::mesh::mesh_sort_datagram(t.mesh, copy, clock.now_us());
  if (sorted.kind == tr::mesh::Sorted::Kind::Media) mesh_deliver_media(t, std::move(*sorted.media));
  if (sorted.kind == tr::mesh::Sorted::Kind::Raw) mesh_handle_raw_in_place(t, sorted.path, copy, clock.now_us());
  mesh_flush_lanes(t);
  mesh_report(t, clock.now_us());
  return 0;
}
