#pragma once
// The state the mesh link thread owns and the steps of one turn of its loop,
// kept apart from the socket wait so that each step can be driven directly.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "link_wire.hpp"
#include "tr/link/media_link.hpp"
#include "tr/mesh/mesh.hpp"
#include "tr/transport/seal.hpp"

namespace tr::link {

inline constexpr std::uint64_t kMeshKeepalivePeriodUs = 1'000'000;
inline constexpr std::uint64_t kMeshReportPeriodUs = 250'000;
inline constexpr std::uint64_t kMeshReceiveStepUs = 5'000;
inline constexpr std::uint64_t kMeshMinWaitUs = 20;
inline constexpr std::uint64_t kMeshMaxWaitUs = 10'000;
inline constexpr std::uint64_t kMeshHelloAnswerGapUs = 200'000;
inline constexpr std::size_t kMeshReceiveBuffer = 65'536;
// A full main-lane or input-lane queue makes the thread wait for room, in
// slices this long so that a raised stop flag is seen.
inline constexpr std::chrono::milliseconds kMeshPutSlice{20};

// One payload lane as the thread holds it.
struct MeshLaneState {
  MeshLaneState(Lane l, const transport::SymmetricKey& receive_key)
      : lane(l), open(receive_key, lane_epoch(l)) {}
  Lane lane;
  transport::OpenState open;
  ChannelSender<base::Bytes> inbound;
  ChannelReceiver<base::Bytes> outbound;
};

struct MeshLinkThread {
  MeshLinkThread(mesh::Mesh m, const transport::SymmetricKey& receive_key);

  mesh::Mesh mesh;
  int socket_fd = -1;                      // the mesh socket's descriptor, for receiving
  std::optional<SocketAddr> wake_source;   // the wake socket's address

  ChannelReceiver<proto::Packet> frames;
  ChannelReceiver<base::Bytes> outbound;
  ChannelReceiver<base::Bytes> audio_outbound;
  ChannelSender<proto::Packet> media;
  ChannelSender<proto::Packet> control;
  ChannelSender<base::Bytes> audio;
  std::array<MeshLaneState, 4> lanes;      // FILE, DEVS, PRES, COLL
  transport::OpenState open_input;

  base::Bytes hello;
  base::Bytes key_confirm;

  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<LinkStats> stats;
  std::shared_ptr<PathTable> paths;

  std::uint64_t next_keepalive_us = 0;
  std::uint64_t next_report_us = 0;
  std::uint64_t last_hello_answer_us = 0;
  std::uint64_t lane_failures = 0;
  KeepaliveFigures keepalive;

  bool stopping() const { return stop->load(std::memory_order_acquire); }
};

// Sets the timers as at the start of the thread.
void mesh_link_start_timers(MeshLinkThread& t, std::uint64_t now_us);

// Sends a ping when one is due.
void mesh_keepalive(MeshLinkThread& t, std::uint64_t now_us);

// Seals and sends every queued frame on its targets.
void mesh_send_frames(MeshLinkThread& t);
// Whether a sealed packet of this kind and frame flags also goes to the standby path.
bool mesh_wants_standby_copy(const proto::Packet& packet);

// Sends every queued sealed datagram: the general queue, then the lanes, then audio.
void mesh_send_queued(MeshLinkThread& t);

// Hands one opened main-lane packet to the media receiver.
void mesh_deliver_media(MeshLinkThread& t, mesh::MediaPacket packet);

// Handles one raw datagram the mesh did not take for itself.
void mesh_handle_raw(MeshLinkThread& t, std::size_t path, base::ByteView datagram, std::uint64_t now_us);
// Handles every raw datagram queued in the mesh, oldest first.
void mesh_drain_raw(MeshLinkThread& t);

// Publishes counters and the per-path report when one is due.
void mesh_report(MeshLinkThread& t, std::uint64_t now_us);
// One report row per path.
std::vector<PathRow> mesh_report_rows(const mesh::Mesh& mesh, std::uint64_t now_us);

// Waits up to 5 ms for datagrams on the socket and feeds them to the mesh.
void mesh_receive_step(MeshLinkThread& t, base::Bytes& buffer);

// The thread body: turns until the stop flag is raised.
void mesh_link_main(MeshLinkThread& t);

}  // namespace tr::link
