// What an acknowledgement does: round-trip estimates, loss detection on
// selective-ack evidence and on time-out, and the congestion window.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "rstream_table.hpp"

namespace tr::stream {

using tr::base::saturating_sub;

namespace {

constexpr std::uint64_t kMinRto = 60 * kMs;
constexpr std::uint64_t kMaxRto = 2 * kSec;
constexpr std::uint64_t kMinRtoVarianceTerm = 10 * kMs;
// A minimum round trip older than this is replaced by the next sample.
constexpr std::uint64_t kMinRttLifetime = 9 * kSec;
constexpr std::uint64_t kDefaultReorderAllowance = 5 * kMs;
// Low enough that a loss on a short path is repaired long before the send
// buffer behind the hole fills (at a gigabyte a second, 2 ms is half of it).
constexpr std::uint64_t kMinReorderAllowance = 250;
constexpr std::uint64_t kMaxReorderAllowance = 20 * kMs;
constexpr std::uint32_t kLossAckThreshold = 3;
// The least wait before a tail probe: a few of the peer's delayed-ack ticks.
constexpr std::uint64_t kMinTailProbeWait = 10 * kMs;
constexpr std::size_t kMaxLostPerAck = 64;
constexpr std::size_t kMaxTimedOutPerStream = 8;
constexpr std::uint32_t kMaxBackoffShift = 5;
// Delivery-rate samples span a few round trips, and at least this long, so
// that the window's estimate is there within the first round trips of a
// transfer rather than after a third of a second of halvings.
constexpr std::uint64_t kMinRateInterval = 10 * kMs;
constexpr std::uint64_t kDefaultRateInterval = 50 * kMs;
constexpr std::uint64_t kRateSampleLifetime = 2 * kSec;
constexpr double kRateGrowthCap = 1.5;
constexpr double kBdpHeadroom = 1.6;
constexpr std::uint64_t kMaxBdpEstimate = 2'097'152;
// A queue at the bottleneck shows as round trips above the path's least:
// a loss with the smoothed round trip less than this far above the minimum
// (half of it, and at least 2 ms for the scheduling noise of a short path)
// came without a queue, so the path lost it at random.
constexpr std::uint64_t kMinQueueDelaySignal = 2 * kMs;
// More than this share of a round's bytes lost is taken as congestion
// whatever the round trip says (a shallow buffer, a policer): random loss on
// a working path stays well below it.
constexpr double kCongestionLossShare = 0.1;
// Above this share of a round's bytes lost at random, lost segments are
// resent twice (see resend_copies).
constexpr double kRedundantResendShare = 0.01;
// Datagrams' worth of bytes a round needs before its loss share counts.
constexpr std::uint64_t kLossShareSample = 32;

void retransmit(const TableState& st, std::uint32_t id, StreamEntry& s, std::uint64_t offset, std::uint64_t now,
                Batch& out, int copies = 1) {
  SentSegment& seg = s.in_flight.at(offset);
  seg.retransmits += 1;
  seg.sent_at = now;
  s.last_data_sent_at = now;
  for (int i = 0; i < copies; ++i) write_data(st, id, s, offset, seg.len, seg.fin, out);
}

void take_rate_sample(TableState& st, std::uint64_t now) {
  const std::uint64_t interval = st.min_rtt ? std::max(4 * st.min_rtt->value, kMinRateInterval) : kDefaultRateInterval;
  const std::uint64_t elapsed = saturating_sub(now, st.last_rate_sample);
  if (elapsed >= interval && elapsed > 0) {
    double rate = static_cast<double>(st.delivered) / (static_cast<double>(elapsed) / kSec);
    if (!st.rate_samples.empty()) rate = std::min(rate, kRateGrowthCap * st.rate_samples.back().rate);
    st.rate_samples.push_back(RateSample{now, rate});
    st.max_rate = std::max(st.max_rate, rate);
    st.last_rate_sample = now;
    st.delivered = 0;
  }
  bool dropped = false;
  while (!st.rate_samples.empty() && saturating_sub(now, st.rate_samples.front().at) > kRateSampleLifetime) {
    st.rate_samples.pop_front();
    dropped = true;
  }
  if (dropped) {
    st.max_rate = 0;
    for (const RateSample& r : st.rate_samples) st.max_rate = std::max(st.max_rate, r.rate);
  }
}

// Closes the loss-rate round when one smoothed round trip has passed.
void note_round(TableState& st, std::uint64_t acked, std::uint64_t lost, std::uint64_t now) {
  st.round_acked += acked;
  st.round_lost += lost;
  const std::uint64_t length = st.smoothed_rtt.value_or(st.rto);
  const std::uint64_t total = st.round_acked + st.round_lost;
  // A round of a few datagrams says little: it runs on until it has enough.
  if (saturating_sub(now, st.round_start) < length || total < kLossShareSample * st.config.max_payload) return;
  st.last_round_loss = static_cast<double>(st.round_lost) / static_cast<double>(total);
  if (st.round_min_rtt) st.last_round_min_rtt = st.round_min_rtt;
  st.round_min_rtt.reset();
  st.round_start = now;
  st.round_acked = 0;
  st.round_lost = 0;
}

// How far the recent round trips sit above the path's least: the queue on
// the way. Judged by the least sample of the recent rounds, not the
// smoothed round trip, which acks held back by the receiver (for the tick,
// or behind a gap) raise without any queue. Unknown before the first
// samples.
std::optional<std::uint64_t> queue_delay(const TableState& st) {
  if (!st.min_rtt || !st.smoothed_rtt) return std::nullopt;
  std::uint64_t recent = *st.smoothed_rtt;
  if (st.last_round_min_rtt || st.round_min_rtt)
    recent = std::min(st.last_round_min_rtt.value_or(UINT64_MAX), st.round_min_rtt.value_or(UINT64_MAX));
  return saturating_sub(recent, st.min_rtt->value);
}

// The queue delay that shows a queue: half the path's least round trip, and
// at least the scheduling noise of a short path.
std::uint64_t queue_signal(std::uint64_t min_rtt) { return std::max(min_rtt / 2, kMinQueueDelaySignal); }

// Whether the round trip has grown above the path's least: a queue is
// building somewhere on the way.
bool queue_building(const TableState& st) {
  const auto delay = queue_delay(st);
  return !delay || *delay > queue_signal(st.min_rtt->value);
}

// Whether the queue is longer than this table's own window keeps standing
// while a queue shows (see queue_cap: a least round trip and the scheduling
// noise over the path's least): then others' traffic or a slower path
// fills it, and a loss there is congestion. A loss with a shorter queue
// came at random; taken for congestion, every loss on a busy path would
// cut the window the table itself filled.
bool queue_beyond_own(const TableState& st) {
  const auto delay = queue_delay(st);
  return !delay || *delay > st.min_rtt->value + queue_signal(st.min_rtt->value);
}

// The share of bytes lost in the last whole round or the current one,
// whichever is higher.
double recent_loss_share(const TableState& st) {
  const std::uint64_t total = st.round_acked + st.round_lost;
  const double current = total >= kLossShareSample * st.config.max_payload
                             ? static_cast<double>(st.round_lost) / static_cast<double>(total)
                             : 0;
  return std::max(st.last_round_loss, current);
}

// The most the window holds while a queue stands: what the path delivers
// over two least round trips and the scheduling noise of a short path.
std::uint64_t queue_cap(const TableState& st) {
  const double span = static_cast<double>(2 * st.min_rtt->value + kMinQueueDelaySignal) / kSec;
  return std::max(static_cast<std::uint64_t>(st.max_rate * span), 8 * st.config.max_payload);
}

// Whether a loss now looks like a full queue rather than random loss: the
// queue is longer than the table's own, or much of the last (or the
// current) round was lost.
bool congestion_signal(const TableState& st) {
  return queue_beyond_own(st) || recent_loss_share(st) > kCongestionLossShare;
}

// Copies to send of each segment found lost: two on a path that loses at
// random and often, for a stream whose bytes on the way fill half its
// peer's window or more. A lost resend holds the cumulative ack another
// round trip; with many gaps a round almost always has one, and once the
// window is full that stalls the sender too. The second copy costs the
// loss rate in bytes. Never while the path shows congestion, which copies
// would feed, nor where the window is far from full (a short path), where
// the stall costs nothing.
int resend_copies(const TableState& st, const StreamEntry& s) {
  const double share = recent_loss_share(st);
  const std::uint64_t window = saturating_sub(s.peer_window_limit, s.send_base);
  const bool window_bound = 2 * saturating_sub(s.next_send_offset, s.send_base) >= window;
  return window_bound && share >= kRedundantResendShare && share <= kCongestionLossShare && !queue_beyond_own(st) ? 2
                                                                                                                  : 1;
}

using SegmentIter = SegmentRing<SentSegment>::iterator;

// The first segment after the sacked one at `it`, jumping over the run it
// is known to start.
SegmentIter past_sacked_run(StreamEntry& s, SegmentIter it) {
  const std::uint64_t run_end = it->second.sacked_run_end;
  if (run_end > s.in_flight.seq(it) + 1) return s.in_flight.at_seq(run_end);
  return ++it;
}

// Segments lost by the time rule: not acknowledged, below the highest
// acknowledged range, and sent no later than the newest-sent acknowledged
// segment, when either something sent a reordering allowance after them is
// acknowledged or their own ack is that allowance overdue by the round trip
// the newest acknowledged segment took. The second half finds a loss a
// round trip after its sending even when nothing was sent after it (a
// sender held back by its window, a lone resend), which the first half only
// finds once later data has gone out and come back.
std::vector<std::uint64_t> detect_losses(TableState& st, StreamEntry& s, std::uint64_t now) {
  std::vector<std::uint64_t> lost;
  const std::uint64_t highest = s.highest_sacked_end;
  if (highest <= s.send_base || !s.newest_acked_send_time) return lost;

  const std::uint64_t allowance = st.min_rtt
                                      ? std::clamp(st.min_rtt->value / 8, kMinReorderAllowance, kMaxReorderAllowance)
                                      : kDefaultReorderAllowance;
  const std::uint64_t newest = *s.newest_acked_send_time;
  const std::uint64_t overdue_after = add_sat(s.newest_acked_rtt, allowance);
  std::uint64_t next_due = UINT64_MAX;
  for (auto it = s.in_flight.begin(); it != s.in_flight.end() && it->first < highest;) {
    const SentSegment& seg = it->second;
    if (seg.sacked) {
      it = past_sacked_run(s, it);
      continue;
    }
    if (seg.sent_at <= newest) {
      const std::uint64_t due = add_sat(seg.sent_at, overdue_after);
      if (add_sat(seg.sent_at, allowance) <= newest || due <= now) {
        lost.push_back(it->first);
        if (lost.size() == kMaxLostPerAck) {
          next_due = now;  // more may be waiting
          break;
        }
      } else {
        next_due = std::min(next_due, due);
      }
    }
    ++it;
  }
  std::uint64_t seen = st.recover_at.load(std::memory_order_relaxed);
  while (next_due < seen && !st.recover_at.compare_exchange_weak(seen, next_due, std::memory_order_relaxed)) {}
  if (lost.empty()) return lost;
  std::uint64_t lost_bytes = 0;
  for (std::uint64_t offset : lost) lost_bytes += s.in_flight.at(offset).len;
  note_round(st, 0, lost_bytes, now);
  if (s.send_base >= s.recovery_point) {
    s.recovery_point = s.next_send_offset;
    // Random loss is resent without slowing down: the window cut is kept
    // for a path that shows a queue or loses much.
    if (congestion_signal(st))
      recompute_send_window(st, false, now);
    else
      count(st.random_losses);
  }
  return lost;
}

}  // namespace

void update_rtt(TableState& st, std::uint64_t sample, std::uint64_t now) {
  st.round_min_rtt = std::min(st.round_min_rtt.value_or(sample), sample);
  if (!st.min_rtt || sample <= st.min_rtt->value || saturating_sub(now, st.min_rtt->at) > kMinRttLifetime) {
    st.min_rtt = MinRtt{sample, now};
    st.min_rtt_hint.store(sample, std::memory_order_relaxed);
  }
  if (!st.smoothed_rtt) {
    st.smoothed_rtt = sample;
    st.rtt_var = sample / 2;
  } else {
    const std::uint64_t srtt = *st.smoothed_rtt;
    const std::uint64_t diff = srtt > sample ? srtt - sample : sample - srtt;
    st.rtt_var = (3 * st.rtt_var + diff) / 4;
    st.smoothed_rtt = (7 * srtt + sample) / 8;
  }
  st.rto = std::clamp(*st.smoothed_rtt + std::max(4 * st.rtt_var, kMinRtoVarianceTerm), kMinRto, kMaxRto);
}

std::uint64_t estimate_bdp(const TableState& st) {
  if (st.rate_samples.empty() || !st.min_rtt) return 0;
  const std::uint64_t min_rtt = st.min_rtt->value;
  // The round trip the window must cover: the smoothed one, up to where a
  // queue would show (see queue_building). On a short path the least
  // sample is a few tens of microseconds while the acks of a busy receiver
  // come a millisecond or two apart without any queue; a window of the
  // rate times the least would starve the path.
  const std::uint64_t most = min_rtt + std::max(min_rtt, kMinQueueDelaySignal);
  const std::uint64_t rtt = std::clamp(st.smoothed_rtt.value_or(min_rtt), min_rtt, most);
  const double bytes = st.max_rate * (static_cast<double>(rtt) / kSec) * kBdpHeadroom;
  const double cap = static_cast<double>(std::min(st.config.max_window, kMaxBdpEstimate));
  return static_cast<std::uint64_t>(std::min(bytes, cap));
}

void recompute_send_window(TableState& st, bool loss, std::uint64_t now) {
  const std::uint64_t gate = st.smoothed_rtt.value_or(st.rto);
  if (st.last_window_recompute && saturating_sub(now, *st.last_window_recompute) < gate) return;
  st.last_window_recompute = now;
  count(st.window_cuts);
  const std::uint64_t mp = st.config.max_payload;
  const std::uint64_t target = std::max({estimate_bdp(st), st.total_in_flight / 2, 4 * mp});
  st.congestion_window = loss ? std::max(target / 2, 8 * mp) : target;
  st.ssthresh = target;
}

void handle_ack(StreamTable& t, const StreamHeader& h, StreamEntry& s, tr::base::ByteView d, std::uint64_t now,
                Batch& out) {
  auto ack = parse_ack(d);
  if (!ack) return;
  TableState& st = t.st;
  const std::uint64_t c = ack->cumulative;
  if (c > s.next_send_offset) return;

  s.peer_window_limit = std::max(s.peer_window_limit, ack->window_limit);

  std::uint64_t acked = 0;
  std::uint64_t segments_done = 0;
  bool progress = false;
  std::optional<std::uint64_t> rtt_sample;
  std::optional<std::uint64_t> newest_sent;
  // A resent segment acknowledged sooner than the path's least round trip
  // after its resending was acknowledged for its first copy: its send
  // instant says nothing about when the resend arrived, and taken as the
  // newest it would make everything sent before it look overdue.
  const std::uint64_t least_rtt = st.min_rtt_hint.load(std::memory_order_relaxed);
  auto note_sent = [&newest_sent, least_rtt, now](const SentSegment& seg) {
    if (seg.retransmits > 0 && saturating_sub(now, seg.sent_at) < least_rtt) return;
    newest_sent = std::max(newest_sent.value_or(seg.sent_at), seg.sent_at);
  };

  if (c > s.send_base) {
    bool clean = true;
    std::optional<std::uint64_t> highest_sent_at;
    while (!s.in_flight.empty() && s.in_flight.begin()->first < c) {
      const SentSegment seg = s.in_flight.begin()->second;
      if (!seg.sacked) {
        acked += seg.len;
        s.bytes_in_flight -= seg.len;
        note_sent(seg);
      }
      if (seg.fin) s.fin_acked = true;
      if (seg.retransmits > 0 || seg.probed || seg.sacked) clean = false;
      highest_sent_at = seg.sent_at;
      s.in_flight.pop_front();
      segments_done += 1;
    }
    if (highest_sent_at && clean) rtt_sample = saturating_sub(now, *highest_sent_at);
    s.send_buffer.drop_front(std::min<std::uint64_t>(s.send_buffer.size(), c - s.send_base));
    note_sending(st, s);
    // Grown while the stream had a larger share of the send buffer.
    s.send_buffer.shrink_to(send_share(st, s));
    s.send_base = c;
    s.duplicate_acks = 0;
    progress = true;
  } else if (c == s.send_base && !s.in_flight.empty() && ack->range_count > 0) {
    s.duplicate_acks += 1;
  }

  for (std::size_t i = 0; i < ack->range_count; ++i) {
    const AckRange r = ack->ranges[i];
    if (r.start >= r.end) continue;  // malformed: carries nothing
    // The receiver repeats its lowest ranges in every ack while a gap stays
    // open: the run already sacked from the range's first segment is jumped
    // over, so an ack costs what it brings that is new.
    const SegmentIter first = s.in_flight.lower_bound(r.start);
    std::uint64_t run_end = 0;  // the place just past the sacked run from `first`
    bool run_open = true;
    for (auto seg_it = first; seg_it != s.in_flight.end() && seg_it->first < r.end;) {
      SentSegment& seg = seg_it->second;
      if (seg.sacked) {
        seg_it = past_sacked_run(s, seg_it);
        if (run_open) run_end = s.in_flight.seq(seg_it);
        continue;
      }
      const bool inside = seg_it->first + seg.len <= r.end;
      ++seg_it;
      if (!inside) {
        run_open = false;
        continue;
      }
      seg.sacked = true;
      if (run_open) run_end = s.in_flight.seq(seg_it);
      acked += seg.len;
      s.bytes_in_flight -= seg.len;
      note_sent(seg);
      if (seg.retransmits == 0 && !seg.probed) {
        const std::uint64_t candidate = saturating_sub(now, seg.sent_at);
        rtt_sample = std::min(rtt_sample.value_or(candidate), candidate);
      }
    }
    if (first != s.in_flight.end() && first->second.sacked)
      first->second.sacked_run_end = std::max(first->second.sacked_run_end, run_end);
  }

  if (acked > 0 || progress) s.tail_probed = false;

  // Kept across acks: later duplicates that acknowledge nothing new still
  // carry the evidence of the earlier ranges.
  if (newest_sent && *newest_sent >= s.newest_acked_send_time.value_or(0)) {
    s.newest_acked_send_time = *newest_sent;
    s.newest_acked_rtt = saturating_sub(now, *newest_sent);
  }
  for (std::size_t i = 0; i < ack->range_count; ++i) {
    if (ack->ranges[i].start < ack->ranges[i].end)
      s.highest_sacked_end = std::max(s.highest_sacked_end, std::min(ack->ranges[i].end, s.next_send_offset));
  }

  std::vector<std::uint64_t> lost;
  int copies = 1;
  {
    std::lock_guard cc(t.cc_mu);
    st.total_in_flight -= acked;
    st.segments_in_flight -= segments_done;
    if (progress || acked > 0) st.last_progress = now;

    if (s.duplicate_acks >= kLossAckThreshold && st.config.loss_recovery) lost = detect_losses(st, s, now);
    if (!lost.empty()) copies = resend_copies(st, s);

    if (rtt_sample) update_rtt(st, *rtt_sample, now);

    if (acked > 0) {
      const std::uint64_t cwnd = st.congestion_window;
      const bool queue = queue_building(st);
      // A queue shows once the window outgrows the path: the growth from
      // the start ends there, not only at a loss, which a deep buffer may
      // not bring for a long while.
      if (queue && cwnd < st.ssthresh && st.max_rate > 0) st.ssthresh = cwnd;
      // Below the threshold, and while the round trip shows no queue (so a
      // cut for loss was not for want of room), the window grows by what
      // was acknowledged; once a queue builds, by a datagram a round trip.
      if (cwnd < st.ssthresh || !queue) {
        st.congestion_window = cwnd + acked;
      } else {
        st.congestion_window = cwnd + std::max<std::uint64_t>(cwnd ? acked * st.config.max_payload / cwnd : acked, 1);
      }
      st.delivered += acked;
      note_round(st, acked, 0, now);
      take_rate_sample(st, now);
      st.congestion_window = std::min(std::max(st.congestion_window, estimate_bdp(st)), st.config.max_window);
      // While a queue stands, the window keeps to what the path delivers
      // over about two round trips: more only lengthens the queue, and with
      // it every time-out and repair, without moving a byte more.
      if (queue && st.max_rate > 0 && st.min_rtt) st.congestion_window = std::min(st.congestion_window, queue_cap(st));
      st.peak_congestion_window = std::max(st.peak_congestion_window, st.congestion_window);
      st.bdp_hint.store(estimate_bdp(st), std::memory_order_relaxed);
    }
  }

  count(st.sack_resends, lost.size() * static_cast<std::size_t>(copies));
  for (std::uint64_t offset : lost) retransmit(st, h.stream_id, s, offset, now, out, copies);
}

void recover_on_tick(StreamTable& t, std::uint32_t id, StreamEntry& s, std::uint64_t now, Batch& out) {
  TableState& st = t.st;
  if (!st.config.loss_recovery || s.in_flight.empty()) return;
  std::vector<std::uint64_t> lost;
  int copies = 1;
  std::uint64_t probe_after = 0;
  {
    std::lock_guard cc(t.cc_mu);
    // With everything written already sent, no later data will bring the
    // duplicate acks: at the end of a transfer a hole below acknowledged
    // bytes would wait for the time-out. The time rule alone judges it.
    const bool tail_evidence = unsent_bytes(s) == 0 && s.highest_sacked_end > s.send_base;
    if (s.duplicate_acks >= kLossAckThreshold || tail_evidence) lost = detect_losses(st, s, now);
    if (!lost.empty()) copies = resend_copies(st, s);
    if (st.smoothed_rtt) probe_after = std::max(2 * *st.smoothed_rtt, kMinTailProbeWait);
    // Not worth it where the time-out comes about as soon.
    if (probe_after >= st.rto) probe_after = 0;
  }
  if (!lost.empty()) {
    count(st.sack_resends, lost.size() * static_cast<std::size_t>(copies));
    for (std::uint64_t offset : lost) retransmit(st, id, s, offset, now, out, copies);
    return;
  }
  if (probe_after == 0 || s.tail_probed || saturating_sub(now, s.last_data_sent_at) < probe_after) return;
  std::optional<std::uint64_t> highest_unacked;
  for (auto it = s.in_flight.begin(); it != s.in_flight.end();) {
    if (it->second.sacked) {
      it = past_sacked_run(s, it);
      continue;
    }
    highest_unacked = it->first;
    ++it;
  }
  if (!highest_unacked) return;
  s.tail_probed = true;
  count(st.tail_probes);
  SentSegment& seg = s.in_flight.at(*highest_unacked);
  seg.probed = true;
  write_data(st, id, s, *highest_unacked, seg.len, seg.fin, out);
}

void retransmit_timed_out(StreamTable& t, std::uint32_t id, StreamEntry& s, std::uint64_t now, bool& recomputed,
                          Batch& out) {
  TableState& st = t.st;
  if (!st.config.loss_recovery) return;
  std::uint64_t rto = 0;
  {
    std::lock_guard cc(t.cc_mu);
    rto = st.rto;
  }
  std::array<std::uint64_t, kMaxTimedOutPerStream> timed_out{};
  std::size_t taken = 0;
  for (const auto& [offset, seg] : s.in_flight) {
    if (seg.sacked) continue;
    const std::uint64_t backoff = rto << std::min(seg.retransmits, kMaxBackoffShift);
    if (saturating_sub(now, seg.sent_at) < std::min(backoff, kMaxRto)) continue;
    timed_out[taken] = offset;
    if (++taken == kMaxTimedOutPerStream) break;
  }
  if (taken == 0) return;
  if (!recomputed) {
    std::lock_guard cc(t.cc_mu);
    recompute_send_window(st, true, now);
    recomputed = true;
  }
  count(st.timeout_resends, taken);
  for (std::size_t i = 0; i < taken; ++i) retransmit(st, id, s, timed_out[i], now, out);
}

}  // namespace tr::stream
