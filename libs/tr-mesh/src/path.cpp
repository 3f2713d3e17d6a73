#include "tr/mesh/path.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "tr/base/clock.hpp"

namespace tr::mesh {

using tr::base::saturating_sub;

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Each loss event moves an estimate an eighth of the way to its target.
constexpr double kLossGain = 0.125;
constexpr double kLossKeep = 1.0 - kLossGain;
// A loss penalty of 2 × srtt + 150 ms per unit of loss.
constexpr std::uint64_t kLossPenaltyBase = 150'000;
// Peer counter jumps beyond this are a restart or garbage, not a loss sample.
constexpr std::uint32_t kMaxCounterJump = 99'999;
// Ranking sorts by insertion up to this many live paths.
constexpr std::size_t kInsertionSortLimit = 20;

bool seq_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

void raise_rt_loss(PathFigures& f) { f.rt_loss += (1.0 - f.rt_loss) * kLossGain; }

}  // namespace

// ---------------------------------------------------------------------------
// SocketAddr

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  std::copy(address.begin(), address.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                          std::uint32_t flow_label, std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = address;
  a.port = port;
  a.flow_label = flow_label;
  a.scope_id = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 0xffff) return std::nullopt;

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    std::uint32_t scope = 0;
    if (auto pct = inner.find('%'); pct != std::string::npos) {
      std::string_view scope_text = std::string_view(inner).substr(pct + 1);
      if (scope_text.empty() || scope_text.size() > 10) return std::nullopt;
      std::uint64_t s = 0;
      for (char c : scope_text) {
        if (c < '0' || c > '9') return std::nullopt;
        s = s * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (s > UINT32_MAX) return std::nullopt;
      scope = static_cast<std::uint32_t>(s);
      inner.resize(pct);
    }
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return std::nullopt;
    return v6(b, static_cast<std::uint16_t>(port), 0, scope);
  }
  std::string h(host);
  std::array<std::uint8_t, 4> b{};
  if (inet_pton(AF_INET, h.c_str(), b.data()) != 1) return std::nullopt;
  return v4(b, static_cast<std::uint16_t>(port));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6(b, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

bool SocketAddr::is_v4_mapped() const {
  return family == Family::V6 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin());
}

SocketAddr SocketAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4({ip[12], ip[13], ip[14], ip[15]}, port);
}

SocketAddr SocketAddr::mapped_v6() const {
  if (family == Family::V6) return *this;
  std::array<std::uint8_t, 16> b{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
  std::copy(ip.begin(), ip.begin() + 4, b.begin() + 12);
  return v6(b, port);
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  out = {};
  if (family == Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_flowinfo = htonl(flow_label);
  in6.sin6_scope_id = scope_id;
  std::memcpy(&in6.sin6_addr, ip.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  std::string s = "[" + std::string(buf);
  if (scope_id != 0) s += "%" + std::to_string(scope_id);
  return s + "]:" + std::to_string(port);
}

// ---------------------------------------------------------------------------
// Probe datagrams

namespace {

void write_probe_fields(std::uint8_t* out, std::uint8_t kind, const MeshProbe& p) {
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), out);
  out[4] = kind;
  out[5] = p.path;
  tr::base::store_le<std::uint32_t>(out + 6, p.sequence);
  tr::base::store_le<std::uint64_t>(out + 10, p.sent_at);
}

bool has_probe_header(ByteView d, std::size_t size, std::uint8_t kind) {
  return d.size() == size && std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin()) &&
         d[4] == kind;
}

MeshProbe read_probe_fields(ByteView d) {
  return MeshProbe{d[5], tr::base::get_u32le(d, 6), tr::base::get_u64le(d, 10)};
}

}  // namespace

std::array<std::uint8_t, kProbeSize> encode_probe(const MeshProbe& probe) {
  std::array<std::uint8_t, kProbeSize> out{};
  write_probe_fields(out.data(), kProbeKindRequest, probe);
  return out;
}

std::array<std::uint8_t, kProbeReplySize> encode_probe_reply(const MeshProbeReply& reply) {
  std::array<std::uint8_t, kProbeReplySize> out{};
  write_probe_fields(out.data(), kProbeKindReply, reply.probe);
  tr::base::store_le<std::uint32_t>(out.data() + 18, reply.received);
  tr::base::store_le<std::uint32_t>(out.data() + 22, reply.highest);
  return out;
}

std::optional<MeshProbe> decode_probe(ByteView datagram) {
  if (!has_probe_header(datagram, kProbeSize, kProbeKindRequest)) return std::nullopt;
  return read_probe_fields(datagram);
}

std::optional<MeshProbeReply> decode_probe_reply(ByteView datagram) {
  if (!has_probe_header(datagram, kProbeReplySize, kProbeKindReply)) return std::nullopt;
  return MeshProbeReply{read_probe_fields(datagram), tr::base::get_u32le(datagram, 18),
                        tr::base::get_u32le(datagram, 22)};
}

// ---------------------------------------------------------------------------
// Scoring and ranking

