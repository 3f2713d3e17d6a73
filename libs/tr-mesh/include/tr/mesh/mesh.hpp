#pragma once
// Several UDP paths to one peer over one local socket: the direct candidate
// addresses of the peer and the relays. Every path is measured with its own
// probes; one path is active and changes only with hysteresis; outgoing
// datagrams go on the active path plus a redundant copy on the best standby
// (and, just after a switch, on the previous path); incoming datagrams are
// sorted into probe traffic, sealed main-lane media packets and raw datagrams
// for the owner.
//
// A Mesh is passive: no thread, no lock. Its one owner feeds it received
// datagrams with their arrival time, calls mesh_tick periodically and asks it
// to send.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/result.hpp"
#include "tr/mesh/path.hpp"
#include "tr/proto/packet.hpp"
#include "tr/transport/seal.hpp"

namespace tr::mesh {

struct MeshConfig {
  std::uint64_t live_window = 400'000;  // live if the last reply is younger
  double switch_ratio = 0.15;           // a candidate must beat the active score by this share
  std::uint64_t min_gain = 10'000;      // ... and by at least this much
  std::uint64_t hold = 1'000'000;       // ... for this long
  std::uint64_t min_switch_interval = 3'000'000;
  std::uint64_t probe_fast = 50'000;        // active path and best standby
  std::uint64_t probe_slow = 200'000;       // every other path
  std::uint64_t probe_timeout = 1'000'000;  // an unanswered probe older than this is lost
  std::uint64_t switch_grace = 300'000;     // the previous path keeps getting copies this long
  std::uint64_t max_datagram = 65'536;      // largest sealed frame the owner sends
  bool redundant_copy = true;               // also send on the best live standby
  bool prompt_raw = true;                   // the owner stops its receive wait for raw datagrams
};

// Where the mesh's datagrams leave. A send that fails returns false; the mesh
// counts it and goes on.
class MeshSocket {
 public:
  virtual ~MeshSocket() = default;
  virtual bool send_to(const SocketAddr& to, ByteView datagram) = 0;
  // Sends buffer[previous end, end) for each end in order (the first starts
  // at 0) and returns how many went; one that fails is skipped and the rest
  // still go. The default sends them one by one.
  virtual std::size_t send_batch_to(const SocketAddr& to, ByteView buffer, std::span<const std::size_t> ends);
};

// A UDP socket the mesh owns and closes.
class UdpMeshSocket final : public MeshSocket {
 public:
  explicit UdpMeshSocket(int fd) : fd_(fd) {}
  ~UdpMeshSocket() override;
  UdpMeshSocket(const UdpMeshSocket&) = delete;
  UdpMeshSocket& operator=(const UdpMeshSocket&) = delete;

  int fd() const { return fd_; }
  bool send_to(const SocketAddr& to, ByteView datagram) override;

 private:
  int fd_;
};

struct MeshError {
  enum class Kind : std::uint8_t { TooManyPaths };
  Kind kind = Kind::TooManyPaths;
  std::size_t paths = 0;

