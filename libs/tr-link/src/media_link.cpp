#include "tr/link/media_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "link_send.hpp"
#include "work_crew.hpp"
#include "tr/base/text.hpp"

namespace tr::link {

std::optional<Lane> lane_of_epoch(std::uint32_t epoch) {
  switch (epoch) {
    case lane_epoch(Lane::Main):
    case lane_epoch(Lane::Path):
    case lane_epoch(Lane::File):
    case lane_epoch(Lane::Devs):
    case lane_epoch(Lane::Pres):
    case lane_epoch(Lane::Coll):
    case lane_epoch(Lane::Input): return static_cast<Lane>(epoch);
    default: return std::nullopt;
  }
}

std::optional<std::size_t> payload_lane_index(Lane lane) {
  for (std::size_t i = 0; i < kPayloadLanes.size(); ++i)
    if (kPayloadLanes[i] == lane) return i;
  return std::nullopt;
}

std::size_t lane_queue_capacity(Lane lane) {
  switch (lane) {
    case Lane::Main: return kMediaQueueCapacity;
    case Lane::Input: return kControlQueueCapacity;
    case Lane::Pres: return kPresLaneQueueCapacity;
    default: return kBulkLaneQueueCapacity;
  }
}

void mesh_wake(const MeshPart& mesh) {
  if (!mesh.wake || !mesh.wake->valid()) return;
  static constexpr std::uint8_t kWake = 'W';
  (void)::send(mesh.wake->get(), &kWake, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void mesh_wake_once(const MeshPart& mesh) {
  if (mesh.wake_pending && mesh.wake_pending->exchange(true, std::memory_order_seq_cst)) return;
  mesh_wake(mesh);
}

LaneHandle clone_link_channels(const LaneHandle& lane) { return lane; }

LaneHandle link_lane(const MediaLink& link, Lane lane) {
  auto index = payload_lane_index(lane);
  if (!index) return LaneHandle{.lane = lane, .stop = link.stop};
  return clone_link_channels(link.lanes[*index]);
}

void drop_media_link(LinkHandle& link) { link.reset(); }

// ---------------------------------------------------------------------------
// Sending

namespace {

// How long a full socket buffer may hold up one send: each wait for
// writability is short, so a raised stop flag is seen promptly.
constexpr int kWritableWaitMs = 5;
constexpr int kMaxFullBufferWaits = 200;

constexpr std::chrono::milliseconds kMeshQueueWait{200};

}  // namespace

base::Result<std::size_t, std::string> send_with_retry(int fd, const SocketAddr& to, base::ByteView datagram,
                                                       const std::atomic<bool>* stop) {
  int waits = 0;
  for (;;) {
    auto sent = send_to(fd, to, datagram);
    if (sent) return *sent;
    int code = sent.error();
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK && code != ENOBUFS) return base::Err{io_failure_from_errno(code).text};
    if (++waits > kMaxFullBufferWaits || (stop != nullptr && stop->load(std::memory_order_acquire)))
      return base::Err{io_failure_from_errno(code).text};
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, kWritableWaitMs);
  }
}

proto::Packet application_datagram(std::uint32_t sequence, base::ByteView payload) {
  proto::FecParity body;
  body.frame_id = 0;
  body.capture_us = 0;
  body.encode_done_us = 0;
  body.data_count = 1;
  body.parity_index = 0;
  body.parity_count = 1;
  body.codec = proto::kCodecIdH264;
  body.flags = 0;
  body.frame_len = static_cast<std::uint32_t>(payload.size());
  body.shard.assign(payload.begin(), payload.end());
  return proto::Packet{sequence, std::move(body)};
}

namespace {

// Header, fixed fields and tag around a lane datagram's payload.
constexpr std::size_t kSealedLaneOverhead = 1200 - kMaxLanePayload;

// Appends the next application datagram of the lane to `out`: the packet's
// header and fixed fields, then the payload as its shard, with room for the
// tag after it. Its sequence number is extended here, in the lane's order;
// the sealing itself can then happen anywhere (seal_appended). The caller
// holds the lane's lock.
struct Appended {
  std::size_t at = 0;       // offset in `out`
  std::size_t encoded = 0;  // bytes before the tag
  std::uint64_t extended = 0;
};
Appended append_encoded_datagram(LaneSendState& state, base::ByteView payload, base::Bytes& out) {
  ++state.counter;
  proto::Packet packet = application_datagram(state.counter, {});
  std::get<proto::FecParity>(packet.body).frame_len = static_cast<std::uint32_t>(payload.size());
  Appended a;
  a.at = out.size();
  proto::encode_packet(packet, out);
  out.insert(out.end(), payload.begin(), payload.end());
  a.encoded = out.size() - a.at;
  out.resize(out.size() + transport::kSealTagSize);
  a.extended = transport::assign_seal_sequence(state.seal, out.data() + a.at);
  return a;
}

// Seals appended datagrams where they lie, spread over the sending thread
// and the lane's sealing helpers. `base_of(i)` is the buffer datagram i was
// appended to. The caller holds the lane's lock: nothing is sent until all
// are sealed, and they go in the order they were numbered.
template <class BaseOf>
void seal_appended(LaneSendState& state, std::span<const Appended> items, BaseOf base_of) {
  auto seal_one = [&](std::size_t i) {
    const Appended& a = items[i];
    transport::seal_assigned(state.seal, a.extended, base_of(i) + a.at, a.encoded);
  };
  if (state.crew) {
    state.crew->run(items.size(), seal_one);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) seal_one(i);
  }
}

void append_sealed_datagram(LaneSendState& state, base::ByteView payload, base::Bytes& out) {
  const Appended a = append_encoded_datagram(state, payload, out);
  transport::seal_assigned(state.seal, a.extended, out.data() + a.at, a.encoded);
}

base::Bytes seal_application_datagram(LaneSendState& state, base::ByteView payload) {
  base::Bytes out;
  out.reserve(kSealedLaneOverhead + payload.size());
  std::lock_guard lock(state.mutex);
  append_sealed_datagram(state, payload, out);
  return out;
}

// End offsets relative to `from`, in a buffer reused by the sending thread.
std::span<const std::size_t> rebased_ends(std::span<const std::size_t> ends, std::size_t from) {
  thread_local std::vector<std::size_t> out;
  out.clear();
  for (std::size_t e : ends) out.push_back(e - from);
  return out;
}

std::string oversize_text(std::size_t size) {
  return "raw payload " + std::to_string(size) + " B exceeds " + std::to_string(kMaxLanePayload) + " B";
}

// The payloads of a batch (`ends` cut `buffer`) in order, each handed to
// `append`; an oversized one is left out, its text kept as the first error.
template <class Append>
void each_batch_payload(base::ByteView buffer, std::span<const std::size_t> ends,
                        std::optional<std::string>& first_error, Append append) {
  std::size_t from = 0;
  for (std::size_t end : ends) {
    if (end < from || end > buffer.size()) break;
    const base::ByteView payload = buffer.subspan(from, end - from);
    from = end;
    if (payload.size() > kMaxLanePayload) {
      if (!first_error) first_error = oversize_text(payload.size());
      continue;
    }
    append(payload);
  }
}

// Seals a batch on the lane into one buffer reused by the sending thread and
// sends it to `to` on `fd` from this thread. With `count`, the datagrams
// that left and their bytes are added to it.
base::Result<void, std::string> seal_and_send_batch(const LaneHandle& lane, int fd, const SocketAddr& to,
                                                    base::ByteView buffer, std::span<const std::size_t> ends,
                                                    LinkStats* count = nullptr) {
  // Reused by the thread that sends: sealing a batch allocates nothing once
  // the buffers have grown to a batch's size.
  thread_local base::Bytes sealed;
  thread_local std::vector<std::size_t> sealed_ends;
  thread_local std::vector<Appended> appended;
  sealed.clear();
  sealed_ends.clear();
  appended.clear();
  std::optional<std::string> first_error;
  // The sealing helpers wake while the batch is numbered.
  if (lane.send->crew && ends.size() >= WorkCrew::kMinShared) lane.send->crew->wake_if_useful();
  // Sealed and sent under the lane's lock: two threads sending on one lane
  // (a writer and the stream pump) must not overtake each other between
  // sealing and sending, or the peer sees reordered data and takes it for
  // loss.
  std::lock_guard lock(lane.send->mutex);
  each_batch_payload(buffer, ends, first_error, [&](base::ByteView payload) {
    appended.push_back(append_encoded_datagram(*lane.send, payload, sealed));
    sealed_ends.push_back(sealed.size());
  });
  std::uint8_t* const base = sealed.data();
  seal_appended(*lane.send, appended, [base](std::size_t) { return base; });

  std::size_t done = 0;
  int waits = 0;
  while (done < sealed_ends.size()) {
    const std::size_t from = done == 0 ? 0 : sealed_ends[done - 1];
    const BatchSent r = send_batch_to(fd, to, base::ByteView(sealed).subspan(from),
                                      rebased_ends(std::span(sealed_ends).subspan(done), from));
    if (count != nullptr && r.count > 0) {
      count->datagrams_sent.fetch_add(r.count, std::memory_order_relaxed);
      count->bytes_sent.fetch_add(sealed_ends[done + r.count - 1] - from, std::memory_order_relaxed);
    }
    done += r.count;
    if (r.error == 0) break;
    if (r.count > 0) waits = 0;
    if (r.error == EINTR) continue;
    const bool full = r.error == EAGAIN || r.error == EWOULDBLOCK || r.error == ENOBUFS;
    if (!full || ++waits > kMaxFullBufferWaits || (lane.stop && lane.stop->load(std::memory_order_acquire))) {
      // This one is lost; the streams resend what matters.
      if (!first_error) first_error = io_failure_from_errno(r.error).text;
      done += 1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, kWritableWaitMs);
  }
  if (first_error) return base::Err{std::move(*first_error)};
  return base::ok_result;
}

constexpr const char* kNoAddress = "no addresses to send data to";
constexpr const char* kMeshStopped = "The mesh link has stopped.";

base::Result<void, std::string> queue_for_mesh(const ChannelSender<base::Bytes>& queue, const MeshPart* mesh,
                                               base::Bytes datagram) {
  // The sender end is shared by the lane's clones; push through a copy so the
  // handle itself stays const.
  ChannelSender<base::Bytes> sender = queue;
  switch (sender.push_wait(std::move(datagram), kMeshQueueWait)) {
    case PushResult::Accepted:
      if (mesh != nullptr) mesh_wake_once(*mesh);
      return base::ok_result;
    case PushResult::Full: return base::ok_result;
    case PushResult::Closed: break;
  }
  return base::Err{std::string(kMeshStopped)};
}

struct DirectRoute {
  std::shared_ptr<Fd> socket;
  SocketAddr to;
};

// The one path a mesh lane's datagrams may go to from the sending thread, if
// the mesh thread publishes one and has none of this lane's datagrams still
// queued (those would be overtaken, and the peer would take the gap for
// loss).
std::optional<DirectRoute> mesh_direct_route(const LaneHandle& lane) {
  if (!lane.mesh || !lane.mesh->direct) return std::nullopt;
  MeshDirect& direct = *lane.mesh->direct;
  std::optional<DirectRoute> route;
  {
    std::lock_guard lock(direct.mutex);
    if (!direct.to || !direct.socket) return std::nullopt;
    route = DirectRoute{direct.socket, *direct.to};
  }
  if (lane.mesh_outbound.queued() > 0) return std::nullopt;
  return route;
}

// A mesh lane's batch. Where one path takes everything, it is sealed and sent
// from this thread as on a single-path link: no copy per datagram and no
// hand-over to the mesh thread. Otherwise it is sealed under one hold of the
// lane's lock and queued under it too, so that the lane's datagrams reach the
// mesh thread in the order they were sealed; one wake byte for the batch.
// Each waits for room at most 200 ms, as a single datagram does.
base::Result<void, std::string> mesh_send_datagrams(const LaneHandle& lane, base::ByteView buffer,
                                                    std::span<const std::size_t> ends) {
  if (auto route = mesh_direct_route(lane)) {
    if (lane.stop && lane.stop->load(std::memory_order_acquire)) return base::Err{std::string(kMeshStopped)};
    return seal_and_send_batch(lane, route->socket->get(), route->to, buffer, ends, lane.stats.get());
  }
  thread_local std::vector<base::Bytes> sealed;
  thread_local std::vector<Appended> appended;
  sealed.clear();
  appended.clear();
  std::optional<std::string> first_error;
  // The sealing helpers wake while the batch is numbered.
  if (lane.send->crew && ends.size() >= WorkCrew::kMinShared) lane.send->crew->wake_if_useful();
  std::lock_guard lock(lane.send->mutex);
  each_batch_payload(buffer, ends, first_error, [&](base::ByteView payload) {
    base::Bytes& datagram = sealed.emplace_back();
    datagram.reserve(kSealedLaneOverhead + payload.size());
    appended.push_back(append_encoded_datagram(*lane.send, payload, datagram));
  });
  // The helpers see this thread's buffers through pointers, not by name.
  std::vector<base::Bytes>* const buffers = &sealed;
  seal_appended(*lane.send, appended, [buffers](std::size_t i) { return (*buffers)[i].data(); });
  ChannelSender<base::Bytes> queue = lane.mesh_outbound;
  const auto deadline = std::chrono::steady_clock::now() + kMeshQueueWait;
  for (std::size_t at = 0; at < sealed.size(); at += kSocketBatch) {
    std::vector<base::Bytes> chunk(std::make_move_iterator(sealed.begin() + static_cast<std::ptrdiff_t>(at)),
                                   std::make_move_iterator(sealed.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                sealed.size(), at + kSocketBatch))));
    const auto pushed = queue.push_all_wait(chunk, deadline);
    if (pushed.result == PushResult::Closed) {
      if (!first_error) first_error = kMeshStopped;
      break;
    }
    mesh_wake_once(*lane.mesh);
  }
  if (first_error) return base::Err{std::move(*first_error)};
  return base::ok_result;
}

}  // namespace

