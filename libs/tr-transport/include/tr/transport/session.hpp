#pragma once
// The viewer's media receive state: rebuilds frames from VideoFragment and
// FecParity packets, keeps the table of missing packets that Nack lists are
// made from, records arrivals for Feedback and acknowledges long-term
// reference frames. The receive loop owns the session (one thread, no locks)
// and decides the timing: when to take, skip, ask again or send feedback.
//
// Every sequence number and frame id held here is the 64-bit extension of its
// 32-bit wire value; a first value v becomes v + 2^32.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/proto/packet.hpp"

namespace tr::transport {

using tr::base::Bytes;

// A packet opens at most this many new missing entries below it (after a
// sequence jump) and as many below the low-water mark (for an earlier frame).
inline constexpr std::uint64_t kMaxMissingGap = 2048;

inline constexpr std::uint64_t kMinBaseDelayUs = 10'000;
inline constexpr std::uint64_t kShortWaitUs = 40'000;
inline constexpr std::uint64_t kLongWaitUs = 180'000;
inline constexpr std::uint64_t kFeedbackIntervalUs = 20'000;
inline constexpr std::uint8_t kMaxRequestsPerPacket = 4;

// Fixed when the receive loop creates the session; applied by its policy.
struct ReceiveSettings {
  std::uint64_t base_delay_us = kMinBaseDelayUs;
  std::uint64_t short_wait_us = kShortWaitUs;
  std::uint64_t long_wait_us = kLongWaitUs;
  std::uint64_t feedback_interval_us = kFeedbackIntervalUs;
  std::uint8_t max_requests_per_packet = kMaxRequestsPerPacket;
  bool retransmission_requests = true;
  bool early_keyframe_requests = false;
  bool ltr_ack = false;
};

// Settings for a new session: the base delay (raised to at least 10 ms) from
// the link's figures, early keyframe requests when TR_EARLY_KFR is set.
ReceiveSettings receive_settings(std::uint64_t base_delay_us, bool ltr_ack);

// One frame being rebuilt.
struct FrameEntry {
  std::uint64_t first_sequence = 0;  // extended sequence of fragment 0
  std::uint16_t data_count = 0;      // k
  std::uint16_t parity_count = 0;    // m
  std::uint32_t frame_id = 0;        // wire value
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;
  std::uint32_t frame_len = 0;
  std::uint64_t arrival_us = 0;  // of the packet that created the entry

  std::vector<std::optional<Bytes>> slots;  // k, by fragment index
  std::size_t filled = 0;
  std::map<std::uint16_t, Bytes> shards;  // recovery shards by parity index
  std::optional<Bytes> assembled;
  bool recovery_failed = false;

  bool complete() const { return assembled.has_value(); }
};

struct MissingEntry {
  std::optional<std::uint64_t> asked_us;  // when the receive loop last asked
  std::uint8_t asks = 0;
};

// A frame handed out by rx_take.
struct DeliveredFrame {
  std::uint64_t id = 0;        // extended
  std::uint32_t frame_id = 0;  // wire value
  std::uint64_t capture_us = 0;
  std::uint64_t encode_done_us = 0;
  std::uint8_t flags = 0;
  std::uint8_t codec = 0;
  std::uint32_t frame_len = 0;
  Bytes bytes;
};

struct ReceiveCounters {
  std::uint64_t pkts = 0;     // media packets pushed
  std::uint64_t ignored = 0;  // late, duplicate or mismatched
  std::uint64_t delivered = 0;
  std::uint64_t fec_rec = 0;      // frames repaired by forward error correction
  std::uint64_t rtx_repairs = 0;  // fragments that arrived after being asked for
  std::uint64_t ltr_acks = 0;     // long-term-reference frames acknowledged
  std::uint64_t skipped = 0;      // frame ids given up by rx_skip_to
};

struct ReceiveSession {
  explicit ReceiveSession(ReceiveSettings s = {}) : settings(s) {}

  ReceiveSettings settings;

  std::optional<std::uint64_t> last_delivered;
  std::optional<std::uint64_t> highest_frame;
  std::optional<std::uint64_t> highest_sequence;
  std::optional<std::uint64_t> low_water;  // first fragment of the earliest frame heard of
  std::optional<std::uint64_t> horizon;    // packets below it are no longer wanted

  std::vector<tr::proto::ArrivalEntry> feedback;  // drained by the receive loop
  std::uint64_t last_arrival_us = 0;

  std::map<std::uint64_t, FrameEntry> frames;
  std::map<std::uint64_t, MissingEntry> missing;
  std::unordered_map<std::uint64_t, std::uint64_t> nack_times;  // sequence -> last asked
  std::uint64_t repair_delay_us = 0;                            // smoothed time from asking to arrival

  std::deque<tr::proto::Packet> outgoing;  // control packets for the host
  std::uint32_t control_sequence = 0;

  std::optional<std::uint64_t> last_ltr_acked;
  ReceiveCounters counters;

  // Queues a control packet numbered with the next control sequence number.
  void queue_control(tr::proto::PacketBody body);
};

// Adds one VideoFragment or FecParity packet (others are ignored) that
// arrived at `arrival_us` on the viewer's monotonic uptime clock.
void rx_push(ReceiveSession& session, const tr::proto::Packet& packet, std::uint64_t arrival_us);

// Assembles frame f when all its fragments are in, or when enough recovery
// shards make up for the missing ones.
void rx_try_complete(ReceiveSession& session, std::uint64_t f);

// Hands frame f to `out` and forgets it. Returns false, changing nothing,
// when f is not in the table or not yet assembled.
bool rx_take(ReceiveSession& session, std::uint64_t f, std::vector<DeliveredFrame>& out);

// Gives up every frame before f, so that f is the next one to deliver.
void rx_skip_to(ReceiveSession& session, std::uint64_t f);

// The frame table from frame id f upwards, in id order.
template <class Iterator>
struct FrameRange {
  Iterator first;
  Iterator last;
  Iterator begin() const { return first; }
  Iterator end() const { return last; }
  bool empty() const { return first == last; }
};
inline FrameRange<std::map<std::uint64_t, FrameEntry>::iterator> rx_frames_from(ReceiveSession& session,
                                                                                std::uint64_t f) {
  return {session.frames.lower_bound(f), session.frames.end()};
}
inline FrameRange<std::map<std::uint64_t, FrameEntry>::const_iterator> rx_frames_from(const ReceiveSession& session,
                                                                                      std::uint64_t f) {
  return {session.frames.lower_bound(f), session.frames.end()};
}

}  // namespace tr::transport
