#pragma once
// The viewer's feedback to the host: NACKs of missing packets, keyframe
// requests, arrival reports for the sender's congestion control, the least
// time between frames the window can take, and the reading of the host's
// input acknowledgements. Each rule queues packets on
// the receiver's outgoing queue; the receive loop sends them at the end of
// its pass. All times are microseconds of the viewer's uptime clock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tr/media/session_shared.hpp"
#include "tr/media/viewer_receiver.hpp"
#include "tr/proto/packet.hpp"

namespace tr::media {

inline constexpr std::uint8_t kMaxNacksPerSeq = 4;
// NACKs never reach further back than this below the highest sequence.
inline constexpr std::uint64_t kNackWindow = 8192;
inline constexpr std::uint64_t kReportIntervalUs = 20'000;
// New pairs per arrival report; the repeated last pair of the previous
// report makes 128, the packet's limit.
inline constexpr std::size_t kNewPairsPerReport = 127;
inline constexpr std::uint64_t kMinKeyframeIntervalUs = 100'000;

// Minimum time between two NACKs of one sequence, and the horizon of the
// early keyframe request.
std::uint64_t nack_interval_us(std::uint64_t rtt_us);
// Minimum time between two ordinary keyframe requests.
std::uint64_t keyframe_interval_us(std::uint64_t rtt_us);
// How long an input event waits for its acknowledgement before it is sent
// again, from the link's current round-trip time.
std::uint64_t input_rto_us(std::uint64_t link_rtt_us);

// Prunes the missing table and queues NACK lists of up to 256 sequences for
// every sequence that is due and that FEC cannot bring back.
void queue_nacks(FrameReceiver& r, std::uint64_t now_us);

// While a keyframe is awaited and none is pending: asks for one once the
// earliest pending frame has waited its wait, and then at most once per
// keyframe interval.
void maybe_request_keyframe(FrameReceiver& r, std::uint64_t now_us);

// While streaming with frame `next` incomplete (only when early requests are
// on): asks for a keyframe at once when `next` will be given up before a NACK
// could be answered. `first_later` is the earliest first arrival among the
// pending frames above `next`.
void maybe_request_early_keyframe(FrameReceiver& r, std::uint64_t now_us, std::uint64_t next,
                                  std::uint64_t first_later);

// Queues arrival reports of up to 127 new pairs each, every 20 ms or as soon
// as 127 pairs wait.
void queue_arrival_reports(FrameReceiver& r, std::uint64_t now_us);

// ---------------------------------------------------------------------------
// The window's frame interval

// Feedback is best effort and a lost ask is not resent: a non-zero interval
// is told again this often, and a return to no limit this many times in all
// at the same period, so that one lost packet leaves the host neither too
// slow nor too fast for long.
inline constexpr std::uint64_t kFrameIntervalRepeatUs = 1'000'000;
inline constexpr std::uint32_t kFrameIntervalZeroCopies = 3;

// What the host was told of the least time between frames the window can
// take. While the window has never asked for one nothing is sent.
class FrameIntervalAsk {
 public:
  // The packet to queue now when the window asks for `interval_us` (more
  // than proto::kMostFrameIntervalUs counts as that): at once when the ask
  // changed, else when a repeat is due.
  std::optional<proto::FrameInterval> due(std::uint64_t interval_us, std::uint64_t now_us);

 private:
  std::uint32_t told_us_ = 0;
  std::optional<std::uint64_t> told_at_us_;
  std::uint32_t zeros_left_ = 0;  // repeats of a 0 still to send
};

// ---------------------------------------------------------------------------
// Input acknowledgements

inline constexpr std::uint32_t kInputAckMarker = 1;
inline constexpr std::uint32_t kNoAckFrame = 0xFFFF'FFFF;
inline constexpr std::size_t kMaxAppliedInputEntries = 512;
inline constexpr std::size_t kMaxInputResendsPerPass = 256;

// Numbers one input event with the relay's next input sequence (after
// 2^32 - 1 comes 1, never 0) and `send_time_us` (uptime clock) as its time,
// queues it for resending with `queued_at_us` (the receive loop's clock) as
// its last-sent time and, when `tag` is not 0, records (sequence, tag) for
// the display tags. Returns the packet to send once the relay lock is released.
proto::Packet queue_input_event(InputRelay& relay, proto::InputAction action, std::uint32_t tag,
                                std::uint64_t send_time_us, std::uint64_t queued_at_us);

// The host's acknowledgement list [1, highest applied input sequence, frame
// number or 0xFFFFFFFF, input sequence applied when that frame was captured].
struct InputAck {
  std::uint32_t applied_seq = 0;
  std::uint32_t frame_number = kNoAckFrame;
  std::uint32_t applied_at_capture = 0;
  bool operator==(const InputAck&) const = default;
};

// The acknowledgement a control packet carries, or nothing for any other packet.
std::optional<InputAck> input_ack_of(const proto::Packet& packet);

// Frame number -> the input sequence the host had applied when it captured
// that frame; the newest 512 frame numbers are kept.
class AppliedInputMap {
 public:
  void record(std::uint32_t frame_number, std::uint32_t applied_seq);
  // The value of the greatest frame number not above `frame_number`, 0 when none.
  std::uint32_t applied_for(std::uint32_t frame_number) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::uint32_t, std::uint32_t> entries_;
};

// Applies the host's acknowledgements in arrival order (dropping every
// acknowledged input event and recording what each captured frame had seen),
// then picks the unacknowledged events whose last sending lies `input_rto` or
// more before `now_us`: at most 256, their sending time set to now and the
// resend count raised. Returns copies of them, in queue order, to send on the
// control lane once the relay lock is released.
std::vector<proto::Packet> apply_input_acks(InputRelay& relay, const std::vector<InputAck>& acks,
                                            AppliedInputMap& applied, std::uint64_t now_us, std::uint64_t input_rto);

}  // namespace tr::media
