// What an acknowledgement does: round-trip estimates, loss detection on
// selective-ack evidence and on time-out, and the congestion window.

#include <algorithm>
#include <array>
#include <cmath>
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
constexpr std::size_t kMaxLostPerAck = 64;
constexpr std::size_t kMaxTimedOutPerStream = 8;
constexpr std::uint32_t kMaxBackoffShift = 5;
constexpr std::uint64_t kMinRateInterval = 300 * kMs;
constexpr std::uint64_t kDefaultRateInterval = 400 * kMs;
constexpr std::uint64_t kRateSampleLifetime = 3 * kSec;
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
// Datagrams' worth of bytes a round needs before its loss share counts.
constexpr std::uint64_t kLossShareSample = 32;

void retransmit(const TableState& st, std::uint32_t id, StreamEntry& s, std::uint64_t offset, std::uint64_t now,
                Batch& out) {
  SentSegment& seg = s.in_flight.at(offset);
  seg.retransmits += 1;
  seg.sent_at = now;
  write_data(st, id, s, offset, seg.len, seg.fin, out);
}

void take_rate_sample(TableState& st, std::uint64_t now) {
  const std::uint64_t interval =
      st.min_rtt ? std::max(4 * st.min_rtt->value, kMinRateInterval) : kDefaultRateInterval;
  const std::uint64_t elapsed = saturating_sub(now, st.last_rate_sample);
  if (elapsed >= interval && elapsed > 0) {
    double rate = static_cast<double>(st.delivered) / (static_cast<double>(elapsed) / kSec);
    if (!st.rate_samples.empty()) rate = std::min(rate, kRateGrowthCap * st.rate_samples.back().rate);
    st.rate_samples.push_back(RateSample{now, rate});
    st.last_rate_sample = now;
    st.delivered = 0;
  }
  while (!st.rate_samples.empty() && saturating_sub(now, st.rate_samples.front().at) > kRateSampleLifetime) {
    st.rate_samples.pop_front();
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

// Whether the round trip has grown above the path's least: a queue is
// building somewhere on the way. Judged by the least sample of the recent
// rounds, not the smoothed round trip, which acks held back by the receiver
// (for the tick, or behind a gap) raise without any queue.
bool queue_building(const TableState& st) {
  if (!st.min_rtt || !st.smoothed_rtt) return true;
  const std::uint64_t min_rtt = st.min_rtt->value;
  std::uint64_t recent = *st.smoothed_rtt;
  if (st.last_round_min_rtt || st.round_min_rtt)
    recent = std::min(st.last_round_min_rtt.value_or(UINT64_MAX), st.round_min_rtt.value_or(UINT64_MAX));
  const std::uint64_t queue_delay = saturating_sub(recent, min_rtt);
  return queue_delay > std::max(min_rtt / 2, kMinQueueDelaySignal);
}

// Whether a loss now looks like a full queue rather than random loss: a
// queue is building, or much of the last (or the current) round was lost.
bool congestion_signal(const TableState& st) {
  if (queue_building(st)) return true;
  const std::uint64_t total = st.round_acked + st.round_lost;
  const double current = total >= kLossShareSample * st.config.max_payload
                             ? static_cast<double>(st.round_lost) / static_cast<double>(total)
                             : 0;
  return std::max(st.last_round_loss, current) > kCongestionLossShare;
}

std::vector<std::uint64_t> detect_losses(TableState& st, StreamEntry& s, const AckFrame& ack, std::uint64_t now) {
  std::vector<std::uint64_t> lost;
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < ack.range_count; ++i) highest = std::max(highest, ack.ranges[i].end);
  if (highest == 0 || !s.newest_acked_send_time) return lost;

  const std::uint64_t allowance =
      st.min_rtt ? std::clamp(st.min_rtt->value / 8, kMinReorderAllowance, kMaxReorderAllowance)
                 : kDefaultReorderAllowance;
  const std::uint64_t newest = *s.newest_acked_send_time;
  for (auto it = s.in_flight.begin(); it != s.in_flight.end() && it->first < highest; ++it) {
    const SentSegment& seg = it->second;
    if (seg.sacked || add_sat(seg.sent_at, allowance) > newest) continue;
    lost.push_back(it->first);
    if (lost.size() == kMaxLostPerAck) break;
  }
  if (lost.empty()) return lost;
  std::uint64_t lost_bytes = 0;
  for (std::uint64_t offset : lost) lost_bytes += s.in_flight.at(offset).len;
  note_round(st, 0, lost_bytes, now);
  if (s.send_base >= s.recovery_point) {
    s.recovery_point = s.next_send_offset;
    // Random loss is resent without slowing down: the window cut is kept
    // for a path that shows a queue or loses much.
    if (congestion_signal(st)) recompute_send_window(st, false, now);
    else count(st.random_losses);
  }
  return lost;
}

}  // namespace

