/*
 * Works out what the viewer sends back to the host. For a FrameReceiver it queues NACKs, keyframe
 * requests and arrival reports as control packets; select_frames reaches the two keyframe
 * functions, and the receive loop queues NACKs and reports after it. The caller passes in the
 * time, so one pass can work with one clock value. The second half keeps input events until the
 * host acknowledges them and ties frame numbers to the input applied before their capture.
 */
#include "tr/media/viewer_feedback.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/base/serial.hpp"

namespace tr::media {
namespace {

using transport::FrameEntry;

// One past the frame's last sequence: first 100 with 10 data and 2 parity gives 112.
std::uint64_t frame_end(const FrameEntry& f) { return f.first_sequence + f.data_count + f.parity_count; }

// A rebuild needs as many fragments as the frame has data: of 10, 7 filled and 2 shards make 9,
// one short. A failed recovery counts as hopeless whatever the sum.
bool fec_cannot_rebuild(const FrameEntry& f) { return f.filled + f.shards.size() < f.data_count || f.recovery_failed; }

// Every sequence of the frame has been passed, nothing of it will come
// unasked, and its parity cannot make up for what is missing.
bool needs_retransmission(const FrameReceiver& r, const FrameEntry& f) {
  return r.rx.highest_sequence && *r.rx.highest_sequence + 1 >= frame_end(f) && !f.complete() && fec_cannot_rebuild(f);
}

// Both keyframe paths end here, so the time stamped below spaces timed and early requests against
// each other.
void send_keyframe_request(FrameReceiver& r, std::uint64_t now_us) {
  r.last_keyframe_request = now_us;
  r.counters.kfr += 1;
  const bool nothing_shown_yet = r.rx.counters.delivered == 0 && r.counters.unrec == 0;
  proto::KeyframeRequest request;
  request.reason = nothing_shown_yet ? proto::kKeyframeReasonBeforeFirstFrame : proto::kKeyframeReasonLater;
  request.last_frame_id = static_cast<std::uint32_t>(r.rx.last_delivered.value_or(0));
  r.rx.queue_control(request);
}

// The counters read the size first, because the exchange empties the caller's list for queue_nacks
// to go on filling.
void queue_nack_list(FrameReceiver& r, std::vector<std::uint32_t>& list) {
  r.counters.nack_packets += 1;
  r.counters.nack_seqs += list.size();
  r.rx.queue_control(proto::Nack{std::exchange(list, {})});
}

}  // namespace

// At a round trip of 40 ms a sequence is asked for again after 40 + 10 + 5 = 55 ms.
std::uint64_t nack_interval_us(std::uint64_t rtt_us) { return rtt_us + rtt_us / 4 + 5000; }

std::uint64_t keyframe_interval_us(std::uint64_t rtt_us) { return std::max(3 * rtt_us, kMinKeyframeIntervalUs); }

// A round trip of 100 ms gives 120 ms; 5 ms gives 25, raised to 30; 240 ms gives 260, cut to 250.
std::uint64_t input_rto_us(std::uint64_t link_rtt_us) {
  constexpr std::uint64_t kMinRto = 30'000;
  constexpr std::uint64_t kMaxRto = 250'000;
  // Capped before the sum, so a huge round trip cannot wrap to a short timeout.
  return std::min(std::max(std::min(link_rtt_us, kMaxRto) + 20'000, kMinRto), kMaxRto);
}

void queue_nacks(FrameReceiver& r, std::uint64_t now_us) {
  auto& rx = r.rx;
  // Sequences below the floor are forgotten: the horizon has written them off, or they lie further
  // behind the highest one than the window reaches.
  std::uint64_t floor = rx.horizon.value_or(0);
  if (rx.highest_sequence) floor = std::max(floor, base::saturating_sub(*rx.highest_sequence, kNackWindow));
  rx.missing.erase(rx.missing.begin(), rx.missing.lower_bound(floor));
  std::erase_if(rx.nack_times, [&](const auto& entry) { return entry.first < floor; });

  if (!rx.highest_sequence) return;

  // Pending frames by base sequence; ids do not follow bases after a restart.
  std::vector<std::pair<std::uint64_t, const FrameEntry*>> by_base;
  by_base.reserve(rx.frames.size());
  for (const auto& [id, frame] : rx.frames) by_base.emplace_back(frame.first_sequence, &frame);
  std::sort(by_base.begin(), by_base.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const std::uint64_t interval = nack_interval_us(r.rtt_us());
  std::vector<std::uint32_t> list;
  for (auto& [seq, entry] : rx.missing) {
    // The base before the first one above seq is the one candidate owner: with bases 100 and 112,
    // sequence 105 finds 112 and steps back to 100. A sequence outside that frame belongs to no
    // pending frame and skips the checks inside.
    auto after = std::upper_bound(by_base.begin(), by_base.end(), seq,
                                  [](std::uint64_t s, const auto& b) { return s < b.first; });
    if (after != by_base.begin()) {
      const FrameEntry& f = *std::prev(after)->second;
      if (seq < frame_end(f)) {
        // Lost parity is not asked for, and lost data only once the frame is past and cannot be
        // rebuilt.
        const bool data_fragment = seq < f.first_sequence + f.data_count;
        if (!data_fragment || !needs_retransmission(r, f)) continue;
      }
    }
    if (entry.asks >= kMaxNacksPerSeq) continue;
    if (entry.asked_us && base::saturating_sub(now_us, *entry.asked_us) < interval) continue;

    // A retransmission that answers a repeated NACK gives no clean round trip.
    if (entry.asks == 0) {
      rx.nack_times[seq] = now_us;
    } else {
      rx.nack_times.erase(seq);
    }
    entry.asks += 1;
    entry.asked_us = now_us;
    list.push_back(static_cast<std::uint32_t>(seq));
    if (list.size() == proto::kMaxNackEntries) queue_nack_list(r, list);
  }
  if (!list.empty()) queue_nack_list(r, list);
}

// After give_up the deadline is already set and due. Otherwise it is the earliest pending arrival
// plus the frame wait, and with no frame pending nothing is asked.
void maybe_request_keyframe(FrameReceiver& r, std::uint64_t now_us) {
  std::uint64_t deadline = 0;
  if (r.keyframe_deadline) {
    deadline = *r.keyframe_deadline;
  } else {
    if (r.rx.frames.empty()) return;
    std::uint64_t earliest = r.rx.frames.begin()->second.arrival_us;
    for (const auto& [id, frame] : r.rx.frames) earliest = std::min(earliest, frame.arrival_us);
    deadline = earliest + frame_wait_us(r.rtt_us());
  }
  if (now_us < deadline) return;
  // Kept from here on, so that frames trimmed or added later cannot move it; select_frames clears
  // it when a keyframe is taken.
  r.keyframe_deadline = deadline;

  if (r.last_keyframe_request &&
      base::saturating_sub(now_us, *r.last_keyframe_request) < keyframe_interval_us(r.rtt_us()))
    return;
  send_keyframe_request(r, now_us);
}

void maybe_request_early_keyframe(FrameReceiver& r, std::uint64_t now_us, std::uint64_t next,
                                  std::uint64_t first_later) {
  if (!r.early_keyframe_requests) return;
  if (r.early_request_frame == next) return;
  const std::uint64_t rtt = r.rtt_us();
  // Returns while one more NACK round still fits before the wait ends. With a 40 ms round trip the
  // round takes 55 ms and the wait is 4 × 40 + 50 = 210 ms, if its limits allow that, so requests
  // begin after 155 ms.
  if (now_us + nack_interval_us(rtt) <= first_later + frame_wait_us(rtt)) return;
  if (auto it = r.rx.frames.find(next); it != r.rx.frames.end()) {
    if (!needs_retransmission(r, it->second)) return;
  }
  if (r.last_keyframe_request && base::saturating_sub(now_us, *r.last_keyframe_request) < 2 * rtt) return;
  r.counters.early_kfr += 1;
  // give_up compares this with the frame it drops, so that the same loss is not asked for twice in
  // a row.
  r.early_request_frame = next;
  send_keyframe_request(r, now_us);
}

void queue_arrival_reports(FrameReceiver& r, std::uint64_t now_us) {
  auto& arrivals = r.rx.feedback;
  if (arrivals.empty()) return;
  if (arrivals.size() < kNewPairsPerReport && base::saturating_sub(now_us, r.last_report_at) < kReportIntervalUs)
    return;

  const auto delay = static_cast<std::uint32_t>(base::saturating_sub(now_us, r.rx.last_arrival_us));
  std::size_t taken = 0;
  while (taken < arrivals.size()) {
    const std::size_t n = std::min(kNewPairsPerReport, arrivals.size() - taken);
    proto::Feedback report;
    report.build_delay_us = delay;
    report.entries.reserve(n + 1);
    // Neighbouring reports overlap by one entry; the very first has none to repeat.
    if (r.last_report_entry) report.entries.push_back(*r.last_report_entry);
    report.entries.insert(report.entries.end(), arrivals.begin() + static_cast<std::ptrdiff_t>(taken),
                          arrivals.begin() + static_cast<std::ptrdiff_t>(taken + n));
    r.last_report_entry = report.entries.back();
    taken += n;
    r.rx.queue_control(std::move(report));
  }
  arrivals.clear();
  r.last_report_at = now_us;
}

// ---------------------------------------------------------------------------
// The window's frame interval

std::optional<proto::FrameInterval> FrameIntervalAsk::due(std::uint64_t interval_us, std::uint64_t now_us) {
  const auto asked = static_cast<std::uint32_t>(std::min<std::uint64_t>(interval_us, proto::kMostFrameIntervalUs));
  // A changed value goes out at once. An unchanged one waits for the repeat time, and nothing is
  // repeated before a first value was told.
  if (asked != told_us_) {
    told_us_ = asked;
    // This call sends the first copy of a zero, hence the minus one: with 3 copies, 2 repeats
    // remain. Other values repeat without a limit.
    zeros_left_ = asked == 0 ? kFrameIntervalZeroCopies - 1 : 0;
  } else if (!told_at_us_ || base::saturating_sub(now_us, *told_at_us_) < kFrameIntervalRepeatUs) {
    return std::nullopt;
  } else if (asked == 0) {
    if (zeros_left_ == 0) return std::nullopt;
    --zeros_left_;
  }
  told_at_us_ = now_us;
  return proto::FrameInterval{asked};
}

// ---------------------------------------------------------------------------
// Input acknowledgements

proto::Packet queue_input_event(InputRelay& relay, proto::InputAction action, std::uint32_t tag,
                                std::uint64_t send_time_us, std::uint64_t queued_at_us) {
  if (relay.next_input_seq == 0) relay.next_input_seq = 1;
  const std::uint32_t n = relay.next_input_seq;
  relay.next_input_seq = base::next_nonzero_seq(n);
  proto::Packet packet{n, proto::InputEvent{send_time_us, std::move(action)}};
  // The stored packet keeps its number and send time for a resend. Pushing at the back keeps the
  // queue in sequence order, which the release loop in apply_input_acks relies on.
  relay.unacked.push_back(UnackedInput{packet, queued_at_us});
  if (tag != 0) relay.input_tags.emplace_back(n, tag);
  return packet;
}

// Input acknowledgements travel as a Nack whose first entry is the marker; three values follow,
// and further entries are ignored.
std::optional<InputAck> input_ack_of(const proto::Packet& packet) {
  const auto* list = packet.get<proto::Nack>();
  if (list == nullptr || list->sequences.size() < 4 || list->sequences[0] != kInputAckMarker) return std::nullopt;
  return InputAck{list->sequences[1], list->sequences[2], list->sequences[3]};
}

void AppliedInputMap::record(std::uint32_t frame_number, std::uint32_t applied_seq) {
  entries_[frame_number] = applied_seq;
  while (entries_.size() > kMaxAppliedInputEntries) entries_.erase(entries_.begin());
}

// Takes the newest record at or before the frame: with 10 holding 5 and 14 holding 8, frame 12
// gives 5 and frame 9 gives 0.
std::uint32_t AppliedInputMap::applied_for(std::uint32_t frame_number) const {
  auto it = entries_.upper_bound(frame_number);
  if (it == entries_.begin()) return 0;
  return std::prev(it)->second;
}

std::vector<proto::Packet> apply_input_acks(InputRelay& relay, const std::vector<InputAck>& acks,
                                            AppliedInputMap& applied, std::uint64_t now_us, std::uint64_t input_rto) {
  for (const auto& ack : acks) {
    // Serial compares: numbering wraps from 2^32 - 1 to 1. 0 is never a
    // sequence, so an acknowledgement of 0 says nothing was applied yet.
    if (ack.applied_seq != 0 &&
        (relay.acked_input_seq == 0 || base::serial_after(ack.applied_seq, relay.acked_input_seq))) {
      // Acknowledgements are cumulative: 7 releases the waiting events up to 7, and a late 5 after
      // it changes nothing.
      relay.acked_input_seq = ack.applied_seq;
      while (!relay.unacked.empty() &&
             base::serial_at_or_before(relay.unacked.front().packet.sequence, ack.applied_seq))
        relay.unacked.pop_front();
    }
    if (ack.frame_number != kNoAckFrame) applied.record(ack.frame_number, ack.applied_at_capture);
  }

  std::vector<proto::Packet> resend;
  if (!relay.retransmit) return resend;
  for (auto& entry : relay.unacked) {
    // Events past the limit keep their old send time, so they are still due on the next pass.
    if (resend.size() == kMaxInputResendsPerPass) break;
    if (base::saturating_sub(now_us, entry.last_sent_us) < input_rto) continue;
    entry.last_sent_us = now_us;
    resend.push_back(entry.packet);
  }
  relay.retransmitted += resend.size();
  return resend;
}

}  // namespace tr::media
