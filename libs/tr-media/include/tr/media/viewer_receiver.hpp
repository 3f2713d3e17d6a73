#pragma once
// The viewer's per-session receive state and the choice of which frames to
// hand to the window: in id order while streaming, from the next complete
// keyframe after a loss, giving a late frame up once a later frame has waited
// long enough. Driven by explicit times so that tests can script it.
//
// Fragment ingest, repair and reassembly belong to transport::ReceiveSession;
// this adds the timers and counters of the viewer. In its terms: `rx.frames`
// are the pending frames, `rx.horizon` is the accounted sequence below which
// nothing is NACKed, `rx.low_water` the lowest frame base sequence,
// `rx.feedback` the arrivals waiting for a report, `rx.nack_times` the
// sequences NACKed exactly once (with the time of that NACK) and
// `rx.repair_delay_us` the round-trip estimate that every timer uses (ingest
// refines it from NACK round trips).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tr/proto/packet.hpp"
#include "tr/transport/session.hpp"

namespace tr::media {

inline constexpr std::uint64_t kMinViewerRttUs = 10'000;
// The estimate while the link has measured no round trip yet: long enough
// for the answers of a real path to come back before a NACK is repeated, so
// that NACK round trips can refine it.
inline constexpr std::uint64_t kUnmeasuredViewerRttUs = 100'000;
inline constexpr std::uint64_t kMinFrameWaitUs = 40'000;
inline constexpr std::uint64_t kMaxFrameWaitUs = 180'000;
inline constexpr std::size_t kMaxPendingFrames = 512;
inline constexpr std::size_t kReceiverStatsCount = 18;

// Counters of the viewer that the transport receive state does not keep.
struct ViewerCounters {
  std::uint64_t unrec = 0;  // frames given up after their wait ran out
  std::uint64_t nack_packets = 0;
  std::uint64_t nack_seqs = 0;
  std::uint64_t kfr = 0;  // keyframe requests, early ones included
  std::uint64_t early_kfr = 0;
  std::uint64_t timed_out = 0;
  std::uint64_t freeze_total_us = 0;
  std::uint64_t freeze_max_us = 0;
  std::uint64_t given_up_wait_us = 0;  // sum of the waits of given-up frames
};

struct FrameReceiver {
  // `initial_rtt_us` is the link's round trip, raised to at least 10 ms; 0
  // (none measured yet) starts from kUnmeasuredViewerRttUs.
  FrameReceiver(std::uint64_t initial_rtt_us, bool early_keyframe_requests);

  transport::ReceiveSession rx;

  std::optional<std::uint64_t> keyframe_deadline;
  std::optional<std::uint64_t> last_keyframe_request;
  std::optional<std::uint64_t> freeze_started;
  std::optional<std::uint64_t> early_request_frame;
  std::uint64_t initial_rtt_us = kMinViewerRttUs;
  bool early_keyframe_requests = false;
  // The link had measured a round trip (see follow_link_rtt).
  bool link_rtt_known = false;
  std::uint64_t last_report_at = 0;
  std::optional<proto::ArrivalEntry> last_report_entry;
  bool awaiting_keyframe = true;
  ViewerCounters counters;

  std::uint64_t rtt_us() const { return rx.repair_delay_us; }
};

// Takes the link's round trip (`link_rtt_us`, 0 while it has none) into the
// estimate: its first one replaces the estimate made without it, and from
// then on the estimate never falls below it. A NACK's answer crosses the
// same path, so it cannot come back sooner; and an estimate left too low
// would never be corrected by NACK round trips: a NACK repeated before its
// answer can arrive gives no clean sample, the asks of a lost fragment run
// out within one round trip, and frames are given up before a resend can
// arrive.
void follow_link_rtt(FrameReceiver& r, std::uint64_t link_rtt_us);

// Takes one media packet in (fragments and repair shards; others are dropped)
// that arrived at `now_us`.
void fec_receive(FrameReceiver& r, const proto::Packet& packet, std::uint64_t now_us);

// The 18 receiver counters in their published order: packets, late or
// duplicate packets, delivered, given up, skipped, rebuilt by FEC, NACK
// packets, NACKed sequences, keyframe requests, early ones, timed out, total
// and longest freeze, summed waits of given-up frames, retransmissions
// received, and three slots the viewer keeps at 0.
std::array<std::uint64_t, kReceiverStatsCount> receiver_stats(const FrameReceiver& r);

// How long a frame may stay incomplete once a later one has arrived.
std::uint64_t frame_wait_us(std::uint64_t rtt_us);

// Moves every frame that may be shown now into `out`, in order, and queues a
// keyframe request when the rules call for one.
void select_frames(FrameReceiver& r, std::uint64_t now_us, std::vector<transport::DeliveredFrame>& out);

// Drops the oldest pending frames beyond 512 and accounts their sequences so
// that they are not NACKed.
void trim_pending(FrameReceiver& r);

}  // namespace tr::media
