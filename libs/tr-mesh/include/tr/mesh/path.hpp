#pragma once
// One UDP path to the peer: its address, its probe datagrams and the figures
// measured from them (round-trip time, loss), and how paths are scored and
// ranked against each other.
//
// All times are microseconds of a monotonic clock; differences saturate at 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "tr/base/bytes.hpp"
#include "tr/base/socket_addr.hpp"

namespace tr::mesh {

using tr::base::Bytes;
using tr::base::ByteView;

// An IPv4 or IPv6 UDP address; paths compare by it.
using tr::base::SocketAddr;

// ---------------------------------------------------------------------------
// Probe datagrams

inline constexpr std::array<std::uint8_t, 4> kProbeMagic = {'T', 'M', 'P', '1'};
inline constexpr std::uint8_t kProbeKindRequest = 1;
inline constexpr std::uint8_t kProbeKindReply = 2;
inline constexpr std::size_t kProbeSize = 18;
inline constexpr std::size_t kProbeReplySize = 26;

// A probe as sent on a path; the reply echoes every field unchanged and adds
// the replier's counts for that path.
struct MeshProbe {
  std::uint8_t path = 0;  // low 8 bits of the path index at the sender
  std::uint32_t sequence = 0;
  std::uint64_t sent_at = 0;  // sender's clock; only the sender reads it

  bool operator==(const MeshProbe&) const = default;
};

struct MeshProbeReply {
  MeshProbe probe;
  std::uint32_t received = 0;  // probes the replier got on this path, this one included
  std::uint32_t highest = 0;   // highest probe sequence the replier got on this path

  bool operator==(const MeshProbeReply&) const = default;
};

std::array<std::uint8_t, kProbeSize> encode_probe(const MeshProbe& probe);
std::array<std::uint8_t, kProbeReplySize> encode_probe_reply(const MeshProbeReply& reply);
// Exactly 18 bytes, magic and kind 1; nothing otherwise.
std::optional<MeshProbe> decode_probe(ByteView datagram);
// Exactly 26 bytes, magic and kind 2; nothing otherwise.
std::optional<MeshProbeReply> decode_probe_reply(ByteView datagram);

// ---------------------------------------------------------------------------
// Figures, scoring and ranking

enum class PathKind : std::uint8_t { Direct = 0, Relay = 1 };

// What ranking and reporting read of a path, copied out as one value.
struct PathFigures {
  std::optional<std::uint64_t> srtt;
  std::optional<std::uint64_t> min_rtt;
  std::optional<std::uint64_t> last_heard;  // time of the last accepted probe reply
  std::optional<std::uint64_t> last_probe_sent;
  std::uint64_t rttvar = 0;
  double fwd_loss = 0.0;  // our probes lost on the way to the peer, 0..1
  double rt_loss = 0.0;   // our probes lost on the round trip, 0..1
  std::uint64_t probes_sent = 0;
  std::uint64_t replies = 0;
  // (received, highest) from the previous accepted reply.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> peer_counts;
};

// Score of a path without any round-trip sample.
inline constexpr std::uint64_t kUnmeasuredScore = UINT64_MAX;

// srtt + loss × (2 × srtt + 150 ms); lower is better.
std::uint64_t path_score(const PathFigures& figures);
// Heard from less than `live_window` ago.
bool path_live(const PathFigures& figures, std::uint64_t live_window, std::uint64_t now);
// The live paths, best first: by score, then by lower index.
std::vector<std::size_t> rank_live_paths(std::span<const PathFigures> figures, std::uint64_t live_window,
                                         std::uint64_t now);

// ---------------------------------------------------------------------------
// One path

inline constexpr std::size_t kMaxOutstandingProbes = 64;

struct OutstandingProbe {
  std::uint32_t sequence = 0;
  std::uint64_t sent_at = 0;
};

struct MeshPath {
  SocketAddr addr;
  PathKind kind = PathKind::Direct;
  PathFigures figures;
  std::deque<OutstandingProbe> outstanding;  // oldest first
  std::uint64_t next_probe_at = 0;           // 0: probe at the first step
  std::uint32_t probe_seq = 0;               // last sent; the first probe carries 1
  std::uint32_t peer_probes = 0;             // probes received from the peer on this path
  std::uint32_t peer_highest = 0;            // highest of their sequences
};

// Records a probe sent at `now` and returns it; `index` is the path's index.
MeshProbe path_next_probe(MeshPath& path, std::size_t index, std::uint64_t now);
// Drops probes older than `timeout`, each counted as a round-trip loss.
void path_expire_probes(MeshPath& path, std::uint64_t timeout, std::uint64_t now);
// Counts a probe of the peer received on this path and builds its reply.
MeshProbeReply path_answer_probe(MeshPath& path, const MeshProbe& probe);
// Applies a reply to one of our probes. False (and nothing changed) when its
// sequence is not outstanding: late, duplicate or unknown.
bool path_take_reply(MeshPath& path, const MeshProbeReply& reply, std::uint64_t now);

}  // namespace tr::mesh
