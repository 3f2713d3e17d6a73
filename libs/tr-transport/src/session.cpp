/*
 * Reassembles video frames from fragments and parity packets and tracks which sequence numbers are
 * still missing. rx_push does the sequence bookkeeping, files the packet under its frame and calls
 * rx_try_complete, which joins the fragments once they are present or recoverable. The caller then
 * removes a finished frame with rx_take, or gives up on earlier ones with rx_skip_to. Both move
 * last_delivered, and rx_push ignores packets for frames at or below it. All state lives in the
 * ReceiveSession passed to each function.
 */
#include "tr/transport/session.hpp"

#include <algorithm>
#include <cstdlib>

#include "tr/base/clock.hpp"
#include "tr/fec/fec.hpp"
#include "tr/transport/replay_window.hpp"

namespace tr::transport {
namespace {

using tr::proto::FecParity;
using tr::proto::LtrAck;
using tr::proto::Packet;
using tr::proto::VideoFragment;

constexpr std::uint64_t kRepairDelaySmoothing = 8;

// What the two media kinds share, for creating a frame entry from either.
struct MediaFields {
  std::uint32_t sequence;
  std::uint32_t frame_id;
  std::uint64_t capture_us;
  std::uint64_t encode_done_us;
  std::uint16_t data_count;
  std::uint16_t parity_count;
  std::uint16_t index;  // fragment index or parity index
  std::uint8_t flags;
  std::uint8_t codec;
  std::uint32_t frame_len;
  bool well_formed;  // what the packet decoder would have accepted
};

MediaFields fields_of(std::uint32_t sequence, const VideoFragment& v) {
  return {sequence, v.frame_id, v.capture_us, v.encode_done_us, v.count,          v.parity_count,
          v.index,  v.flags,    v.codec,      v.frame_len,      v.index < v.count};
}

MediaFields fields_of(std::uint32_t sequence, const FecParity& p) {
  return {sequence,
          p.frame_id,
          p.capture_us,
          p.encode_done_us,
          p.data_count,
          p.parity_count,
          p.parity_index,
          p.flags,
          p.codec,
          p.frame_len,
          p.data_count != 0 && p.parity_index < p.parity_count};
}

// Marks [from, to) missing; `replace` resets entries already there.
void mark_missing(ReceiveSession& s, std::uint64_t from, std::uint64_t to, std::optional<std::uint64_t> except,
                  bool replace) {
  for (std::uint64_t seq = from; seq < to; ++seq) {
    if (seq == except) continue;
    if (replace) {
      s.missing[seq] = MissingEntry{};
    } else {
      // Keeps an existing entry, and with it the record of earlier requests.
      s.missing.try_emplace(seq);
    }
  }
}

// Builds the entry from whichever packet of the frame arrives first; later packets must agree with
// the counts stored here.
FrameEntry new_entry(const MediaFields& m, std::uint64_t start, std::uint64_t arrival_us) {
  FrameEntry e;
  e.first_sequence = start;
  e.data_count = m.data_count;
  e.parity_count = m.parity_count;
  e.frame_id = m.frame_id;
  e.capture_us = m.capture_us;
  e.encode_done_us = m.encode_done_us;
  e.flags = m.flags;
  e.codec = m.codec;
  e.frame_len = m.frame_len;
  e.arrival_us = arrival_us;
  e.slots.resize(m.data_count);
  return e;
}

}  // namespace

ReceiveSettings receive_settings(std::uint64_t base_delay_us, bool ltr_ack) {
  ReceiveSettings s;
  s.base_delay_us = std::max(base_delay_us, kMinBaseDelayUs);
  // Only the variable's presence matters: an empty value or "0" turns this on too.
  s.early_keyframe_requests = std::getenv("TR_EARLY_KFR") != nullptr;
  s.ltr_ack = ltr_ack;
  return s;
}

void ReceiveSession::queue_control(tr::proto::PacketBody body) {
  outgoing.push_back(Packet{control_sequence++, std::move(body)});
}

// Order matters here: sequence tracking and delay measurement come first, so even a packet whose
// frame is then ignored is reported in the feedback and stops being listed as missing.
void rx_push(ReceiveSession& s, const Packet& packet, std::uint64_t arrival_us) {
  const auto* fragment = packet.get<VideoFragment>();
  const auto* parity = packet.get<FecParity>();
  if (fragment == nullptr && parity == nullptr) return;
  const MediaFields m = fragment ? fields_of(packet.sequence, *fragment) : fields_of(packet.sequence, *parity);

  const std::uint64_t e = extend_sequence(s.highest_sequence, m.sequence);
  s.counters.pkts += 1;
  s.feedback.push_back({m.sequence, static_cast<std::uint32_t>(arrival_us)});
  s.last_arrival_us = arrival_us;

  if (s.highest_sequence) {
    const std::uint64_t h = *s.highest_sequence;
    if (e > h) {
      // Marks the numbers jumped over: h = 100 and e = 104 mark 101 to 103. After a large jump
      // only the last kMaxMissingGap numbers are marked, which bounds the work and the map.
      const std::uint64_t from = std::max(h + 1, tr::base::saturating_sub(e, kMaxMissingGap));
      mark_missing(s, from, e, std::nullopt, /*replace=*/true);
      s.highest_sequence = e;
    }
  } else {
    s.highest_sequence = e;
    s.low_water = e;
  }

  // A frame's data fragments are numbered first and its parity follows, so the packet's position
  // gives the frame's first number. With 10 data fragments, parity index 2 at e = 512 has position
  // 12 and start 500.
  const std::uint64_t before_start = fragment ? m.index : std::uint64_t{m.data_count} + m.index;
  const std::uint64_t start = tr::base::saturating_sub(e, before_start);
  // The frame began before the lowest number tracked so far, so its earlier packets are missing
  // too. If the first packet ever is index 3 at 203, then 200 to 202 are marked. The current
  // packet is excepted because a reordered one can itself lie below low_water.
  if (s.low_water && start < *s.low_water) {
    const std::uint64_t from = std::max(start, tr::base::saturating_sub(*s.low_water, kMaxMissingGap));
    mark_missing(s, from, *s.low_water, e, /*replace=*/false);
    s.low_water = start;
  }

  bool was_asked_for = false;
  if (auto it = s.missing.find(e); it != s.missing.end()) {
    // Read before the entry is erased; it decides below whether the fragment counts as a
    // retransmission repair.
    was_asked_for = it->second.asks > 0 || it->second.asked_us.has_value();
    s.missing.erase(it);
  }
  if (auto it = s.nack_times.find(e); it != s.nack_times.end()) {
    const std::uint64_t sample = std::max<std::uint64_t>(tr::base::saturating_sub(arrival_us, it->second), 1);
    // Moving average in which a new sample weighs one eighth: a delay of 8000 and a sample of
    // 16000 give (16000 + 7 * 8000) / 8 = 9000.
    s.repair_delay_us = (sample + (kRepairDelaySmoothing - 1) * s.repair_delay_us) / kRepairDelaySmoothing;
    s.nack_times.erase(it);
  }

  const std::optional<std::uint64_t> frame_reference = s.highest_frame ? s.highest_frame : s.last_delivered;
  const std::uint64_t f = extend_sequence(frame_reference, m.frame_id);
  // The frame was already delivered or skipped; a new entry for it could never be of use.
  if (s.last_delivered && f <= *s.last_delivered) {
    s.counters.ignored += 1;
    return;
  }
  // A packet the decoder would refuse (no fragments, index beyond its count)
  // must not open an entry: k = 0 would "assemble" an empty frame.
  if (!m.well_formed) {
    s.counters.ignored += 1;
    return;
  }
  s.highest_frame = std::max(s.highest_frame.value_or(f), f);

  auto [it, created] = s.frames.try_emplace(f);
  FrameEntry& entry = it->second;
  if (created) entry = new_entry(m, start, arrival_us);

  if (fragment) {
    // complete() has to be tested before the slot is read, because completion empties slots. The
    // filled-slot test keeps a duplicate from raising filled twice.
    if (entry.complete() || entry.data_count != fragment->count || fragment->index >= entry.data_count ||
        entry.slots[fragment->index].has_value()) {
      s.counters.ignored += 1;
      return;
    }
    entry.slots[fragment->index] = fragment->payload;
    entry.filled += 1;
    if (was_asked_for) s.counters.rtx_repairs += 1;
    rx_try_complete(s, f);
    return;
  }

  if (entry.complete() || entry.data_count != parity->data_count || entry.parity_count != parity->parity_count) {
    return;
  }
  entry.shards[parity->parity_index] = parity->shard;
  rx_try_complete(s, f);
}

void rx_try_complete(ReceiveSession& s, std::uint64_t f) {
  auto it = s.frames.find(f);
  if (it == s.frames.end() || it->second.complete()) return;
  FrameEntry& entry = it->second;

  if (entry.filled < entry.data_count) {
    // Any data_count pieces will do for an attempt: with 10 data fragments, 8 filled slots and 2
    // shards go ahead, while 8 and 1 wait for more.
    if (entry.filled + entry.shards.size() < entry.data_count) return;
    auto recovered = tr::fec::fec_recover(entry.slots, entry.shards, entry.parity_count, entry.frame_len);
    if (!recovered) {
      // Slots and shards stay in place, so the next accepted packet of this frame tries again.
      entry.recovery_failed = true;
      return;
    }
    for (auto& r : *recovered) entry.slots[r.index] = std::move(r.payload);
    entry.filled = entry.data_count;
    s.counters.fec_rec += 1;
  }

  std::size_t total = 0;
  // Every slot must hold a value from here on, either received or put there by recovery, since
  // each is dereferenced.
  for (const auto& slot : entry.slots) total += slot->size();
  Bytes joined;
  joined.reserve(std::min<std::size_t>(total, entry.frame_len));
  for (const auto& slot : entry.slots) joined.insert(joined.end(), slot->begin(), slot->end());
  // Cuts bytes beyond the stated frame length: three 1200-byte fragments with frame_len 3500 lose
  // the last 100.
  if (joined.size() > entry.frame_len) joined.resize(entry.frame_len);
  entry.assembled = std::move(joined);
  entry.recovery_failed = false;
  entry.slots = {};
  entry.shards.clear();

  // One past the frame's last parity packet. With first_sequence 500, 10 data and 2 parity
  // packets, end is 512, and 500 to 511 are no longer missing even if some never came.
  const std::uint64_t end = entry.first_sequence + entry.data_count + entry.parity_count;
  s.missing.erase(s.missing.lower_bound(entry.first_sequence), s.missing.lower_bound(end));
  for (std::uint64_t seq = entry.first_sequence; seq < end; ++seq) s.nack_times.erase(seq);
}

// Returns false and changes nothing unless the frame is complete. last_delivered is set to f
// outright, so frames need to be taken in ascending order.
bool rx_take(ReceiveSession& s, std::uint64_t f, std::vector<DeliveredFrame>& out) {
  auto it = s.frames.find(f);
  if (it == s.frames.end() || !it->second.complete()) return false;
  FrameEntry entry = std::move(it->second);
  s.frames.erase(it);

  s.last_delivered = f;
  const std::uint64_t end = entry.first_sequence + entry.data_count + entry.parity_count;
  // Moves only forward, to one past the last packet of the furthest frame delivered.
  s.horizon = std::max(s.horizon.value_or(end), end);
  s.counters.delivered += 1;

  if (s.settings.ltr_ack && (entry.flags & tr::proto::kFrameFlagLtr) != 0) {
    s.queue_control(LtrAck{entry.frame_id});
    // Repeat the previous acknowledgement in case it was lost, so the host
    // keeps two references it may predict from.
    if (s.last_ltr_acked) s.queue_control(LtrAck{static_cast<std::uint32_t>(*s.last_ltr_acked)});
    // Updated after the repeat above, which needs the previous value.
    s.last_ltr_acked = f;
    s.counters.ltr_acks += 1;
  }

  out.push_back(DeliveredFrame{f, entry.frame_id, entry.capture_us, entry.encode_done_us, entry.flags, entry.codec,
                               entry.frame_len, std::move(*entry.assembled)});
  return true;
}

// Drops the entries below f, complete ones included, and makes f the next frame expected.
void rx_skip_to(ReceiveSession& s, std::uint64_t f) {
  // Counts the frames passed over: last_delivered 10 and f = 14 add 3, for 11 to 13. Before any
  // delivery or skip there is no starting point, so nothing is counted.
  if (s.last_delivered && f > *s.last_delivered + 1) s.counters.skipped += f - *s.last_delivered - 1;
  s.frames.erase(s.frames.begin(), s.frames.lower_bound(f));
  if (auto it = s.frames.find(f); it != s.frames.end()) {
    s.horizon = std::max(s.horizon.value_or(it->second.first_sequence), it->second.first_sequence);
  }
  // Never move backwards: frames already handed out must stay late.
  const std::uint64_t before = tr::base::saturating_sub(f, 1);
  s.last_delivered = std::max(s.last_delivered.value_or(before), before);
}

}  // namespace tr::transport
