#pragma once
// The secure datagram link of one session, shared by every thread of the
// session (video, audio, input, statistics, file and collaboration streams).
//
// A link runs either over a single path (the direct address or a relay, kept
// by the link thread "tr-eng-link") or over the mesh (thread "tr-eng-mesh",
// which owns a MeshPart). Both variants offer the same receive channels and
// the same lane sending, so users need not know which one they hold.
//
// Users hold a LinkHandle (a shared reference). When the last handle goes the
// MediaLink is torn down on that thread: the mesh thread is woken and joined
// (it sends the main-lane packets still queued before it ends), the stop flag
// raised, the link thread and stream pumps joined, and every part released.
// The link and mesh threads never hold a LinkHandle, so they can never be the
// ones that wait for themselves.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/link_channel.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/proto/packet.hpp"
#include "tr/session/events.hpp"
#include "tr/transport/crypto.hpp"
#include "tr/transport/seal.hpp"

namespace tr::stream {
class StreamTable;
class DatagramSink;
}  // namespace tr::stream

namespace tr::link {

// ---------------------------------------------------------------------------
// Lanes: a sealed datagram's key epoch names its lane.

enum class Lane : std::uint32_t {
  Main = transport::kMainLaneEpoch,
  Path = transport::kPathLaneEpoch,
  File = transport::kFileLaneEpoch,
  Devs = transport::kDevsLaneEpoch,
  Pres = transport::kPresLaneEpoch,
  Coll = transport::kCollLaneEpoch,
  Input = transport::kInputLaneEpoch,
};
constexpr std::uint32_t lane_epoch(Lane lane) { return static_cast<std::uint32_t>(lane); }
// The lane of a key epoch, or nothing for an epoch that names no lane.
std::optional<Lane> lane_of_epoch(std::uint32_t epoch);

// The four lanes that carry application datagrams (reliable streams and the
// like), in this order in MediaLink::lanes.
inline constexpr std::array<Lane, 4> kPayloadLanes = {Lane::File, Lane::Devs, Lane::Pres, Lane::Coll};
inline constexpr std::size_t kFileLaneIndex = 0;
inline constexpr std::size_t kDevsLaneIndex = 1;
inline constexpr std::size_t kPresLaneIndex = 2;
inline constexpr std::size_t kCollLaneIndex = 3;
std::optional<std::size_t> payload_lane_index(Lane lane);

// Receive queue capacities.
inline constexpr std::size_t kMediaQueueCapacity = 4096;
inline constexpr std::size_t kControlQueueCapacity = 4096;
inline constexpr std::size_t kBulkLaneQueueCapacity = 8192;  // FILE, DEVS, COLL
inline constexpr std::size_t kPresLaneQueueCapacity = 64;
inline constexpr std::size_t kAudioQueueCapacity = 256;
std::size_t lane_queue_capacity(Lane lane);
// Payload buffers a lane keeps for reuse at most.
inline constexpr std::size_t kLaneSpareBuffers = 1024;

// Largest application payload of one lane datagram: with the 44-byte packet
// header and body fields and the 16-byte tag a sealed datagram stays at 1200.
inline constexpr std::size_t kMaxLanePayload = 1140;

// Sealed audio datagrams start with this byte; the audio subsystem opens them.
inline constexpr std::uint8_t kAudioDatagramMarker = 0xA6;

// ---------------------------------------------------------------------------
// Shared parts

class WorkCrew;

// The send side of one lane: its seal state and a datagram counter (wraps),
// both under the lane's own lock. A batch is sealed and sent under it, so
// that the lane's datagrams leave in the order they were numbered; a full
// socket buffer holds up the lane's other senders, who would wait for it too.
// The batch's numbers are assigned in order first, then its datagrams are
// sealed by the sending thread together with the link's sealing helpers
// (`crew`, shared by the link's lanes; none: the sending thread alone).
struct LaneSendState {
  LaneSendState(const transport::SymmetricKey& key, std::uint32_t epoch, std::shared_ptr<WorkCrew> helpers = nullptr)
      : seal(key, epoch), crew(std::move(helpers)) {}
  std::mutex mutex;
  transport::SealState seal;
  std::uint32_t counter = 0;
  std::shared_ptr<WorkCrew> crew;
};

// Where a single-path link sends now; the link thread moves it.
class CurrentPath {
 public:
  explicit CurrentPath(std::optional<SocketAddr> initial = std::nullopt) : addr_(initial) {}
  std::optional<SocketAddr> get() const {
    std::lock_guard lock(mutex_);
    return addr_;
  }
  void set(std::optional<SocketAddr> addr) {
    std::lock_guard lock(mutex_);
    addr_ = addr;
    version_.fetch_add(1, std::memory_order_release);
  }
  // Counts the changes, so that a reader on the per-datagram path can keep
  // a copy and take the lock only when the path has moved.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::optional<SocketAddr> addr_;
  std::atomic<std::uint64_t> version_{0};
};

inline constexpr std::uint8_t kRouteDirect = 1;
inline constexpr std::uint8_t kRouteRelay = 2;

// The link's counters. Written by the link (or mesh) thread and the senders;
// read by anyone.
struct LinkStats {
  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> dropped{0};        // a consumer queue was full or gone
  std::atomic<std::uint64_t> open_failures{0};  // failed to open, replays not included
  std::atomic<std::uint64_t> replays{0};        // main lane (and payload lanes)
  std::atomic<std::uint64_t> input_replays{0};  // input lane
  std::atomic<std::uint64_t> rtt_us{0};         // last keepalive round trip
  std::atomic<std::uint64_t> min_rtt_us{0};     // 0 until the first pong
  // Smoothed round trip: of the keepalives on a single-path link, of the
  // active path's probes on a mesh link.
  std::atomic<std::uint64_t> srtt_us{0};
  // Loss on the way in measured by the mesh's probes of the active path, in
  // millionths; 0 on a single-path link, which measures none.
  std::atomic<std::uint64_t> path_loss_ppm{0};
  std::atomic<std::int64_t> clock_offset_us{0};    // peer clock minus own clock
  std::atomic<bool> clock_offset_valid{false};     // stored after the offset
  std::atomic<std::uint64_t> direct_switch_ms{0};  // ms since the link thread started, plus 1
  std::atomic<std::uint64_t> path_moves{0};
  // Monotonic time of the last keepalive answer: a peer that stopped
  // answering shows here first.
  std::atomic<std::uint64_t> last_pong_us{0};
};

// One row of the mesh's published path table.
using PathRow = session::PathStats;

struct PathTable {
  std::mutex mutex;
  std::vector<PathRow> rows;
};

// The mesh variant's part, made by the mesh link and kept by the MediaLink.
// The mesh thread holds the other ends of the queues.
struct MeshLaneOut {
  ChannelSender<base::Bytes> outbound;  // sealed datagrams to send
};

// Where the payload lanes' batches may go without the mesh thread: while one
// path takes every datagram (a path is active, there is no standby to copy
// to and no previous path in its grace time) the mesh thread publishes its
// address here, and a lane's sender seals and sends to it from its own
// thread, as on a single-path link. Otherwise `to` is empty and batches go
// through the lane's queue.
struct MeshDirect {
  std::mutex mutex;
  std::optional<SocketAddr> to;  // as the socket takes it (IPv4-mapped on an IPv6 socket)
  std::shared_ptr<Fd> socket;    // a duplicate of the mesh socket's descriptor
};

struct MeshPart {
  ChannelSender<proto::Packet> frames;  // main-lane packets, sealed by the mesh thread
  ChannelSender<base::Bytes> outbound;  // general queue of sealed datagrams (input lane)
  std::shared_ptr<Fd> wake;             // connected to the mesh socket; "W" wakes the thread
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Raised by the producer that sends the wake byte, lowered by the thread
  // before it takes its queues.
  std::shared_ptr<std::atomic<bool>> wake_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PathTable> paths = std::make_shared<PathTable>();
  std::shared_ptr<MeshDirect> direct = std::make_shared<MeshDirect>();
  SocketAddr established;  // the address that confirmed the handshake
  bool established_direct = true;
  std::thread thread;  // "tr-eng-mesh", joined at teardown
};

// Sends the one-byte wake datagram; errors are ignored.
void mesh_wake(const MeshPart& mesh);
// The same for a producer that has just queued work: only when no wake byte
// has been sent since the thread last took its queues.
void mesh_wake_once(const MeshPart& mesh);

// One lane of one link, cloned per user.
struct LaneHandle {
  Lane lane = Lane::File;
  std::shared_ptr<LaneSendState> send;   // absent: the lane carries pre-sealed datagrams
  ChannelReceiver<base::Bytes> inbound;  // received payloads of this lane
  std::shared_ptr<Fd> socket;
  std::shared_ptr<CurrentPath> path;
  std::shared_ptr<LinkStats> stats;
  std::shared_ptr<std::atomic<bool>> stop;  // the link's stop flag
  // Mesh variant: the lane's outbound queue and the mesh part (for waking).
  ChannelSender<base::Bytes> mesh_outbound;
  std::shared_ptr<MeshPart> mesh;
  // Payload buffers a receiver has finished with, handed back for the
  // receiving thread to fill again instead of allocating (optional: a
  // receiver that keeps its payloads just drops them).
  ChannelSender<base::Bytes> spares;
};

// A new handle to the same lane: new references to its shared parts and
// clones of its channel ends.
LaneHandle clone_link_channels(const LaneHandle& lane);

// ---------------------------------------------------------------------------
// The link

struct MediaLink {
  MediaLink() = default;
  MediaLink(const MediaLink&) = delete;
  MediaLink& operator=(const MediaLink&) = delete;
  // The teardown: runs once, on the thread that drops the last handle.
  ~MediaLink();

