#include "lane_inbox.hpp"

#include "tr/link/media_link.hpp"

namespace tr::link {

LaneInbox::LaneInbox(const transport::SymmetricKey& key)
    : open_{transport::OpenState(key, lane_epoch(Lane::File)), transport::OpenState(key, lane_epoch(Lane::Devs)),
            transport::OpenState(key, lane_epoch(Lane::Pres)), transport::OpenState(key, lane_epoch(Lane::Coll))} {}

namespace {
// Spare buffers taken from a lane's channel at once.
constexpr std::size_t kSpareBatch = 256;
}  // namespace

void LaneInbox::use_spares(std::size_t index, ChannelReceiver<base::Bytes> spares) {
  if (index < spares_.size()) spares_[index] = std::move(spares);
}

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
  if (!opened) return opened.error().kind == transport::TransportError::Kind::Replayed ? Outcome::Replayed : Outcome::Failed;
  const base::ByteView plain(datagram.data(), *opened);
  auto shard = proto::peek_fec_parity_shard(plain);
  if (!shard) return Outcome::Failed;
  if (!shard->has_value()) {
    // Another kind of packet: one that does not even decode is a failure.
    return proto::decode_packet(plain) ? Outcome::Discarded : Outcome::Failed;
  }
  base::Bytes payload = buffer_for(index);
  payload.assign((*shard)->begin(), (*shard)->end());
  parked_[index].push_back(std::move(payload));
  return Outcome::Parked;
}

LaneInbox::Flushed LaneInbox::flush(const std::array<ChannelSender<base::Bytes>*, 4>& lanes) {
  Flushed out;
  for (std::size_t i = 0; i < parked_.size(); ++i) {
    auto& parked = parked_[i];
    if (parked.empty()) continue;
    if (lanes[i] == nullptr) {
      out.dropped += parked.size();
    } else {
      auto pushed = lanes[i]->push_all(parked, kPayloadLanes[i] == Lane::Pres);
      out.dropped += pushed.result == PushResult::Closed ? parked.size() : pushed.dropped;
      out.evicted += pushed.evicted;
    }
    parked.clear();
  }
  return out;
}

}  // namespace tr::link
