/*
 * Keeps the active path, sorts received datagrams and sends outgoing ones on the chosen paths.
 * Replies to probes change only a path's figures when they arrive; the next mesh_tick ranks the
 * live paths by those figures and may then switch. mesh_send and mesh_send_batch run that step
 * first, so their targets come from current state. A path's index ties everything together: it is
 * carried in probes, held by the active, candidate and grace fields, and returned with sorted
 * datagrams, so the order of the paths must not change once a mesh is built.
 */
#include "tr/mesh/mesh.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include "tr/base/text.hpp"

namespace tr::mesh {

using tr::base::saturating_sub;

namespace {

// Stops at UINT64_MAX, so a huge configured interval means "not reached" rather than wrapping to a
// time already past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Ranking takes a contiguous span of figures, while they lie inside each MeshPath. Positions are
// kept, so an index into the copy is also a path index.
std::vector<PathFigures> copy_figures(const Mesh& mesh) {
  std::vector<PathFigures> figures;
  figures.reserve(mesh.paths.size());
  for (const MeshPath& p : mesh.paths) figures.push_back(p.figures);
  return figures;
}

std::vector<std::size_t> rank(const Mesh& mesh, std::uint64_t now) {
  return rank_live_paths(copy_figures(mesh), mesh.config.live_window, now);
}

// Takes the first ranked path that is not active. The result is empty when the active path is the
// only live one or nothing is live.
std::optional<std::size_t> best_standby_of(const std::vector<std::size_t>& ranked, std::optional<std::size_t> active) {
  for (std::size_t i : ranked) {
    if (!active || i != *active) return i;
  }
  return std::nullopt;
}

void send_probes(Mesh& mesh, std::uint64_t now) {
  // Chosen once before the loop, so probes expired below do not alter which path counts as standby
  // during this step.
  const std::optional<std::size_t> standby = best_standby_of(rank(mesh, now), mesh.active);
  for (std::size_t i = 0; i < mesh.paths.size(); ++i) {
    MeshPath& path = mesh.paths[i];
    path_expire_probes(path, mesh.config.probe_timeout, now);
    if (now < path.next_probe_at) continue;
    // Without an active path every path is probed fast, so that a first choice can be made soon.
    const bool fast = !mesh.active || *mesh.active == i || standby == i;
    // Counted from now rather than from the missed due time: after a long pause between steps a
    // path sends one probe, not a burst.
    path.next_probe_at = saturating_add(now, fast ? mesh.config.probe_fast : mesh.config.probe_slow);
    // The probe is recorded before it is sent. If the send fails it stays outstanding and later
    // expires as a loss like any other.
    const auto probe = encode_probe(path_next_probe(path, i, now));
    mesh_send_on_path(mesh, i, probe);
  }
}

// Used for the first choice, for replacing a dead path and for a switch after the hold. The first
// choice has no previous path and so starts no grace; a later switch replaces a grace still
// running.
void switch_to(Mesh& mesh, std::size_t best, std::uint64_t now) {
  const std::optional<std::size_t> previous = mesh.active;
  mesh.active = best;
  mesh.last_switch = now;
  mesh.candidate.reset();
  if (previous) {
    mesh.grace = Mesh::Grace{*previous, saturating_add(now, mesh.config.switch_grace)};
    // With switch_grace at 0 the grace would end the moment it starts, so it is removed before any
    // send can use it.
    if (now >= mesh.grace->until) mesh.grace.reset();
  }
}

void choose_active(Mesh& mesh, std::uint64_t now) {
  const std::vector<PathFigures> figures = copy_figures(mesh);
  const std::vector<std::size_t> ranked = rank_live_paths(figures, mesh.config.live_window, now);
  // With nothing live the active path stays, dead or not.
  if (ranked.empty()) return;
  const std::size_t best = ranked.front();
  // A missing or dead active path is replaced at once; hold time and switch interval apply only
  // between live paths.
  if (!mesh.active || !path_live(figures[*mesh.active], mesh.config.live_window, now)) {
    switch_to(mesh, best, now);
    return;
  }
  if (*mesh.active == best) {
    mesh.candidate.reset();
    return;
  }
  const std::uint64_t a = path_score(figures[*mesh.active]);
  const std::uint64_t b = path_score(figures[best]);
  // Both margins must be met. With the defaults, 100,000 against 80,000 passes: 85,000 is above
  // 80,000 and the gain is 20,000. 40,000 against 32,000 passes the ratio (34,000) but gains only
  // 8,000, so the candidate is dropped.
  const bool better_by_ratio = (1.0 - mesh.config.switch_ratio) * static_cast<double>(a) > static_cast<double>(b);
  if (!better_by_ratio || saturating_sub(a, b) < mesh.config.min_gain) {
    mesh.candidate.reset();
    return;
  }
  // The hold counts only while the same path remains best in each step; another best path restarts
  // it at zero.
  std::uint64_t held = 0;
  if (mesh.candidate && mesh.candidate->index == best) {
    held = saturating_sub(now, mesh.candidate->since);
  } else {
    mesh.candidate = Mesh::Candidate{best, now};
  }
  // If only the switch interval is still short, the candidate keeps its start time, and the switch
  // can come as soon as the interval has passed.
  if (held >= mesh.config.hold && saturating_sub(now, mesh.last_switch) >= mesh.config.min_switch_interval) {
    switch_to(mesh, best, now);
  }
}

// make_mesh stores addresses unmapped, so the source is unmapped too; otherwise IPv4 peers seen
// through an IPv6 socket would not match. If two paths share an address, the lower index wins.
std::optional<std::size_t> find_path(const Mesh& mesh, const SocketAddr& source) {
  const SocketAddr from = source.unmapped();
  for (std::size_t i = 0; i < mesh.paths.size(); ++i) {
    if (mesh.paths[i].addr == from) return i;
  }
  return std::nullopt;
}

bool starts_with_probe_magic(ByteView d) {
  return d.size() > 17 && std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin());
}

bool looks_like_packet(ByteView d) {
  // The length test comes first because the bytes after it are read by index.
  return d.size() >= tr::proto::kHeaderSize && d[0] == tr::proto::kPacketMagic[0] &&
         d[1] == tr::proto::kPacketMagic[1] && d[tr::proto::kVersionOffset] == tr::proto::kWireVersion;
}

// What the main lane's opening would refuse as "wrong key epoch" alone.
bool is_other_lane(const Mesh& mesh, ByteView d) {
  if (!looks_like_packet(d) || d.size() < tr::transport::kMinSealedSize) return false;
  const auto header = tr::proto::PacketHeader::peek(d);
  return header && header->sealed() && header->epoch != mesh.session.open.expected_epoch();
}

void queue_raw(Mesh& mesh, std::size_t path, ByteView datagram) {
  // A full queue gives up its oldest datagram to make room for the new one.
  if (mesh.raw.size() >= kMaxRawDatagrams) mesh.raw.pop_front();
  mesh.raw.push_back(RawDatagram{path, Bytes(datagram.begin(), datagram.end())});
}

}  // namespace