base::Result<void, std::string> link_send_datagram(const LaneHandle& lane, base::ByteView payload) {
  if (payload.size() > kMaxLanePayload) return base::Err{oversize_text(payload.size())};
  if (lane.mesh) {
    if (!lane.send) return base::Err{std::string("this lane carries pre-sealed datagrams")};
    if (mesh_direct_route(lane)) {
      const std::size_t end = payload.size();
      return mesh_send_datagrams(lane, payload, std::span(&end, 1));
    }
    return mesh_send_frame(lane, seal_application_datagram(*lane.send, payload));
  }
  if (!lane.send) return base::Err{std::string("this lane carries pre-sealed datagrams")};
  base::Bytes sealed = seal_application_datagram(*lane.send, payload);
  auto to = lane.path ? lane.path->get() : std::nullopt;
  if (!to || !lane.socket) return base::Err{std::string(kNoAddress)};
  auto sent = send_with_retry(lane.socket->get(), *to, sealed, lane.stop.get());
  if (!sent) return base::Err{std::move(sent).error()};
  return base::ok_result;
}

base::Result<void, std::string> link_send_datagrams(const LaneHandle& lane, base::ByteView buffer,
                                                    std::span<const std::size_t> ends) {
  if (!lane.send) {
    // Pre-sealed lanes refuse each datagram with their own text.
    std::optional<std::string> first_error;
    std::size_t from = 0;
    for (std::size_t end : ends) {
      if (end < from || end > buffer.size()) break;
      auto r = link_send_datagram(lane, buffer.subspan(from, end - from));
      if (!r && !first_error) first_error = std::move(r).error();
      from = end;
    }
    if (first_error) return base::Err{std::move(*first_error)};
    return base::ok_result;
  }
  if (lane.mesh) return mesh_send_datagrams(lane, buffer, ends);
  auto to = lane.path ? lane.path->get() : std::nullopt;
  if (!to || !lane.socket) return base::Err{std::string(kNoAddress)};
  return seal_and_send_batch(lane, lane.socket->get(), *to, buffer, ends);
}

