#pragma once
// What the host's video sender does with everything the viewer sends: input
// events applied in sequence order and acknowledged with a status list, NACK
// lists served from the send history, keyframe and recovery requests,
// long-term-reference acknowledgements and the window's frame interval passed
// on to the encoder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tr/proto/packet.hpp"
#include "tr/session/input.hpp"

namespace tr::media {

// ---------------------------------------------------------------------------
// Send history and retransmissions

inline constexpr std::size_t kSendHistoryCapacity = 4096;
inline constexpr std::uint8_t kMaxRetransmissions = 4;
inline constexpr std::uint64_t kNackRepeatIntervalUs = 10'000;

struct HistoryEntry {
  proto::Packet packet;  // a video fragment with the sequence it was first sent with
  std::uint8_t retransmissions = 0;
  std::optional<std::uint64_t> last_retransmit_us;
};

// The video fragments sent last, for retransmission; the oldest go first.
class SendHistory {
 public:
  void insert(proto::Packet fragment);
  HistoryEntry* find(std::uint32_t sequence);
  bool contains(std::uint32_t sequence) const { return entries_.count(sequence) != 0; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::uint32_t, HistoryEntry> entries_;
  std::deque<std::uint32_t> order_;
};

// Sequence numbers to send again, each at most once, in NACK order.
class RetransmitQueue {
 public:
  bool push(std::uint32_t sequence);  // false when already queued
  std::optional<std::uint32_t> front() const;
  void pop();
  bool empty() const { return order_.empty(); }
  std::size_t size() const { return order_.size(); }

 private:
  std::deque<std::uint32_t> order_;
  std::unordered_set<std::uint32_t> queued_;
};

enum class NackVerdict : std::uint8_t { Queued, AlreadyQueued, TooSoon, Refused };

// One NACKed sequence: refused when it left the history or was sent again
// four times; skipped when it went out again less than 10 ms ago.
// A repeated NACK is served only `repeat_interval_us` after the last
// retransmission of that sequence.
NackVerdict serve_nack(SendHistory& history, RetransmitQueue& queue, std::uint32_t sequence, std::uint64_t now_us,
                       std::uint64_t repeat_interval_us = kNackRepeatIntervalUs);

// ---------------------------------------------------------------------------
// Requests of one media-channel packet

inline constexpr std::size_t kMaxLtrAcksPerPacket = 64;

struct RequestMarks {
  bool keyframe = false;
  bool recovery = false;
  std::vector<std::uint32_t> ltr_acks;  // frame numbers, at most 64

  void mark_ltr_ack(std::uint32_t frame) {
    if (ltr_acks.size() < kMaxLtrAcksPerPacket) ltr_acks.push_back(frame);
  }
};

// ---------------------------------------------------------------------------
// Input

// Events further ahead of the last applied one than this are dropped. Input
// sequence numbers wrap from 2^32 - 1 to 1; every comparison is serial.
inline constexpr std::uint32_t kInputReorderWindow = 4096;
// A status list is repeated every 25 ms for a second after the last input.
inline constexpr std::uint64_t kStatusRepeatUs = 25'000;
inline constexpr std::uint64_t kStatusRepeatSpanUs = 1'000'000;
inline constexpr std::uint32_t kStatusListTag = 1;
inline constexpr std::uint32_t kNoFrame = 0xFFFF'FFFF;

// The engine's form of a wire input event.
session::InputEvent to_input_event(const proto::InputAction& action);

// Input applied on the host: ordering, held buttons and keys, status lists.
class HostInput {
 public:
  // `injected` and `last_seq` are the session's input_injected and last_input_seq.
  // `last_applied`: the input sequence before the first expected one (0: the
  // viewer numbers from 1).
  HostInput(session::InputSink& sink, std::atomic<std::uint64_t>& injected, std::atomic<std::uint32_t>& last_seq,
            std::uint64_t now_us, std::uint32_t last_applied = 0);

  // The input step of a pass: takes the packets drained from the control
  // channel, applies what is due and answers the status list to send, if any.
  std::optional<proto::Packet> input_pass(std::vector<proto::Packet> packets, std::uint64_t now_us);

  // The status list after frame `frame_id`, made with input up to `frame_input_seq`.
  proto::Packet frame_status(std::uint32_t frame_id, std::uint32_t frame_input_seq);

  // An input event that came on the media channel: it goes through the same
  // window as the control lane's, so a copy that also arrives there (or a
  // resend) is applied once. Acknowledged with the next status list.
  void receive_media_input(const proto::Packet& packet, std::uint64_t now_us);

  // Releases held buttons (last pressed first), then held keys, then the sink.
  void release_all();

  std::uint32_t last_applied() const { return last_applied_; }
  std::size_t reordered() const { return reorder_.size(); }
  const std::vector<std::uint8_t>& held_buttons() const { return held_buttons_; }
  const std::vector<std::pair<std::uint16_t, std::uint8_t>>& held_keys() const { return held_keys_; }

 private:
  void apply(const session::InputEvent& event);
  // Files one event by its sequence; true when it was an input event.
  bool file(const proto::Packet& packet);
  void apply_due();
  proto::Packet status(std::uint32_t frame_id, std::uint32_t frame_input_seq);

  session::InputSink& sink_;
  std::atomic<std::uint64_t>& injected_;
  std::atomic<std::uint32_t>& last_seq_;
  std::map<std::uint32_t, session::InputEvent> reorder_;
  std::uint32_t last_applied_ = 0;
  std::vector<std::uint8_t> held_buttons_;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> held_keys_;  // (hid, modifiers)
  std::optional<std::uint64_t> last_input_us_;
  bool media_arrived_ = false;
  std::uint64_t last_status_us_;
  std::uint32_t status_counter_ = 0;
};

}  // namespace tr::media