// ---------------------------------------------------------------------------

std::size_t MeshSocket::send_batch_to(const SocketAddr& to, ByteView buffer, std::span<const std::size_t> ends) {
  std::size_t sent = 0;
  std::size_t from = 0;
  for (std::size_t end : ends) {
    // Ends must ascend within the buffer; the first that does not stops the batch, and the count
    // returned covers only what went before. A repeated end sends an empty datagram: ends 3, 3, 8
    // give 3, 0 and 5 bytes.
    if (end < from || end > buffer.size()) break;
    if (send_to(to, buffer.subspan(from, end - from))) ++sent;
    from = end;
  }
  return sent;
}

UdpMeshSocket::~UdpMeshSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpMeshSocket::send_to(const SocketAddr& to, ByteView datagram) {
  sockaddr_storage ss{};
  const socklen_t len = to.to_sockaddr(ss);
  for (;;) {
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<std::size_t>(n) == datagram.size();
    // A signal may interrupt the call before anything is sent, so only that error is retried.
    if (errno != EINTR) return false;
  }
}

std::string MeshError::message() const {
  switch (kind) {
    case Kind::TooManyPaths: return tr::base::fill("a mesh holds at most 256 paths, not {}", std::to_string(paths));
  }
  return "mesh error";
}

tr::base::Result<Mesh, MeshError> make_mesh(MeshConfig config, const std::vector<PathSpec>& paths, MeshSession session,
                                            std::unique_ptr<MeshSocket> socket, bool socket_v6,
                                            const tr::base::Clock& clock) {
  // Exactly 256 paths are accepted, giving indexes 0 to 255, which fit the one byte in a probe.
  if (paths.size() > kMaxMeshPaths) return tr::base::Err{MeshError{MeshError::Kind::TooManyPaths, paths.size()}};
  Mesh mesh{.config = config, .session = std::move(session)};
  mesh.paths.reserve(paths.size());
  for (const PathSpec& spec : paths) {
    MeshPath path;
    path.addr = spec.addr.unmapped();
    path.kind = spec.kind;
    mesh.paths.push_back(std::move(path));
  }
  mesh.socket = std::move(socket);
  mesh.socket_v6 = socket_v6;
  // Only the address is kept, so the clock must outlive the mesh.
  mesh.clock = &clock;
  return mesh;
}

