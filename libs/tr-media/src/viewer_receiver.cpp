/*
 * Decides which received frames go on to the viewer and when to stop waiting for one. Packets
 * enter through fec_receive, and select_frames hands on complete frames in order, jumps to a later
 * complete keyframe, or gives a frame up after a wait derived from the round trip. From then on it
 * waits for a keyframe, which the functions in viewer_feedback request. The horizon records which
 * sequences are written off, so that they are not asked for again.
 */
#include "tr/media/viewer_receiver.hpp"

#include <algorithm>

#include "tr/base/clock.hpp"
#include "tr/media/viewer_feedback.hpp"

namespace tr::media {
namespace {

using transport::FrameEntry;

// The receiver tests bit 0 of the keyframe flags.
constexpr std::uint8_t kKeyframeBit = 0x01;

std::uint64_t frame_end(const FrameEntry& f) { return f.first_sequence + f.data_count + f.parity_count; }

// The horizon can only rise; an unset one takes the new value.
void raise_horizon(transport::ReceiveSession& rx, std::uint64_t to) {
  rx.horizon = std::max(rx.horizon.value_or(to), to);
}

bool is_complete_keyframe(const FrameEntry& f) { return f.complete() && (f.flags & kKeyframeBit) != 0; }

// The first complete keyframe with an id of at least `from`.
std::optional<std::uint64_t> first_complete_keyframe(const FrameReceiver& r, std::uint64_t from) {
  for (const auto& [id, frame] : transport::rx_frames_from(r.rx, from))
    if (is_complete_keyframe(frame)) return id;
  return std::nullopt;
}

// Closes the freeze that give_up opened, and does nothing when there is none, as with the first
// keyframe of a session.
void end_freeze(FrameReceiver& r, std::uint64_t now_us) {
  if (!r.freeze_started) return;
  const std::uint64_t freeze = base::saturating_sub(now_us, *r.freeze_started);
  r.counters.freeze_total_us += freeze;
  r.counters.freeze_max_us = std::max(r.counters.freeze_max_us, freeze);
  r.freeze_started.reset();
}

void give_up(FrameReceiver& r, std::uint64_t now_us, std::uint64_t next, std::uint64_t first_later) {
  r.counters.unrec += 1;
  r.counters.timed_out += 1;
  // The freeze is counted from the moment a later frame showed the gap, not from the end of the
  // wait.
  r.freeze_started = first_later;
  if (auto it = r.rx.frames.find(next); it != r.rx.frames.end()) {
    raise_horizon(r.rx, frame_end(it->second));
    r.counters.given_up_wait_us += base::saturating_sub(now_us, it->second.arrival_us);
    r.rx.frames.erase(it);
  }
  // The lost frame counts as passed although it was not shown: after giving up 17, the search for
  // a keyframe starts at 18.
  r.rx.last_delivered = next;
  r.awaiting_keyframe = true;
  // Due at once, so the next turn of select_frames reaches maybe_request_keyframe without another
  // wait.
  r.keyframe_deadline = now_us;
  // Ask at once, unless an early request was just made for this very frame.
  if (r.early_request_frame != next) r.last_keyframe_request.reset();
}

}  // namespace

FrameReceiver::FrameReceiver(std::uint64_t initial_rtt, bool early_requests)
    : initial_rtt_us(initial_rtt == 0 ? kUnmeasuredViewerRttUs : std::max(initial_rtt, kMinViewerRttUs)),
      early_keyframe_requests(early_requests),
      link_rtt_known(initial_rtt != 0) {
  rx.settings.base_delay_us = initial_rtt_us;
  rx.settings.early_keyframe_requests = early_requests;
  rx.repair_delay_us = initial_rtt_us;
}

// The first measurement replaces the starting guess, even downwards; later ones can only raise the
// delay. Above the minimum, 30, 20 and 45 ms in turn give 30, 30 and 45.
void follow_link_rtt(FrameReceiver& r, std::uint64_t link_rtt_us) {
  if (link_rtt_us == 0) return;
  if (!r.link_rtt_known) {
    r.link_rtt_known = true;
    r.rx.repair_delay_us = std::max(link_rtt_us, kMinViewerRttUs);
    return;
  }
  r.rx.repair_delay_us = std::max(r.rx.repair_delay_us, link_rtt_us);
}

void fec_receive(FrameReceiver& r, const proto::Packet& packet, std::uint64_t now_us) {
  transport::rx_push(r.rx, packet, now_us);
}

// Readers pick figures by position, as the debug line in pass does, so the order must stay; the
// last three places are 0.
std::array<std::uint64_t, kReceiverStatsCount> receiver_stats(const FrameReceiver& r) {
  const auto& t = r.rx.counters;
  const auto& v = r.counters;
  return {t.pkts,          t.ignored,          t.delivered,   v.unrec,     t.skipped,   t.fec_rec,
          v.nack_packets,  v.nack_seqs,        v.kfr,         v.early_kfr, v.timed_out, v.freeze_total_us,
          v.freeze_max_us, v.given_up_wait_us, t.rtx_repairs, 0,           0,           0};
}

std::uint64_t frame_wait_us(std::uint64_t rtt_us) {
  // 4 × rtt without overflow for absurd estimates: anything that large clamps.
  const std::uint64_t scaled = rtt_us > kMaxFrameWaitUs ? kMaxFrameWaitUs : 4 * rtt_us + 50'000;
  return std::clamp(scaled, kMinFrameWaitUs, kMaxFrameWaitUs);
}

void select_frames(FrameReceiver& r, std::uint64_t now_us, std::vector<transport::DeliveredFrame>& out) {
  auto& rx = r.rx;
  for (;;) {
    if (r.awaiting_keyframe) {
      const std::uint64_t from = rx.last_delivered ? *rx.last_delivered + 1 : 0;
      const auto key = first_complete_keyframe(r, from);
      if (!key) {
        maybe_request_keyframe(r, now_us);
        return;
      }
      transport::rx_skip_to(rx, *key);
      r.awaiting_keyframe = false;
      r.keyframe_deadline.reset();
      end_freeze(r, now_us);
      transport::rx_take(rx, *key, out);
      continue;
    }

    // last_delivered must hold a value here. The branch above is what clears awaiting_keyframe,
    // and it takes a frame straight after.
    const std::uint64_t next = *rx.last_delivered + 1;
    if (auto it = rx.frames.find(next); it != rx.frames.end() && it->second.complete()) {
      transport::rx_take(rx, next, out);
      continue;
    }
    // A keyframe decodes without the frames before it, so there is no need to wait for the gap to
    // fill.
    if (const auto key = first_complete_keyframe(r, next + 1)) {
      transport::rx_skip_to(rx, *key);
      transport::rx_take(rx, *key, out);
      continue;
    }

    const auto later = transport::rx_frames_from(rx, next + 1);
    if (later.empty()) return;  // only late: nothing behind it has arrived yet
    // The wait runs from the first arrival behind the gap, and ids need not arrive in order, hence
    // the minimum.
    std::uint64_t first_later = later.begin()->second.arrival_us;
    for (const auto& [id, frame] : later) first_later = std::min(first_later, frame.arrival_us);

    const std::uint64_t wait = frame_wait_us(r.rtt_us());
    if (base::saturating_sub(now_us, first_later) >= wait) {
      give_up(r, now_us, next, first_later);
      continue;
    }
    maybe_request_early_keyframe(r, now_us, next, first_later);
    return;
  }
}

// Frames that never complete would pile up without this limit. Raising the horizon stops NACKs for
// what is dropped.
void trim_pending(FrameReceiver& r) {
  auto& frames = r.rx.frames;
  while (frames.size() > kMaxPendingFrames) {
    auto oldest = frames.begin();
    raise_horizon(r.rx, frame_end(oldest->second));
    frames.erase(oldest);
  }
}

}  // namespace tr::media