  std::string message() const;
  std::string to_string() const { return message(); }
};

// The main lane's transport session.
struct MeshSession {
  tr::transport::SealState seal;
  tr::transport::OpenState open;
};

struct RawDatagram {
  std::size_t path = 0;
  Bytes bytes;
};

inline constexpr std::size_t kMaxMeshPaths = 256;
inline constexpr std::size_t kMaxRawDatagrams = 256;

struct MeshCounters {
  std::uint64_t media_packets = 0;
  std::uint64_t media_bytes = 0;
  std::uint64_t rejected = 0;      // failed to open, other than replay or key epoch
  std::uint64_t seq_gaps = 0;      // media sequence numbers skipped
  std::uint64_t extra_copies = 0;  // copies sent beyond the first
  std::uint64_t replays = 0;
  std::uint64_t probes_answered = 0;
  std::uint64_t unknown_source = 0;  // datagrams from no known path
  std::uint64_t send_failures = 0;
  std::uint64_t frames_sent = 0;  // kept by the owner
  std::uint64_t frame_bytes = 0;  // kept by the owner
};

struct Mesh {
  MeshConfig config;
  std::vector<MeshPath> paths;  // a path's position is its identity
  std::optional<std::size_t> active;
  struct Candidate {
    std::size_t index;
    std::uint64_t since;
  };
  std::optional<Candidate> candidate;
  std::uint64_t last_switch = 0;
  struct Grace {
    std::size_t previous;
    std::uint64_t until;
  };
  std::optional<Grace> grace;
  MeshSession session;
  std::unique_ptr<MeshSocket> socket;
  bool socket_v6 = false;  // IPv4 destinations then go as ::ffff:a.b.c.d
  const tr::base::Clock* clock = &tr::base::MonotonicClock::instance();
  SocketAddr last_source;  // source of the datagram handed to mesh_on_datagram
  // Highest media sequence opened so far; a late packet does not move it back.
  std::optional<std::uint32_t> last_media_seq;
  std::deque<RawDatagram> raw;  // oldest first
  MeshCounters counters;
};

struct PathSpec {
  SocketAddr addr;
  PathKind kind = PathKind::Direct;
};

// A mesh with every path unmeasured and due for a probe at the first step.
// IPv4-mapped path addresses are kept as IPv4. Fails beyond 256 paths, since
// a path's index travels in one byte of its probes.
tr::base::Result<Mesh, MeshError> make_mesh(MeshConfig config, const std::vector<PathSpec>& paths, MeshSession session,
                                            std::unique_ptr<MeshSocket> socket, bool socket_v6,
                                            const tr::base::Clock& clock = tr::base::MonotonicClock::instance());

// Expires and sends probes, keeps or switches the active path, ends the grace.
void mesh_tick(Mesh& mesh, std::uint64_t now);

struct MediaPacket {
  tr::proto::Packet packet;
  std::uint32_t sequence = 0;
};

// Handles one datagram received from `mesh.last_source` at `now`: answers or
// takes probe traffic, opens main-lane media packets (returned), and queues
// everything else in `raw`.
std::optional<MediaPacket> mesh_on_datagram(Mesh& mesh, ByteView datagram, std::uint64_t now);

// What mesh_sort_datagram made of a datagram.
struct Sorted {
  enum class Kind : std::uint8_t {
    Taken,  // probe traffic, a refused main-lane packet, or an unknown source
    Media,  // an opened main-lane packet, in `media`
    Raw,    // for the owner, from path `path`; left where it lies
  };
  Kind kind = Kind::Taken;
  std::size_t path = 0;
  std::optional<MediaPacket> media;
};
// mesh_on_datagram without the raw queue: the owner handles a raw datagram
// at once in the buffer it was received into, so a batch of them costs no
// copy and none is pushed out of a full queue.
Sorted mesh_sort_datagram(Mesh& mesh, ByteView datagram, std::uint64_t now);

// The best live path other than the active one (with no active path: the best
// live path), if any.
std::optional<std::size_t> mesh_best_standby(const Mesh& mesh, std::uint64_t now);

// The paths an outgoing datagram goes on, ascending: the active path (every
// path while none is active), the best standby when `standby_copy`, and the
// path still in its grace time.
std::vector<std::size_t> mesh_send_targets(const Mesh& mesh, std::uint64_t now, bool standby_copy);

// Sends one datagram on each of `targets` (ascending, distinct) and counts
// the copies beyond the first.
void mesh_send_on_paths(Mesh& mesh, const std::vector<std::size_t>& targets, ByteView datagram);

// The same for a batch, buffer[previous end, end) for each end: every target
// gets the whole batch in one batched send, copies are counted per datagram.
void mesh_send_batch_on_paths(Mesh& mesh, const std::vector<std::size_t>& targets, ByteView buffer,
                              std::span<const std::size_t> ends);

// Reads the clock, steps, and sends an already sealed datagram on the chosen paths.
void mesh_send(Mesh& mesh, ByteView datagram);
// The same for a batch of sealed datagrams: one step and one choice of paths.
void mesh_send_batch(Mesh& mesh, ByteView buffer, std::span<const std::size_t> ends);

// One send to the path's address; a failure is only counted.
void mesh_send_on_path(Mesh& mesh, std::size_t index, ByteView datagram);

// One row per path of the per-path report.
struct PathStats {
  std::size_t index = 0;
  PathKind kind = PathKind::Direct;
  std::string remote;
  bool active = false;
  bool standby = false;
  bool alive = false;
  std::optional<double> srtt_ms;
  std::optional<double> min_rtt_ms;
  double fwd_loss_pct = 0.0;
  double rt_loss_pct = 0.0;
  std::optional<double> score_ms;  // absent while unmeasured
};

std::vector<PathStats> mesh_path_stats(const Mesh& mesh, std::uint64_t now);

}  // namespace tr::mesh