  std::shared_ptr<MeshPart> mesh;  // present for a mesh link

  std::shared_ptr<Fd> socket;
  std::shared_ptr<CurrentPath> path;
  std::shared_ptr<std::atomic<std::uint8_t>> route;  // kRouteDirect / kRouteRelay
  std::shared_ptr<LinkStats> stats = std::make_shared<LinkStats>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  std::uint8_t role = transport::kRoleHost;
  transport::TrafficKeys keys;  // for the audio subsystem's own lane keys

  // Send states of the main (media) and input (control) lanes.
  std::shared_ptr<LaneSendState> main_send;
  std::shared_ptr<LaneSendState> input_send;

  // Opened packets: media = main lane, control = input lane.
  ChannelReceiver<proto::Packet> media;
  ChannelReceiver<proto::Packet> control;
  // Sealed audio datagrams, unopened.
  ChannelReceiver<base::Bytes> audio;

  // FILE, DEVS, PRES, COLL in this order.
  std::array<LaneHandle, 4> lanes;

  std::thread link_thread;  // "tr-eng-link" of a single-path link

  // Stream pumps ("tr-files-chan"); each ends by itself at the stop flag.
  std::mutex pumps_mutex;
  std::vector<std::thread> pumps;
};

using LinkHandle = std::shared_ptr<MediaLink>;

inline LinkHandle clone_media_link(const LinkHandle& link) { return link; }
// Releases this handle; the last one runs the teardown.
void drop_media_link(LinkHandle& link);

// A new handle to one of the four payload lanes.
LaneHandle link_lane(const MediaLink& link, Lane lane);

// ---------------------------------------------------------------------------
// Sending

// Seals one application datagram on the lane and sends it to the current path
// (single path) or queues it for the mesh thread. Fails with
// "raw payload <n> B exceeds 1140 B", "this lane carries pre-sealed
// datagrams", "no addresses to send data to", "The mesh link has stopped." or
// the system error's text.
base::Result<void, std::string> link_send_datagram(const LaneHandle& lane, base::ByteView payload);
// The same for a batch: payloads buffer[previous end, end) for each end in
// order, sealed under one hold of the lane's lock into one reused buffer and
// sent in batches. A payload that cannot go is dropped and the rest still go;
// the first failure's text is returned.
base::Result<void, std::string> link_send_datagrams(const LaneHandle& lane, base::ByteView buffer,
                                                    std::span<const std::size_t> ends);

// Sends an already sealed datagram to the link's current path and counts it.
base::Result<std::size_t, std::string> link_sendto_path(const MediaLink& link, base::ByteView datagram);

// Queues a sealed datagram on the lane's mesh outbound queue (waits at most
// 200 ms for room; dropped silently after that) and wakes the mesh thread.
base::Result<void, std::string> mesh_send_frame(const LaneHandle& lane, base::Bytes datagram);
// The same on the mesh link's general outbound queue.
base::Result<void, std::string> mesh_send_frame(const MeshPart& mesh, base::Bytes datagram);

// Seals `packet` on the main or input lane and sends it. The packet's
// sequence is sent as given. Single path: out to the current path and
// counted; mesh: main-lane packets go unsealed to the mesh thread's frame
// queue (it seals them), input-lane datagrams to its general queue.
base::Result<void, std::string> link_send_packet(const MediaLink& link, Lane lane, const proto::Packet& packet);

// ---------------------------------------------------------------------------
// Where the link sends

std::optional<SocketAddr> link_current_path(const MediaLink& link);
std::optional<PathRow> active_mesh_path(const MediaLink& link);
std::vector<PathRow> mesh_paths_snapshot(const MediaLink& link);

// ---------------------------------------------------------------------------
// Reliable streams over a lane

// Starts a stream pump ("tr-files-chan") that feeds the lane's received
// datagrams into `table` and drives its timer until the link stops. A link
// keeps at most four pumps.
base::Result<void, std::string> link_start_stream_pump(MediaLink& link, Lane lane,
                                                       std::shared_ptr<stream::StreamTable> table);

// The DatagramSink through which a StreamTable sends on a lane.
std::unique_ptr<stream::DatagramSink> make_lane_sink(LaneHandle lane);

}  // namespace tr::link