// Probes are expired before the choice, so fresh losses already weigh in the scores compared in
// the same step.
void mesh_tick(Mesh& mesh, std::uint64_t now) {
  send_probes(mesh, now);
  choose_active(mesh, now);
  if (mesh.grace && now >= mesh.grace->until) mesh.grace.reset();
}

// The caller must set last_source first, since the path is found from it alone. Probe traffic is
// tried before packets, and what neither claims is handed back as raw.
Sorted mesh_sort_datagram(Mesh& mesh, ByteView datagram, std::uint64_t now) {
  const std::optional<std::size_t> found = find_path(mesh, mesh.last_source);
  if (!found) {
    ++mesh.counters.unknown_source;
    return {};
  }
  const std::size_t index = *found;
  MeshPath& path = mesh.paths[index];

  // The magic alone does not claim a datagram: one that decodes as neither probe nor reply falls
  // through to the checks below.
  if (starts_with_probe_magic(datagram)) {
    if (auto probe = decode_probe(datagram)) {
      const auto reply = encode_probe_reply(path_answer_probe(path, *probe));
      mesh_send_on_path(mesh, index, reply);
      ++mesh.counters.probes_answered;
      return {};
    }
    if (auto reply = decode_probe_reply(datagram)) {
      // A reply counts only if it arrives on the path its probe left by; otherwise the round trip
      // would be credited to the wrong path. It is taken either way.
      if (reply->probe.path == static_cast<std::uint8_t>(index & 0xff)) path_take_reply(path, *reply, now);
      return {};
    }
  }

  // Another lane's sealed datagram (the bulk of a transfer) goes to its
  // owner as it is, without being turned away by the main lane's opening.
  if (is_other_lane(mesh, datagram)) return Sorted{Sorted::Kind::Raw, index, std::nullopt};
  if (looks_like_packet(datagram)) {
    auto opened = tr::transport::open_datagram(mesh.session.open, datagram);
    if (opened.ok()) {
      const std::uint32_t seq = opened->sequence;
      if (mesh.last_media_seq) {
        // The signed difference survives wraparound: from 0xffffffff to 0 is 1 ahead. From 10 to
        // 13 is 3 ahead and counts 2 gaps; a late 12 is negative and changes neither the gaps nor
        // the highest sequence.
        const auto ahead = static_cast<std::int32_t>(seq - *mesh.last_media_seq);
        if (ahead > 1) mesh.counters.seq_gaps += static_cast<std::uint64_t>(ahead - 1);
        if (ahead > 0) mesh.last_media_seq = seq;
      } else {
        mesh.last_media_seq = seq;
      }
      ++mesh.counters.media_packets;
      mesh.counters.media_bytes += datagram.size();
      return Sorted{Sorted::Kind::Media, index, MediaPacket{std::move(opened).value(), seq}};
    }
    using TransportKind = tr::transport::TransportError::Kind;
    switch (opened.error().kind) {
      case TransportKind::Replayed: ++mesh.counters.replays; return {};
      case TransportKind::WrongEpoch: break;  // another lane's datagram: the owner opens it
      default: ++mesh.counters.rejected; return {};
    }
  }
  return Sorted{Sorted::Kind::Raw, index, std::nullopt};
}

std::optional<MediaPacket> mesh_on_datagram(Mesh& mesh, ByteView datagram, std::uint64_t now) {
  Sorted sorted = mesh_sort_datagram(mesh, datagram, now);
  if (sorted.kind == Sorted::Kind::Raw) queue_raw(mesh, sorted.path, datagram);
  return std::move(sorted.media);
}

std::optional<std::size_t> mesh_best_standby(const Mesh& mesh, std::uint64_t now) {
  return best_standby_of(rank(mesh, now), mesh.active);
}

