/*
 * Measures paths with small probe datagrams and ranks them, all times being in microseconds.
 * path_next_probe remembers a probe as outstanding, the far side counts and echoes it in
 * path_answer_probe, and path_take_reply matches the echo to the outstanding entry and updates
 * round-trip and loss figures. path_expire_probes turns overdue probes into loss. rank_live_paths
 * then orders the recently heard paths by a score that adds a loss penalty to the smoothed round
 * trip. The caller passes in both the state and the current time.
 */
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

// Each loss event moves an estimate an eighth of the way to its target.
constexpr double kLossGain = 0.125;
// After n events a share of kLossKeep to the power n of the old estimate remains, which lets
// path_take_reply apply many events in one step.
constexpr double kLossKeep = 1.0 - kLossGain;
// A loss penalty of 2 × srtt + 150 ms per unit of loss.
constexpr std::uint64_t kLossPenaltyBase = 150'000;
// Peer counter jumps beyond this are a restart or garbage, not a loss sample.
constexpr std::uint32_t kMaxCounterJump = 99'999;
// Ranking sorts by insertion up to this many live paths.
constexpr std::size_t kInsertionSortLimit = 20;

// The wrapped difference is read as signed, so 0 counts as after 0xffffffff. This holds while the
// two numbers are less than 2^31 apart; equal numbers give false.
bool seq_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Approaches 1 without passing it: two losses in a row take 0 to 0.125 and then to about 0.234.
void raise_rt_loss(PathFigures& f) { f.rt_loss += (1.0 - f.rt_loss) * kLossGain; }

}  // namespace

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

// The size test must come first, as it keeps the later reads inside a short datagram. It is exact,
// so one trailing byte is enough to refuse a probe.
bool has_probe_header(ByteView d, std::size_t size, std::uint8_t kind) {
  return d.size() == size && std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin()) && d[4] == kind;
}

// Does no length check of its own; both decoders call has_probe_header first.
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
  // With srtt 100 ms and loss 0.1 the penalty is 0.1 × (200 + 150) = 35 ms, giving a score of 135
  // ms.
  const double penalty = loss * (2.0 * static_cast<double>(srtt) + static_cast<double>(kLossPenaltyBase));
  // An absurd srtt saturates instead of wrapping.
  if (penalty >= static_cast<double>(kUnmeasuredScore - srtt)) return kUnmeasuredScore;
  return srtt + static_cast<std::uint64_t>(penalty);
}

bool path_live(const PathFigures& f, std::uint64_t live_window, std::uint64_t now) {
  // The bound is exclusive: with a 400 ms window, a path last heard exactly 400 ms ago is no
  // longer live.
  return f.last_heard && saturating_sub(now, *f.last_heard) < live_window;
}

std::vector<std::size_t> rank_live_paths(std::span<const PathFigures> figures, std::uint64_t live_window,
                                         std::uint64_t now) {
  struct Entry {
    std::uint64_t score;
    std::size_t index;
    // The index breaks ties, so equal scores keep a fixed order and both sorting branches below
    // agree.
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
  // An entry pushed out by the cap does not raise rt_loss, and a late reply to it is refused as
  // unknown.
  if (path.outstanding.size() > kMaxOutstandingProbes) path.outstanding.pop_front();
  ++path.figures.probes_sent;
  path.figures.last_probe_sent = now;
  return MeshProbe{static_cast<std::uint8_t>(index & 0xff), path.probe_seq, now};
}

void path_expire_probes(MeshPath& path, std::uint64_t timeout, std::uint64_t now) {
  // Entries are appended in send order, so the loop can stop at the first one that is young
  // enough.
  while (!path.outstanding.empty() && saturating_sub(now, path.outstanding.front().sent_at) > timeout) {
    path.outstanding.pop_front();
    raise_rt_loss(path.figures);
  }
}

MeshProbeReply path_answer_probe(MeshPath& path, const MeshProbe& probe) {
  const bool first = path.peer_probes == 0;
  ++path.peer_probes;
  // The first probe has no predecessor to compare with, so its number is taken as it is.
  // Afterwards a reordered probe raises the count but not the highest number.
  if (first || seq_after(probe.sequence, path.peer_highest)) path.peer_highest = probe.sequence;
  return MeshProbeReply{probe, path.peer_probes, path.peer_highest};
}

bool path_take_reply(MeshPath& path, const MeshProbeReply& reply, std::uint64_t now) {
  const std::uint32_t seq = reply.probe.sequence;
  auto it = std::find_if(path.outstanding.begin(), path.outstanding.end(),
                         [seq](const OutstandingProbe& p) { return p.sequence == seq; });
  // Duplicate, expired and unknown replies stop here before any figure changes, so a probe is
  // credited at most once.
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
  // The send time is this side's own, echoed back, so the two hosts need no common clock.
  const std::uint64_t sample = saturating_sub(now, reply.probe.sent_at);
  if (f.srtt) {
    const std::uint64_t srtt = *f.srtt;
    const std::uint64_t diff = srtt > sample ? srtt - sample : sample - srtt;
    // Wide arithmetic: an echoed send time far in the past must not wrap the sums.
    using Wide = unsigned __int128;
    // With srtt 100, rttvar 20 and a sample of 180, diff is 80, rttvar becomes (80 + 60) / 4 = 35
    // and srtt becomes (700 + 180) / 8 = 110.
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
    // If the highest number grew by 4 and the count by 3, the sample is 0.25 with weight 1 -
    // 0.875^4, about 0.41. A reply older than the last one wraps dh to a huge value and is
    // skipped, as is one where duplicates made the count grow faster.
    if (dr <= dh && dh >= 1 && dh <= kMaxCounterJump) {
      const double sample_loss = 1.0 - static_cast<double>(dr) / static_cast<double>(dh);
      const double weight = 1.0 - std::pow(kLossKeep, static_cast<double>(dh));
      f.fwd_loss += weight * (sample_loss - f.fwd_loss);
    }
  }
  // The baseline moves even when the sample was skipped, so after a peer restart the next reply is
  // compared with the new counters.
  f.peer_counts = std::make_pair(reply.received, reply.highest);
  f.rt_loss += (0.0 - f.rt_loss) * kLossGain;
  return true;
}

}  // namespace tr::mesh