base::Result<std::size_t, std::string> link_sendto_path(const MediaLink& link, base::ByteView datagram) {
  auto to = link_current_path(link);
  if (!to || !link.socket) return base::Err{std::string(kNoAddress)};
  auto sent = send_with_retry(link.socket->get(), *to, datagram, link.stop.get());
  if (!sent) return base::Err{std::move(sent).error()};
  link.stats->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
  link.stats->bytes_sent.fetch_add(*sent, std::memory_order_relaxed);
  return *sent;
}

base::Result<void, std::string> mesh_send_frame(const LaneHandle& lane, base::Bytes datagram) {
  return queue_for_mesh(lane.mesh_outbound, lane.mesh.get(), std::move(datagram));
}

base::Result<void, std::string> mesh_send_frame(const MeshPart& mesh, base::Bytes datagram) {
  return queue_for_mesh(mesh.outbound, &mesh, std::move(datagram));
}

base::Result<void, std::string> link_send_packet(const MediaLink& link, Lane lane, const proto::Packet& packet) {
  if (lane != Lane::Main && lane != Lane::Input)
    return base::Err{std::string("packets travel on the main or the input lane only")};
  if (link.mesh && lane == Lane::Main) {
    ChannelSender<proto::Packet> frames = link.mesh->frames;
    switch (frames.push_wait(packet, kMeshQueueWait)) {
      case PushResult::Accepted: mesh_wake_once(*link.mesh); return base::ok_result;
      case PushResult::Full: link.stats->dropped.fetch_add(1, std::memory_order_relaxed); return base::ok_result;
      case PushResult::Closed: return base::Err{std::string(kMeshStopped)};
    }
  }
  const auto& state = lane == Lane::Main ? link.main_send : link.input_send;
  if (!state) return base::Err{std::string("this lane carries pre-sealed datagrams")};
  base::Bytes sealed;
  {
    std::lock_guard lock(state->mutex);
    sealed = transport::seal_datagram(state->seal, packet);
  }
  if (link.mesh) return mesh_send_frame(*link.mesh, std::move(sealed));
  auto sent = link_sendto_path(link, sealed);
  if (!sent) return base::Err{std::move(sent).error()};
  return base::ok_result;
}

// ---------------------------------------------------------------------------
// Where the link sends

std::vector<PathRow> mesh_paths_snapshot(const MediaLink& link) {
  if (!link.mesh || !link.mesh->paths) return {};
  std::lock_guard lock(link.mesh->paths->mutex);
  return link.mesh->paths->rows;
}

std::optional<PathRow> active_mesh_path(const MediaLink& link) {
  for (auto& row : mesh_paths_snapshot(link))
    if (row.active) return row;
  return std::nullopt;
}

std::optional<SocketAddr> link_current_path(const MediaLink& link) {
  if (link.mesh) {
    if (auto row = active_mesh_path(link))
      if (auto addr = SocketAddr::parse(row->remote)) return addr;
    return link.mesh->established;
  }
  return link.path ? link.path->get() : std::nullopt;
}

}  // namespace tr::link
