/*
 * Opens sealed datagrams of the four payload lanes and passes their payloads to the lanes'
 * channels. A datagram is opened at once by take(), or noted by hold() and opened with others in
 * flush(); both ways end in settle(), which parks the payload until flush() pushes it. Lane state
 * and parked payloads are changed by the calling thread, and only the cipher work is shared with
 * the crew.
 */
#include "lane_inbox.hpp"

#include "tr/link/media_link.hpp"

namespace tr::link {

// The order here gives the lane indexes their meaning, so it must match kPayloadLanes and the
// array passed to flush(). The lanes share one key and differ by epoch.
LaneInbox::LaneInbox(const transport::SymmetricKey& key, std::shared_ptr<WorkCrew> crew)
    : open_{transport::OpenState(key, lane_epoch(Lane::File)), transport::OpenState(key, lane_epoch(Lane::Devs)),
            transport::OpenState(key, lane_epoch(Lane::Pres)), transport::OpenState(key, lane_epoch(Lane::Coll))},
      crew_(std::move(crew)) {}

namespace {
// Spare buffers taken from a lane's channel at once.
constexpr std::size_t kSpareBatch = 256;
}  // namespace

void LaneInbox::use_spares(std::size_t index, ChannelReceiver<base::Bytes> spares) {
  if (index < spares_.size()) spares_[index] = std::move(spares);
}

// Takes spare buffers in batches, so the channel is not asked for each payload. With no spare left
// it returns an empty buffer, which the caller's assign then allocates.
base::Bytes LaneInbox::buffer_for(std::size_t index) {
  auto& free = free_[index];
  if (free.empty()) spares_[index].try_pop_batch(free, kSpareBatch);
  if (free.empty()) return {};
  base::Bytes b = std::move(free.back());
  free.pop_back();
  return b;
}

LaneInbox::Outcome LaneInbox::take(std::size_t index, std::span<std::uint8_t> datagram) {
  if (index >= open_.size()) return Outcome::Failed;
  auto opened = transport::open_in_place(open_[index], datagram.data(), datagram.size());
  if (!opened)
    return opened.error().kind == transport::TransportError::Kind::Replayed ? Outcome::Replayed : Outcome::Failed;
  // The plain packet lies at the start of the datagram's own buffer, and the opened value is its
  // length.
  return settle(index, base::ByteView(datagram.data(), *opened));
}

LaneInbox::Outcome LaneInbox::settle(std::size_t index, base::ByteView plain) {
  auto shard = proto::peek_fec_parity_shard(plain);
  if (!shard) return Outcome::Failed;
  if (!shard->has_value()) {
    // Another kind of packet: one that does not even decode is a failure.
    return proto::decode_packet(plain) ? Outcome::Discarded : Outcome::Failed;
  }
  // The payload is copied because it still lies in the receive buffer. Assign replaces whatever a
  // spare buffer held.
  base::Bytes payload = buffer_for(index);
  payload.assign((*shard)->begin(), (*shard)->end());
  parked_[index].push_back(std::move(payload));
  return Outcome::Parked;
}

void LaneInbox::hold(std::size_t index, std::span<std::uint8_t> datagram) {
  // Enough for the crew: its helpers wake while the rest of the batch is
  // sorted.
  if (crew_ && held_.size() + 1 == WorkCrew::kMinShared) crew_->wake_if_useful();
  Held& h = held_.emplace_back();
  h.index = index;
  h.pending.datagram = datagram.data();
  h.pending.size = datagram.size();
}

// Works in three passes: prepare in order, decrypt in parallel, finish in order. Finishing in the
// held order lets the earlier of two equal datagrams count and the later one be refused as
// replayed.
void LaneInbox::open_held(Flushed& out) {
  // Each lane's state is read by every thread while the cipher runs, and
  // changed only before and after it, by this one.
  for (Held& h : held_) {
    if (h.index < open_.size()) transport::prepare_open(open_[h.index], h.pending);
  }
  // May run on several threads at once. Each call changes only its own entry, and held_ must not
  // grow or shrink meanwhile.
  auto decrypt = [this](std::size_t i) {
    Held& h = held_[i];
    if (h.index < open_.size()) transport::decrypt_pending(open_[h.index], h.pending);
  };
  if (crew_) {
    crew_->run(held_.size(), decrypt);
  } else {
    for (std::size_t i = 0; i < held_.size(); ++i) decrypt(i);
  }
  for (Held& h : held_) {
    Outcome outcome = Outcome::Failed;
    if (h.index < open_.size()) {
      auto opened = transport::finish_open(open_[h.index], h.pending);
      if (opened) {
        outcome = settle(h.index, base::ByteView(h.pending.datagram, *opened));
      } else if (opened.error().kind == transport::TransportError::Kind::Replayed) {
        outcome = Outcome::Replayed;
      }
    }
    switch (outcome) {
      case Outcome::Parked:
      case Outcome::Discarded:
        ++out.opened;
        out.opened_bytes += h.pending.size;
        break;
      case Outcome::Replayed: ++out.replayed; break;
      case Outcome::Failed: ++out.failed; break;
    }
  }
  // The entries point into the caller's receive buffers, so none may stay once those are used
  // again.
  held_.clear();
}

LaneInbox::Flushed LaneInbox::flush(const std::array<ChannelSender<base::Bytes>*, 4>& lanes) {
  Flushed out;
  if (!held_.empty()) open_held(out);
  for (std::size_t i = 0; i < parked_.size(); ++i) {
    auto& parked = parked_[i];
    if (parked.empty()) continue;
    // A lane without a channel loses its payloads, and they are counted as dropped.
    if (lanes[i] == nullptr) {
      out.dropped += parked.size();
    } else {
      auto pushed = lanes[i]->push_all(parked, kPayloadLanes[i] == Lane::Pres);
      out.dropped += pushed.result == PushResult::Closed ? parked.size() : pushed.dropped;
      out.evicted += pushed.evicted;
    }
    // Clearing keeps the vector's capacity for the next batch.
    parked.clear();
  }
  return out;
}

}  // namespace tr::link
