/*
 * Handles what the viewer sends back to the host: requests for lost fragments and input events.
 * serve_nack looks a sequence up in SendHistory and, within limits on count and spacing, puts it
 * in RetransmitQueue for the sender to drain. HostInput files input packets by sequence, injects
 * them strictly in order and without repeats, and answers with status packets naming the last one
 * applied. These methods take no lock; only the injected count and the last applied sequence are
 * published through atomics.
 */
#include "tr/media/host_feedback.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "tr/base/clock.hpp"
#include "tr/base/serial.hpp"

namespace tr::media {

// order_ remembers insertion order so that the oldest fragment is dropped once capacity is passed.
// Each sequence is expected once, since a repeat would take a second place in order_. The number
// is read first because the packet is then moved from.
void SendHistory::insert(proto::Packet fragment) {
  const std::uint32_t sequence = fragment.sequence;
  entries_[sequence] = HistoryEntry{std::move(fragment), 0, std::nullopt};
  order_.push_back(sequence);
  while (order_.size() > kSendHistoryCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

// The pointer leads into the history itself, so don't keep it across an insert, which may evict
// that entry.
HistoryEntry* SendHistory::find(std::uint32_t sequence) {
  auto it = entries_.find(sequence);
  return it == entries_.end() ? nullptr : &it->second;
}

bool RetransmitQueue::push(std::uint32_t sequence) {
  // The set guards against duplicates: a sequence already waiting keeps its earlier place.
  if (!queued_.insert(sequence).second) return false;
  order_.push_back(sequence);
  return true;
}

std::optional<std::uint32_t> RetransmitQueue::front() const {
  if (order_.empty()) return std::nullopt;
  return order_.front();
}

void RetransmitQueue::pop() {
  if (order_.empty()) return;
  // Leaving the set as well lets the same sequence be queued again later.
  queued_.erase(order_.front());
  order_.pop_front();
}

// The first request for a fragment has no earlier time to compare with, so only the count limits
// it. With an interval of 10,000 and a last resend at 50,000, a request at 55,000 is TooSoon and
// one at 60,000 passes. Count and time are updated before the push, so AlreadyQueued uses up an
// attempt too.
NackVerdict serve_nack(SendHistory& history, RetransmitQueue& queue, std::uint32_t sequence, std::uint64_t now_us,
                       std::uint64_t repeat_interval_us) {
  HistoryEntry* entry = history.find(sequence);
  if (!entry || entry->retransmissions >= kMaxRetransmissions) return NackVerdict::Refused;
  if (entry->last_retransmit_us && base::saturating_sub(now_us, *entry->last_retransmit_us) < repeat_interval_us)
    return NackVerdict::TooSoon;
  ++entry->retransmissions;
  entry->last_retransmit_us = now_us;
  return queue.push(sequence) ? NackVerdict::Queued : NackVerdict::AlreadyQueued;
}

// ---------------------------------------------------------------------------

session::InputEvent to_input_event(const proto::InputAction& action) {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        session::InputEvent e;
        if constexpr (std::is_same_v<A, proto::PointerMove>) {
          e.kind = session::InputEvent::Kind::Move;
          e.x = a.x;
          e.y = a.y;
        } else if constexpr (std::is_same_v<A, proto::PointerButton>) {
          e.kind = session::InputEvent::Kind::Button;
          e.button = a.button;
          e.down = a.down;
        } else if constexpr (std::is_same_v<A, proto::Scroll>) {
          e.kind = session::InputEvent::Kind::Scroll;
          e.dx = a.dx;
          e.dy = a.dy;
        } else {
          // Takes whatever action type is not named above; a new one without modifiers, down and
          // usage fails to compile here.
          e.kind = session::InputEvent::Kind::Key;
          e.modifiers = a.modifiers;
          e.down = a.down;
          e.hid = a.usage;
        }
        return e;
      },
      action);
}

HostInput::HostInput(session::InputSink& sink, std::atomic<std::uint64_t>& injected,
                     std::atomic<std::uint32_t>& last_seq, std::uint64_t now_us, std::uint32_t last_applied)
    : sink_(sink), injected_(injected), last_seq_(last_seq), last_applied_(last_applied), last_status_us_(now_us) {}

// Erasing before adding keeps one entry per button or key, even when a press is repeated, and
// leaves the latest press last. Keys are matched by usage alone, because the modifiers can differ
// between press and release.
void HostInput::apply(const session::InputEvent& event) {
  if (event.kind == session::InputEvent::Kind::Button) {
    std::erase(held_buttons_, event.button);
    if (event.down) held_buttons_.push_back(event.button);
  } else if (event.kind == session::InputEvent::Kind::Key) {
    std::erase_if(held_keys_, [&](const auto& held) { return held.first == event.hid; });
    if (event.down) held_keys_.emplace_back(event.hid, event.modifiers);
  }
  sink_.inject(event);
  injected_.fetch_add(1, std::memory_order_relaxed);
}

bool HostInput::file(const proto::Packet& packet) {
  const auto* input = packet.get<proto::InputEvent>();
  if (!input) return false;
  // Applied (or older) events are duplicates; events too far ahead are dropped
  // and come again with the viewer's resends.
  const std::uint32_t ahead = base::serial_ahead(packet.sequence, last_applied_);
  // A repeat of a waiting sequence leaves the first copy in place. The result is true even for
  // duplicates, so a resend still earns a status telling the viewer how far input has got.
  if (packet.sequence != 0 && ahead != 0 && ahead <= kInputReorderWindow)
    reorder_.try_emplace(packet.sequence, to_input_event(input->action));
  return true;
}

void HostInput::apply_due() {
  // Stops at the first hole: after 7, an early 9 waits until 8 arrives, then both are applied in
  // turn. Because file refuses sequence 0, the successor has to skip it at the wrap or the walk
  // would stick there.
  for (auto it = reorder_.find(base::next_nonzero_seq(last_applied_)); it != reorder_.end();
       it = reorder_.find(base::next_nonzero_seq(last_applied_))) {
    apply(it->second);
    last_applied_ = it->first;
    last_seq_.store(last_applied_, std::memory_order_relaxed);
    reorder_.erase(it);
  }
}

void HostInput::receive_media_input(const proto::Packet& packet, std::uint64_t now_us) {
  if (!file(packet)) return;
  apply_due();
  last_input_us_ = now_us;
  // Input from the media path is applied at once, but its status is left to the next input_pass,
  // which picks up this flag.
  media_arrived_ = true;
}

std::optional<proto::Packet> HostInput::input_pass(std::vector<proto::Packet> packets, std::uint64_t now_us) {
  bool arrived = std::exchange(media_arrived_, false);
  // file must stand on the left: the other way round, the short-circuit would skip filing every
  // packet after the first arrival.
  for (auto& packet : packets) arrived = file(packet) || arrived;
  apply_due();

  if (arrived) {
    last_input_us_ = now_us;
    last_status_us_ = now_us;
    return status(kNoFrame, 0);
  }
  // For a while after the last input the status is repeated at intervals, so that one lost status
  // does not leave the viewer resending.
  if (last_input_us_ && base::saturating_sub(now_us, *last_input_us_) < kStatusRepeatSpanUs &&
      base::saturating_sub(now_us, last_status_us_) >= kStatusRepeatUs) {
    last_status_us_ = now_us;
    return status(kNoFrame, 0);
  }
  return std::nullopt;
}

proto::Packet HostInput::frame_status(std::uint32_t frame_id, std::uint32_t frame_input_seq) {
  return status(frame_id, frame_input_seq);
}

proto::Packet HostInput::status(std::uint32_t frame_id, std::uint32_t frame_input_seq) {
  ++status_counter_;
  proto::Nack list;
  // The status travels as a Nack list whose first entry is a tag; the reader depends on the order
  // of these four values. Its packet sequence comes from a counter of its own.
  list.sequences = {kStatusListTag, last_applied_, frame_id, frame_input_seq};
  return proto::Packet{status_counter_, std::move(list)};
}

void HostInput::release_all() {
  // Releases in reverse order of pressing, so a modifier pressed first is let go last. Events go
  // straight to the sink, because apply would erase from the very list being walked and would also
  // raise the injected count.
  for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it) {
    session::InputEvent e;
    e.kind = session::InputEvent::Kind::Button;
    e.button = *it;
    sink_.inject(e);
  }
  for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) {
    session::InputEvent e;
    e.kind = session::InputEvent::Kind::Key;
    e.hid = it->first;
    sink_.inject(e);
  }
  held_buttons_.clear();
  held_keys_.clear();
  sink_.release();
}

}  // namespace tr::media