std::vector<std::size_t> mesh_send_targets(const Mesh& mesh, std::uint64_t now, bool standby_copy) {
  std::vector<std::size_t> targets;
  if (mesh.active) {
    targets.push_back(*mesh.active);
  } else {
    for (std::size_t i = 0; i < mesh.paths.size(); ++i) targets.push_back(i);
  }
  if (standby_copy) {
    if (auto standby = mesh_best_standby(mesh, now)) targets.push_back(*standby);
  }
  if (mesh.grace) targets.push_back(mesh.grace->previous);
  // The standby is often also the path in grace, and with no active path it is already listed.
  // Active 2, standby 0 and grace 0 become 0, 2, so each path gets one copy.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

void mesh_send_on_paths(Mesh& mesh, const std::vector<std::size_t>& targets, ByteView datagram) {
  if (targets.size() > 1) mesh.counters.extra_copies += targets.size() - 1;
  for (std::size_t i : targets) mesh_send_on_path(mesh, i, datagram);
}

void mesh_send_batch_on_paths(Mesh& mesh, const std::vector<std::size_t>& targets, ByteView buffer,
                              std::span<const std::size_t> ends) {
  if (ends.empty()) return;
  // Counts copies attempted, whether or not they go out: 3 targets and 10 datagrams add 20.
  if (targets.size() > 1) mesh.counters.extra_copies += (targets.size() - 1) * ends.size();
  for (std::size_t i : targets) {
    if (i >= mesh.paths.size() || !mesh.socket) {
      mesh.counters.send_failures += ends.size();
      continue;
    }
    const SocketAddr& addr = mesh.paths[i].addr;
    const SocketAddr to = mesh.socket_v6 ? addr.mapped_v6() : addr;
    // The min keeps the unsigned subtraction from wrapping should a socket report more sends than
    // there were datagrams.
    mesh.counters.send_failures += ends.size() - std::min(ends.size(), mesh.socket->send_batch_to(to, buffer, ends));
  }
}

void mesh_send_batch(Mesh& mesh, ByteView buffer, std::span<const std::size_t> ends) {
  const std::uint64_t now = mesh.clock->now_us();
  mesh_tick(mesh, now);
  mesh_send_batch_on_paths(mesh, mesh_send_targets(mesh, now, mesh.config.redundant_copy), buffer, ends);
}

void mesh_send(Mesh& mesh, ByteView datagram) {
  const std::uint64_t now = mesh.clock->now_us();
  mesh_tick(mesh, now);
  mesh_send_on_paths(mesh, mesh_send_targets(mesh, now, mesh.config.redundant_copy), datagram);
}

// A bad index or a missing socket is counted like a failed send, so callers need no check of their
// own.
void mesh_send_on_path(Mesh& mesh, std::size_t index, ByteView datagram) {
  if (index >= mesh.paths.size() || !mesh.socket) {
    ++mesh.counters.send_failures;
    return;
  }
  const SocketAddr& addr = mesh.paths[index].addr;
  const SocketAddr to = mesh.socket_v6 ? addr.mapped_v6() : addr;
  if (!mesh.socket->send_to(to, datagram)) ++mesh.counters.send_failures;
}

std::vector<PathStats> mesh_path_stats(const Mesh& mesh, std::uint64_t now) {
  // One copy feeds both the ranking and the rows, so the standby mark and the figures agree.
  const std::vector<PathFigures> figures = copy_figures(mesh);
  const std::optional<std::size_t> standby =
      best_standby_of(rank_live_paths(figures, mesh.config.live_window, now), mesh.active);
  const auto ms = [](std::optional<std::uint64_t> us) -> std::optional<double> {
    if (!us) return std::nullopt;
    return static_cast<double>(*us) / 1000.0;
  };
  std::vector<PathStats> rows;
  rows.reserve(mesh.paths.size());
  for (std::size_t i = 0; i < mesh.paths.size(); ++i) {
    const PathFigures& f = figures[i];
    const std::uint64_t score = path_score(f);
    rows.push_back(PathStats{
        .index = i,
        .kind = mesh.paths[i].kind,
        .remote = mesh.paths[i].addr.to_string(),
        .active = mesh.active == i,
        .standby = standby == i,
        .alive = path_live(f, mesh.config.live_window, now),
        .srtt_ms = ms(f.srtt),
        .min_rtt_ms = ms(f.min_rtt),
        .fwd_loss_pct = f.fwd_loss * 100.0,
        .rt_loss_pct = f.rt_loss * 100.0,
        .score_ms = score == kUnmeasuredScore ? std::nullopt : ms(score),
    });
  }
  return rows;
}

}  // namespace tr::mesh