std::uint64_t path_score(const PathFigures& f) {
  if (!f.srtt) return kUnmeasuredScore;
  const std::uint64_t srtt = *f.srtt;
  // NaN counts as no loss rather than poisoning the conversion below.
  const double loss = f.fwd_loss > 0.0 ? std::min(f.fwd_loss, 1.0) : 0.0;
  const double penalty = loss * (2.0 * static_cast<double>(srtt) + static_cast<double>(kLossPenaltyBase));
  // An absurd srtt saturates instead of wrapping.
  if (penalty >= static_cast<double>(kUnmeasuredScore - srtt)) return kUnmeasuredScore;
  return srtt + static_cast<std::uint64_t>(penalty);
}

bool path_live(const PathFigures& f, std::uint64_t live_window, std::uint64_t now) {
  return f.last_heard && saturating_sub(now, *f.last_heard) < live_window;
}

std::vector<std::size_t> rank_live_paths(std::span<const PathFigures> figures, std::uint64_t live_window,
                                         std::uint64_t now) {
  struct Entry {
    std::uint64_t score;
    std::size_t index;
    bool operator<(const Entry& o) const { return score != o.score ? score < o.score : index < o.index; }
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (path_live(figures[i], live_window, now)) entries.push_back({path_score(figures[i]), i});
  }
  if (entries.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Entry e = entries[i];
      std::size_t j = i;
      for (; j > 0 && e < entries[j - 1]; --j) entries[j] = entries[j - 1];
      entries[j] = e;
    }
  } else {
    std::stable_sort(entries.begin(), entries.end());
  }
  std::vector<std::size_t> ranked;
  ranked.reserve(entries.size());
  for (const Entry& e : entries) ranked.push_back(e.index);
  return ranked;
}

// ---------------------------------------------------------------------------
// One path

MeshProbe path_next_probe(MeshPath& path, std::size_t index, std::uint64_t now) {
  ++path.probe_seq;
  path.outstanding.push_back({path.probe_seq, now});
  if (path.outstanding.size() > kMaxOutstandingProbes) path.outstanding.pop_front();
  ++path.figures.probes_sent;
  path.figures.last_probe_sent = now;
  return MeshProbe{static_cast<std::uint8_t>(index & 0xff), path.probe_seq, now};
}

void path_expire_probes(MeshPath& path, std::uint64_t timeout, std::uint64_t now) {
  while (!path.outstanding.empty() && saturating_sub(now, path.outstanding.front().sent_at) > timeout) {
    path.outstanding.pop_front();
    raise_rt_loss(path.figures);
  }
}

MeshProbeReply path_answer_probe(MeshPath& path, const MeshProbe& probe) {
  const bool first = path.peer_probes == 0;
  ++path.peer_probes;
  if (first || seq_after(probe.sequence, path.peer_highest)) path.peer_highest = probe.sequence;
  return MeshProbeReply{probe, path.peer_probes, path.peer_highest};
}

bool path_take_reply(MeshPath& path, const MeshProbeReply& reply, std::uint64_t now) {
  const std::uint32_t seq = reply.probe.sequence;
  auto it = std::find_if(path.outstanding.begin(), path.outstanding.end(),
                         [seq](const OutstandingProbe& p) { return p.sequence == seq; });
  if (it == path.outstanding.end()) return false;
  path.outstanding.erase(it);
  PathFigures& f = path.figures;
  // Probes sent before the answered one and still unanswered are taken as lost.
  while (!path.outstanding.empty() && seq_after(seq, path.outstanding.front().sequence)) {
    path.outstanding.pop_front();
    raise_rt_loss(f);
  }

  ++f.replies;
  f.last_heard = now;
  const std::uint64_t sample = saturating_sub(now, reply.probe.sent_at);
  if (f.srtt) {
    const std::uint64_t srtt = *f.srtt;
    const std::uint64_t diff = srtt > sample ? srtt - sample : sample - srtt;
    // Wide arithmetic: an echoed send time far in the past must not wrap the sums.
    using Wide = unsigned __int128;
    f.rttvar = static_cast<std::uint64_t>((Wide{diff} + Wide{3} * f.rttvar) / 4);
    f.srtt = static_cast<std::uint64_t>((Wide{7} * srtt + sample) / 8);
  } else {
    f.rttvar = sample / 2;
    f.srtt = sample;
  }
  f.min_rtt = f.min_rtt ? std::min(*f.min_rtt, sample) : sample;

  if (f.peer_counts) {
    const auto [r0, h0] = *f.peer_counts;
    const std::uint32_t dh = reply.highest - h0;
    const std::uint32_t dr = reply.received - r0;
    if (dr <= dh && dh >= 1 && dh <= kMaxCounterJump) {
      const double sample_loss = 1.0 - static_cast<double>(dr) / static_cast<double>(dh);
      const double weight = 1.0 - std::pow(kLossKeep, static_cast<double>(dh));
      f.fwd_loss += weight * (sample_loss - f.fwd_loss);
    }
  }
  f.peer_counts = std::make_pair(reply.received, reply.highest);
  f.rt_loss += (0.0 - f.rt_loss) * kLossGain;
  return true;
}

}  // namespace tr::mesh
