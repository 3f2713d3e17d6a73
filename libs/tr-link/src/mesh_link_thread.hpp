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

#include "lane_inbox.hpp"
#include "link_wire.hpp"
#include "tr/link/session_socket.hpp"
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
// A full main-lane or input-lane queue makes the thread wait for room, in
// slices this long so that a raised stop flag is seen.
inline constexpr std::chrono::milliseconds kMeshPutSlice{20};

// One payload lane as the thread holds it; its receive state is in the
// thread's LaneInbox.
struct MeshLaneState {
  explicit MeshLaneState(Lane l) : lane(l) {}
  Lane lane;
  ChannelSender<base::Bytes> inbound;
  ChannelReceiver<base::Bytes> outbound;
};

struct MeshLinkThread {
  MeshLinkThread(mesh::Mesh m, const transport::SymmetricKey& receive_key);

  mesh::Mesh mesh;
  int socket_fd = -1;                     // the mesh socket's descriptor, for receiving
  std::optional<SocketAddr> wake_source;  // the wake socket's address

  ChannelReceiver<proto::Packet> frames;
  ChannelReceiver<base::Bytes> outbound;
  ChannelReceiver<base::Bytes> audio_outbound;
  ChannelSender<proto::Packet> media;
  ChannelSender<proto::Packet> control;
  ChannelSender<base::Bytes> audio;
  std::array<MeshLaneState, 4> lanes;  // FILE, DEVS, PRES, COLL
  LaneInbox inbox;                     // the payload lanes' receive states
  transport::OpenState open_input;

  base::Bytes hello;
  base::Bytes key_confirm;

  std::shared_ptr<std::atomic<bool>> stop;
  // Raised by a producer that sent the wake byte, lowered by the thread
  // before it takes its queues: one wake byte per turn, not per datagram.
  std::shared_ptr<std::atomic<bool>> wake_pending;
  std::shared_ptr<LinkStats> stats;
  std::shared_ptr<PathTable> paths;
  // The one path lane senders may send to themselves, as last published.
  std::shared_ptr<MeshDirect> direct;
  std::optional<SocketAddr> direct_published;

  std::uint64_t next_keepalive_us = 0;
  std::uint64_t next_report_us = 0;
  std::uint64_t last_hello_answer_us = 0;
  std::uint64_t lane_failures = 0;
  KeepaliveFigures keepalive;

  // Reused by the send steps: a batch's datagrams one after another.
  base::Bytes send_buffer;
  std::vector<std::size_t> send_ends;
  std::vector<proto::Packet> frame_batch;
  std::vector<base::Bytes> datagram_batch;
  base::Bytes scratch;

  bool stopping() const { return stop->load(std::memory_order_acquire); }
};

// Sets the timers as at the start of the thread.
void mesh_link_start_timers(MeshLinkThread& t, std::uint64_t now_us);

// Sends a ping when one is due.
void mesh_keepalive(MeshLinkThread& t, std::uint64_t now_us);

// Seals and sends every queued frame on its targets, in batches: a run of
// frames with the same targets goes to each in one batched send.
void mesh_send_frames(MeshLinkThread& t);
// Whether a sealed packet of this kind and frame flags also goes to the standby path.
bool mesh_wants_standby_copy(const proto::Packet& packet);

// Publishes the path every datagram goes to when there is exactly one (an
// active path, no standby copy, no grace), or withdraws it; at the end of the
// thread (`stopping`) it is withdrawn for good.
void mesh_publish_direct(MeshLinkThread& t, std::uint64_t now_us, bool stopping = false);

// Sends the queued sealed datagrams, in batches: the general queue, then the
// lanes, then audio; of each queue what it held when its turn came.
void mesh_send_queued(MeshLinkThread& t);

// Hands one opened main-lane packet to the media receiver.
void mesh_deliver_media(MeshLinkThread& t, mesh::MediaPacket packet);

// Handles one raw datagram the mesh did not take for itself.
void mesh_handle_raw(MeshLinkThread& t, std::size_t path, base::ByteView datagram, std::uint64_t now_us);
// The same for a datagram of a received batch, in its own buffer: a payload
// lane's datagram is opened there and its payload waits for
// mesh_flush_lanes.
void mesh_handle_raw_in_place(MeshLinkThread& t, std::size_t path, std::span<std::uint8_t> datagram,
                              std::uint64_t now_us);
// Hands the payloads of the batch to their lanes' queues.
void mesh_flush_lanes(MeshLinkThread& t);
// Handles every raw datagram queued in the mesh, oldest first.
void mesh_drain_raw(MeshLinkThread& t);

// Publishes counters and the per-path report when one is due.
void mesh_report(MeshLinkThread& t, std::uint64_t now_us);
// One report row per path.
std::vector<PathRow> mesh_report_rows(const mesh::Mesh& mesh, std::uint64_t now_us);
// The link's round trip and loss on the way in, from the active path's row
// (nothing changes while no path is active).
void publish_active_path(LinkStats& stats, const std::vector<PathRow>& rows);

// Handles one received batch: the mesh sorts each datagram, main-lane
// packets go to the media queue, the rest is handled where it lies. True
// when the receive step should end (the wake byte, a main-lane packet, or a
// raw datagram with prompt_raw set).
bool mesh_take_batch(MeshLinkThread& t, BatchReceiver& batch);

// Waits up to 5 ms for datagrams on the socket and takes them a batch at a time.
void mesh_receive_step(MeshLinkThread& t, BatchReceiver& batch);

// The thread body: turns until the stop flag is raised, then sends the
// main-lane packets still queued.
void mesh_link_main(MeshLinkThread& t);

}  // namespace tr::link
