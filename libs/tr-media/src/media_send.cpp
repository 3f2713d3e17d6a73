/*
 * Seals packets and passes the datagrams to a mesh queue or straight to the link's current path.
 * Control packets use the state in input_send and media packets the state in main_send; a link
 * that lacks the one needed gets an error text and nothing is sent. On a mesh link,
 * send_media_lane queues an unsealed clone instead of sealing here.
 */
#include "tr/media/media_send.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "tr/transport/seal.hpp"

namespace tr::media {
namespace {

constexpr const char* kPreSealedText = "this lane carries pre-sealed datagrams";

base::Bytes seal_on(link::LaneSendState& lane, const proto::Packet& packet) {
  // The lock covers sealing alone and is released before the send, so two threads may seal in one
  // order and send in the other.
  std::lock_guard lock(lane.mutex);
  return transport::seal_datagram(lane.seal, packet);
}

// Offers to a mesh queue without waiting.
template <class T>
base::Result<void, std::string> offer_to_mesh(const link::MediaLink& link, link::ChannelSender<T>& queue, T item) {
  // A full queue is reported as success: the item is lost and counted in dropped, and the caller
  // sees an error just for a closed queue.
  switch (queue.try_push(std::move(item))) {
    case link::PushResult::Accepted: link::mesh_wake(*link.mesh); return base::ok_result;
    case link::PushResult::Full: link.stats->dropped.fetch_add(1, std::memory_order_relaxed); return base::ok_result;
    case link::PushResult::Closed: break;
  }
  return base::Err{std::string(kMeshStoppedText)};
}

}  // namespace

base::Result<void, std::string> send_control_packet(const link::MediaLink& link, const proto::Packet& packet) {
  if (!link.input_send) return base::Err{std::string(kPreSealedText)};
  base::Bytes sealed = seal_on(*link.input_send, packet);
  if (link.mesh) return offer_to_mesh(link, link.mesh->outbound, std::move(sealed));
  auto sent = link::link_sendto_path(link, sealed);
  if (!sent) return base::Err{std::move(sent).error()};
  return base::ok_result;
}

base::Result<void, std::string> send_media_packet(const link::MediaLink& link, const proto::Packet& packet) {
  if (!link.main_send) return base::Err{std::string(kPreSealedText)};
  base::Bytes sealed = seal_on(*link.main_send, packet);
  auto sent = link::link_sendto_path(link, sealed);
  if (!sent) return base::Err{std::move(sent).error()};
  return base::ok_result;
}

base::Result<void, std::string> send_media_lane(const link::MediaLink& link, const proto::Packet& packet) {
  if (link.mesh) return offer_to_mesh(link, link.mesh->frames, clone_packet(packet));
  return send_media_packet(link, packet);
}

}  // namespace tr::media