void update_rtt(TableState& st, std::uint64_t sample, std::uint64_t now) {
  st.round_min_rtt = std::min(st.round_min_rtt.value_or(sample), sample);
  if (!st.min_rtt || sample <= st.min_rtt->value || saturating_sub(now, st.min_rtt->at) > kMinRttLifetime) {
    st.min_rtt = MinRtt{sample, now};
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
  double rate = 0;
  for (const RateSample& r : st.rate_samples) rate = std::max(rate, r.rate);
  const std::uint64_t min_rtt = st.min_rtt->value;
  const std::uint64_t rtt = std::clamp(st.smoothed_rtt.value_or(min_rtt), min_rtt, 2 * min_rtt);
  const double bytes = rate * (static_cast<double>(rtt) / kSec) * kBdpHeadroom;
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
  auto note_sent = [&newest_sent](std::uint64_t t) { newest_sent = std::max(newest_sent.value_or(t), t); };

  if (c > s.send_base) {
    bool clean = true;
    std::optional<std::uint64_t> highest_sent_at;
    while (!s.in_flight.empty() && s.in_flight.begin()->first < c) {
      const SentSegment seg = s.in_flight.begin()->second;
      if (!seg.sacked) {
        acked += seg.len;
        s.bytes_in_flight -= seg.len;
        note_sent(seg.sent_at);
      }
      if (seg.fin) s.fin_acked = true;
      if (seg.retransmits > 0 || seg.sacked) clean = false;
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
    for (auto seg_it = s.in_flight.lower_bound(r.start); seg_it != s.in_flight.end() && seg_it->first < r.end;
         ++seg_it) {
      SentSegment& seg = seg_it->second;
      if (seg.sacked || seg_it->first + seg.len > r.end) continue;
      seg.sacked = true;
      acked += seg.len;
      s.bytes_in_flight -= seg.len;
      note_sent(seg.sent_at);
      if (seg.retransmits == 0) {
        const std::uint64_t candidate = saturating_sub(now, seg.sent_at);
        rtt_sample = std::min(rtt_sample.value_or(candidate), candidate);
      }
    }
  }

  // Kept across acks: later duplicates that acknowledge nothing new still
  // carry the evidence of the earlier ranges.
  if (newest_sent) s.newest_acked_send_time = std::max(s.newest_acked_send_time.value_or(0), *newest_sent);

  std::vector<std::uint64_t> lost;
  {
    std::lock_guard cc(t.cc_mu);
    st.total_in_flight -= acked;
    st.segments_in_flight -= segments_done;
    if (progress || acked > 0) st.last_progress = now;

    if (s.duplicate_acks >= kLossAckThreshold && st.config.loss_recovery) lost = detect_losses(st, s, *ack, now);

    if (rtt_sample) update_rtt(st, *rtt_sample, now);

    if (acked > 0) {
      const std::uint64_t cwnd = st.congestion_window;
      // Below the threshold, and while the round trip shows no queue (so a
      // cut for loss was not for want of room), the window grows by what
      // was acknowledged; once a queue builds, by a datagram a round trip.
      if (cwnd < st.ssthresh || !queue_building(st)) {
        st.congestion_window = cwnd + acked;
      } else {
        st.congestion_window =
            cwnd + std::max<std::uint64_t>(cwnd ? acked * st.config.max_payload / cwnd : acked, 1);
      }
      st.delivered += acked;
      note_round(st, acked, 0, now);
      take_rate_sample(st, now);
      st.congestion_window = std::min(std::max(st.congestion_window, estimate_bdp(st)), st.config.max_window);
      st.peak_congestion_window = std::max(st.peak_congestion_window, st.congestion_window);
      st.bdp_hint.store(estimate_bdp(st), std::memory_order_relaxed);
    }
  }

  count(st.sack_resends, lost.size());
  for (std::uint64_t offset : lost) retransmit(st, h.stream_id, s, offset, now, out);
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
