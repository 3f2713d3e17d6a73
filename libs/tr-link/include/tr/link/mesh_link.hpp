#pragma once
// The mesh link: the default carrier of a session once its handshake is
// confirmed. One thread, "tr-eng-mesh", owns a Mesh over the session socket
// with one path per direct candidate of the peer and one per relay. It seals
// and sends the queued media packets on the best path(s), sends the lanes'
// sealed datagrams, receives everything, answers keepalives and repeated
// hellos, and publishes the link's counters and a per-path report.
//
// Producers put work into the link's queues and then send the one-byte wake
// datagram "W" from the wake socket, which ends the thread's receive wait.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/link.hpp"
#include "tr/link/media_link.hpp"

namespace tr::link {

inline constexpr std::size_t kMeshFrameQueueCapacity = 4096;
inline constexpr std::size_t kMeshOutboundQueueCapacity = 4096;
inline constexpr std::size_t kMeshAudioOutboundCapacity = 256;

// One payload lane of a mesh link as its users see it.
struct MeshLaneEnds {
  Lane lane = Lane::File;
  ChannelSender<base::Bytes> outbound;   // sealed datagrams for the thread to send
  ChannelReceiver<base::Bytes> inbound;  // payloads the thread received
  std::shared_ptr<LaneSendState> send;
  ChannelSender<base::Bytes> spares;  // used payload buffers, back to the thread
};

// What start_mesh_link returns: the users' ends of the thread's queues and
// the shared parts. Dropping a handle that was never made into a MediaLink
// stops the thread.
struct MeshLinkHandle {
  MeshLinkHandle() = default;
  MeshLinkHandle(MeshLinkHandle&&) = default;
  MeshLinkHandle& operator=(MeshLinkHandle&&) = default;
  ~MeshLinkHandle();

  std::shared_ptr<MeshPart> part;          // frame and general queues, wake socket, stop flag, path report, thread
  ChannelReceiver<proto::Packet> media;    // opened main-lane packets
  ChannelReceiver<proto::Packet> control;  // opened input-lane packets
  ChannelReceiver<base::Bytes> audio;      // sealed audio datagrams, unopened
  ChannelSender<base::Bytes> audio_outbound;
  std::array<MeshLaneEnds, 4> lanes;  // FILE, DEVS, PRES, COLL
  std::shared_ptr<LaneSendState> input_send;
  std::shared_ptr<LinkStats> stats;
  transport::TrafficKeys keys;
  std::uint8_t role = transport::kRoleHost;
};

// Builds the mesh over the confirmed handshake's socket and starts
// "tr-eng-mesh". Errors: the system error's text, or "Could not start the
// mesh link thread: " and the error.
base::Result<MeshLinkHandle, std::string> start_mesh_link(MeshLinkStart start);

// Wraps the handle into the session's MediaLink. Its single-path parts are
// inert (a placeholder socket on 127.0.0.1, no path, no link thread); its
// stop flag and its lanes' stop flags are the mesh link's own, so stream
// pumps run until the mesh link stops.
base::Result<LinkHandle, std::string> make_mesh_media_link(MeshLinkHandle handle);

// start_mesh_link and make_mesh_media_link in one, as establish_link calls it.
base::Result<LinkHandle, std::string> start_mesh_media_link(MeshLinkStart start);

// Makes establish_link run the mesh link again (unless TR_LINK_MESH switches
// it off) after a caller replaced the starter; the mesh link is the default.
void install_mesh_link();

// Where the mesh link's paths lead, in path order: direct paths first (the
// established address in front unless it is a relay or already a candidate),
// then the relays without repeats. IPv4-mapped addresses become IPv4.
struct MeshPathPlan {
  std::vector<SocketAddr> direct;
  std::vector<SocketAddr> relays;
};
MeshPathPlan plan_mesh_paths(const SocketAddr& established, const std::optional<SocketAddr>& primary_relay,
                             const std::vector<SocketAddr>& other_relays, const std::vector<SocketAddr>& candidates);

}  // namespace tr::link
