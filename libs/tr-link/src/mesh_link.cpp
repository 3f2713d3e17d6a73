/*
 * Carries one session over several network paths from a single thread, which does the receiving
 * and the sending from its queues. start_mesh_link builds the mesh and its queues and spawns
 * mesh_link_main, and make_mesh_media_link then turns the handle into a MediaLink that other code
 * can use. A pass of the loop pings, empties the outgoing queues, waits on the socket, sorts what
 * came into media, control, audio and payload lanes, and publishes statistics. Producers on other
 * threads end the wait with a byte from a loopback socket, so the pending flag must be lowered
 * before the queues are emptied. Teardown drops the receivers, raises the stop flag, wakes the
 * thread and joins it, in that order.
 */
#include "tr/link/mesh_link.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "mesh_link_thread.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"

namespace tr::link {

namespace {

constexpr std::string_view kThreadStartFailed = "Could not start the mesh link thread: ";
// Must equal the byte that mesh_wake sends, or mesh_take_batch would sort a wake-up as if it were
// peer data.
constexpr std::uint8_t kWakeByte = 'W';
// A mask, not a value: one of the two bits is enough. Flags of 0x10 pass the test in
// mesh_wants_standby_copy, flags of 0x02 do not.
constexpr std::uint8_t kStandbyCopyFlags = 0x01 | 0x10;
constexpr std::chrono::milliseconds kSocketErrorPause{2};

// Puts into a queue that must not lose what it carries, waiting for room in
// short slices; gives up when the stop flag goes up so that teardown can
// always join the thread. False when the item was not queued.
template <class T>
bool put_waiting(MeshLinkThread& t, ChannelSender<T>& queue, T item) {
  for (;;) {
    switch (queue.push_wait(std::move(item), kMeshPutSlice)) {
      case PushResult::Accepted: return true;
      case PushResult::Closed: return false;
      case PushResult::Full:
        // The flag is looked at only after a slice has run out, so teardown may wait about one
        // kMeshPutSlice here, while an item that finds room is still queued.
        if (t.stopping()) return false;
        break;
    }
  }
}

std::string kind_text(mesh::PathKind kind) { return kind == mesh::PathKind::Relay ? "relay" : "direct"; }

// The session socket as the mesh owns it: batches leave through the link's
// batched send (segmented where the system can).
class BatchedMeshSocket final : public mesh::MeshSocket {
 public:
  // Takes over the descriptor. The receiving side keeps just its number in socket_fd, which is
  // valid for as long as this object lives.
  explicit BatchedMeshSocket(Fd fd) : fd_(std::move(fd)) {}

  bool send_to(const SocketAddr& to, base::ByteView datagram) override {
    for (;;) {
      auto sent = link::send_to(fd_.get(), to, datagram);
      // A datagram that left short counts as a failure, the same as an error.
      if (sent) return *sent == datagram.size();
      if (sent.error() != EINTR) return false;
    }
  }

  // Resumes after a partial send by cutting the buffer at the first datagram not yet dealt with.
  // With ends 100, 250 and 400 and one datagram gone, the next call gets the bytes from 100 on and
  // the ends 150 and 300. The result counts the datagrams that left, without those skipped on an
  // error.
  std::size_t send_batch_to(const SocketAddr& to, base::ByteView buffer, std::span<const std::size_t> ends) override {
    std::size_t done = 0;
    std::size_t sent = 0;
    while (done < ends.size()) {
      const std::size_t from = done == 0 ? 0 : ends[done - 1];
      rebased_.clear();
      for (std::size_t i = done; i < ends.size(); ++i) rebased_.push_back(ends[i] - from);
      const BatchSent r = send_batch_to_fd(to, buffer.subspan(from), rebased_);
      done += r.count;
      sent += r.count;
      if (r.error == 0) break;
      // `done` has already moved past what left before the interruption, so nothing is sent twice.
      if (r.error == EINTR) continue;
      // The socket blocks, so this one failed for good: the rest still go.
      done += 1;
    }
    return sent;
  }

 private:
  BatchSent send_batch_to_fd(const SocketAddr& to, base::ByteView buffer, std::span<const std::size_t> ends) {
    // Qualified because inside the class the plain name finds the member function and not the free
    // one.
    return link::send_batch_to(fd_.get(), to, buffer, ends);
  }
  Fd fd_;
  // Kept between calls so that its storage is reused, which means two threads must not send
  // batches through one socket object at the same time.
  std::vector<std::size_t> rebased_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Thread state

MeshLinkThread::MeshLinkThread(mesh::Mesh m, const transport::SymmetricKey& receive_key)
    : mesh(std::move(m)),
      lanes{MeshLaneState(Lane::File), MeshLaneState(Lane::Devs), MeshLaneState(Lane::Pres), MeshLaneState(Lane::Coll)},
      inbox(receive_key, make_link_crew("tr-link-open")),
      open_input(receive_key, lane_epoch(Lane::Input)),
      stop(std::make_shared<std::atomic<bool>>(false)),
      wake_pending(std::make_shared<std::atomic<bool>>(false)),
      stats(std::make_shared<LinkStats>()),
      paths(std::make_shared<PathTable>()) {}

// The first ping and the first report fall due at once. The last hello answer is dated one second
// back, so an early hello is not held off if the answer gap is shorter than that; the saturating
// subtraction keeps a clock that reads under a second from wrapping to a huge time.
void mesh_link_start_timers(MeshLinkThread& t, std::uint64_t now_us) {
  t.next_keepalive_us = now_us;
  t.next_report_us = now_us;
  t.last_hello_answer_us = base::saturating_sub(now_us, 1'000'000);
  t.keepalive.min_set_at_us = now_us;
}

void mesh_keepalive(MeshLinkThread& t, std::uint64_t now_us) {
  if (now_us < t.next_keepalive_us) return;
  // Counted from now and not from the missed due time, so a pass that comes late sends one ping
  // and not a burst to catch up.
  t.next_keepalive_us = now_us + kMeshKeepalivePeriodUs;
  // Needed because the send below falls back to path 0 when no path is active, and with an empty
  // list there is no path 0.
  if (t.mesh.paths.empty()) return;
  const auto ping = encode_ping(now_us);
  mesh::mesh_send_on_path(t.mesh, t.mesh.active.value_or(0), ping);
}

// Decides which packets also go to the standby path: fragments and parity shards go by their
// flags, and packets of other kinds always get the copy.
bool mesh_wants_standby_copy(const proto::Packet& packet) {
  if (const auto* f = packet.get<proto::VideoFragment>()) return (f->flags & kStandbyCopyFlags) != 0;
  if (const auto* p = packet.get<proto::FecParity>()) return (p->flags & kStandbyCopyFlags) != 0;
  return true;
}

// Encodes and seals the queued packets back to back in one buffer and sends them in runs that
// share the same target paths. The queue is popped until it is empty, at most kSocketBatch packets
// at a time, and packets keep their queue order.
void mesh_send_frames(MeshLinkThread& t) {
  auto& packets = t.frame_batch;
  auto& buffer = t.send_buffer;
  auto& ends = t.send_ends;
  packets.clear();
  while (t.frames.try_pop_batch(packets, kSocketBatch) > 0) {
    const std::uint64_t now = t.mesh.clock->now_us();
    mesh::mesh_tick(t.mesh, now);
    // Both target lists are worked out once per batch, right after the tick, so all packets of a
    // batch are judged by the same state of the paths.
    const auto with_copy = mesh::mesh_send_targets(t.mesh, now, t.mesh.config.redundant_copy);
    const auto without_copy = mesh::mesh_send_targets(t.mesh, now, false);
    const std::vector<std::size_t>* run_targets = nullptr;
    buffer.clear();
    ends.clear();
    auto send_run = [&] {
      // Null until a packet of this batch has been sealed, so a batch whose packets were all too
      // large sends nothing.
      if (run_targets != nullptr) mesh::mesh_send_batch_on_paths(t.mesh, *run_targets, buffer, ends);
      buffer.clear();
      ends.clear();
    };
    for (const auto& packet : packets) {
      // The run check below compares the lists' contents, not their addresses: when both lists
      // name the same paths, packets with and without a copy stay in one run.
      const auto* targets =
          t.mesh.config.redundant_copy && mesh_wants_standby_copy(packet) ? &with_copy : &without_copy;
      // A run ends where the targets change.
      if (run_targets != nullptr && *targets != *run_targets) send_run();
      // Sealed where it is encoded, after the run's earlier frames.
      const std::size_t at = buffer.size();
      proto::encode_packet(packet, buffer);
      const std::size_t encoded = buffer.size() - at;
      // Measured with the tag included and before sealing. A packet that is too large is cut off
      // the buffer again, leaving the earlier ones and their ends intact; it is not counted as
      // sent.
      if (encoded + transport::kSealTagSize > t.mesh.config.max_datagram) {
        buffer.resize(at);
        continue;
      }
      // Makes room for the tag first, because growing the buffer can move it and the pointer taken
      // for sealing must be the final one.
      buffer.resize(at + encoded + transport::kSealTagSize);
      transport::seal_encoded_in_place(t.mesh.session.seal, buffer.data() + at, encoded);
      const std::size_t sealed = encoded + transport::kSealTagSize;
      run_targets = targets;
      ends.push_back(buffer.size());
      // Counted once per packet, even when its run goes out on two paths.
      ++t.mesh.counters.frames_sent;
      t.mesh.counters.frame_bytes += sealed;
      t.stats->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
      t.stats->bytes_sent.fetch_add(sealed, std::memory_order_relaxed);
    }
    // The last run has to leave before the loop turns, since run_targets points at this batch's
    // target lists.
    send_run();
    packets.clear();
  }
}

// Tells lane senders whether they may bypass this thread. An address is published only when
// exactly one path would take everything; with two targets, or no active path, it is withdrawn and
// mesh_direct_route sends the lanes back to their queues.
void mesh_publish_direct(MeshLinkThread& t, std::uint64_t now_us, bool stopping) {
  if (!t.direct) return;
  std::optional<SocketAddr> to;
  if (!stopping && t.mesh.active) {
    const auto targets = mesh::mesh_send_targets(t.mesh, now_us, t.mesh.config.redundant_copy);
    if (targets.size() == 1 && targets[0] < t.mesh.paths.size()) {
      const SocketAddr& addr = t.mesh.paths[targets[0]].addr;
      // An IPv6 socket can reach an IPv4 peer only through the mapped form of its address.
      to = t.mesh.socket_v6 ? addr.mapped_v6() : addr;
    }
  }
  // The thread's own copy of the last value saves taking the lock on passes where nothing changed.
  // Stopping goes on regardless, because the socket has to be dropped even if no address was
  // published.
  if (to == t.direct_published && !stopping) return;
  std::lock_guard lock(t.direct->mutex);
  t.direct->to = to;
  // Releases just this reference: a sender that copied the pointer under the lock keeps the
  // descriptor open until its send is done.
  if (stopping) t.direct->socket.reset();
  t.direct_published = to;
}

void mesh_send_queued(MeshLinkThread& t) {
  auto& items = t.datagram_batch;
  auto& buffer = t.send_buffer;
  auto& ends = t.send_ends;
  auto drain = [&](ChannelReceiver<base::Bytes>& queue) {
    // What the queue holds now: producers that keep it full must not keep
    // the thread from receiving.
    std::size_t left = queue.size();
    // If 70 datagrams wait and the batch limit is 32, this takes 32, 32 and 6; those that arrive
    // meanwhile are left for the next pass.
    items.clear();
    while (left > 0 && queue.try_pop_batch(items, std::min(left, kSocketBatch)) > 0) {
      left -= std::min(left, items.size());
      buffer.clear();
      ends.clear();
      for (const auto& datagram : items) {
        buffer.insert(buffer.end(), datagram.begin(), datagram.end());
        ends.push_back(buffer.size());
      }
      mesh::mesh_send_batch(t.mesh, buffer, ends);
      // Counts what was handed to the mesh, whether or not the socket accepted it.
      t.stats->datagrams_sent.fetch_add(items.size(), std::memory_order_relaxed);
      t.stats->bytes_sent.fetch_add(buffer.size(), std::memory_order_relaxed);
      items.clear();
    }
  };
  drain(t.outbound);
  for (auto& lane : t.lanes) drain(lane.outbound);
  drain(t.audio_outbound);
}

void mesh_deliver_media(MeshLinkThread& t, mesh::MediaPacket packet) {
  t.stats->datagrams_received.fetch_add(1, std::memory_order_relaxed);
  // Readers of the media queue go by the number the mesh gives with the packet, so it replaces the
  // one inside.
  packet.packet.sequence = packet.sequence;
  // Waits for room, so a slow media reader holds up the whole thread, sending included, until it
  // catches up, goes away or the link stops.
  if (!put_waiting(t, t.media, std::move(packet.packet))) t.stats->dropped.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Input has an open state of its own, apart from the session's. A repeated datagram is counted as
// an input replay, and other failures go to lane_failures, which mesh_report adds to the published
// open failures.
void handle_input(MeshLinkThread& t, base::ByteView datagram) {
  auto opened = transport::open_datagram(t.open_input, datagram);
  if (!opened) {
    if (opened.error().kind == transport::TransportError::Kind::Replayed)
      t.stats->input_replays.fetch_add(1, std::memory_order_relaxed);
    else
      ++t.lane_failures;
    return;
  }
  t.stats->datagrams_received.fetch_add(1, std::memory_order_relaxed);
  t.stats->bytes_received.fetch_add(datagram.size(), std::memory_order_relaxed);
  if (!put_waiting(t, t.control, std::move(*opened))) t.stats->dropped.fetch_add(1, std::memory_order_relaxed);
}

void handle_lane(MeshLinkThread& t, std::size_t index, std::span<std::uint8_t> datagram) {
  // Opening is put off until mesh_flush_lanes; both callers flush before the memory under the
  // datagram is used again.
  t.inbox.hold(index, datagram);
}

// An ignored pong leaves the published figures as they were.
void handle_pong(MeshLinkThread& t, const Pong& pong, std::uint64_t now_us) {
  if (!apply_pong(t.keepalive, pong, now_us)) return;
  t.stats->rtt_us.store(t.keepalive.rtt_us, std::memory_order_relaxed);
  t.stats->min_rtt_us.store(t.keepalive.min_rtt_us, std::memory_order_relaxed);
  if (t.keepalive.offset_known) {
    t.stats->clock_offset_us.store(t.keepalive.clock_offset_us, std::memory_order_relaxed);
    // Stored last and with release order, so a reader that sees the flag through an acquire load
    // also sees the offset written just before it.
    t.stats->clock_offset_valid.store(true, std::memory_order_release);
  }
}

}  // namespace

void mesh_handle_raw_in_place(MeshLinkThread& t, std::size_t path, std::span<std::uint8_t> datagram,
                              std::uint64_t now_us) {
  // The tests run from sealed input through the audio marker and the lane epochs to the unsealed
  // ping, pong and hello. The first match ends the handling, and a datagram that matches none is
  // dropped without being counted.
  const auto header = proto::PacketHeader::peek(datagram);
  if (header && header->epoch == lane_epoch(Lane::Input)) return handle_input(t, datagram);
  if (!datagram.empty() && datagram[0] == kAudioDatagramMarker) {
    // Unlike media and input, audio does not wait: with the queue full the datagram is dropped and
    // counted, so a stalled listener cannot hold up the thread.
    if (t.audio.try_push(base::Bytes(datagram.begin(), datagram.end())) != PushResult::Accepted)
      t.stats->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (header) {
    if (auto lane = lane_of_epoch(header->epoch)) {
      if (auto index = payload_lane_index(*lane)) return handle_lane(t, *index, datagram);
    }
  }
  if (auto ping = parse_ping(datagram)) {
    const auto pong = encode_pong(*ping, now_us);
    // Answered on the path the ping came by, not on the active one, so the round trip the peer
    // measures belongs to that path.
    mesh::mesh_send_on_path(t.mesh, path, pong);
    return;
  }
  if (auto pong = parse_pong(datagram)) return handle_pong(t, *pong, now_us);
  if (has_magic(datagram, transport::KeyExchangeHello::kMagic)) {
    // One timer serves all paths, so hellos arriving on three paths at once get a single answer. A
    // gap exactly equal to the limit is still too short.
    if (base::saturating_sub(now_us, t.last_hello_answer_us) <= kMeshHelloAnswerGapUs) return;
    t.last_hello_answer_us = now_us;
    mesh::mesh_send_on_path(t.mesh, path, t.hello);
    mesh::mesh_send_on_path(t.mesh, path, t.key_confirm);
  }
}

// Opens the payloads held since the last flush and passes them to the lanes' inbound queues.
// Receive counters are raised here and not in handle_lane, because only now is it known which
// datagrams opened.
void mesh_flush_lanes(MeshLinkThread& t) {
  auto& l = t.lanes;
  // An evicted PRES payload made room for a newer one: nothing was refused.
  const auto flushed = t.inbox.flush({&l[0].inbound, &l[1].inbound, &l[2].inbound, &l[3].inbound});
  if (flushed.dropped > 0) t.stats->dropped.fetch_add(flushed.dropped, std::memory_order_relaxed);
  if (flushed.opened > 0) {
    t.stats->datagrams_received.fetch_add(flushed.opened, std::memory_order_relaxed);
    t.stats->bytes_received.fetch_add(flushed.opened_bytes, std::memory_order_relaxed);
  }
  t.lane_failures += flushed.failed;
}

void mesh_handle_raw(MeshLinkThread& t, std::size_t path, base::ByteView datagram, std::uint64_t now_us) {
  // The handler needs bytes it may write to, so the view is copied. The flush must come before
  // returning, as the next call overwrites this buffer.
  t.scratch.assign(datagram.begin(), datagram.end());
  mesh_handle_raw_in_place(t, path, t.scratch, now_us);
  mesh_flush_lanes(t);
}

void mesh_drain_raw(MeshLinkThread& t) {
  while (!t.mesh.raw.empty()) {
    // Taken off the queue before it is handled, because answering a ping or a hello uses the mesh
    // again.
    mesh::RawDatagram raw = std::move(t.mesh.raw.front());
    t.mesh.raw.pop_front();
    mesh_handle_raw(t, raw.path, raw.bytes, t.mesh.clock->now_us());
  }
}

// Copies the mesh's figures into plain rows, so that other threads can read them without touching
// the mesh, which belongs to its thread.
std::vector<PathRow> mesh_report_rows(const mesh::Mesh& mesh, std::uint64_t now_us) {
  std::vector<PathRow> rows;
  for (const auto& s : mesh::mesh_path_stats(mesh, now_us)) {
    PathRow row;
    row.index = s.index;
    row.kind = kind_text(s.kind);
    row.remote = s.remote;
    row.active = s.active;
    row.standby = s.standby;
    row.alive = s.alive;
    row.srtt_ms = s.srtt_ms;
    row.min_rtt_ms = s.min_rtt_ms;
    row.fwd_loss_pct = s.fwd_loss_pct;
    row.rt_loss_pct = s.rt_loss_pct;
    row.score_ms = s.score_ms;
    rows.push_back(std::move(row));
  }
  return rows;
}

void publish_active_path(LinkStats& stats, const std::vector<PathRow>& rows) {
  auto active = std::find_if(rows.begin(), rows.end(), [](const PathRow& r) { return r.active; });
  // With no active path the last published values stay in place.
  if (active == rows.end()) return;
  if (active->srtt_ms)
    stats.srtt_us.store(static_cast<std::uint64_t>(*active->srtt_ms * 1000.0 + 0.5), std::memory_order_relaxed);
  // The probes' round-trip loss less their loss on the way out is what is
  // lost on the way in, where the session's media comes from.
  const double out = std::clamp(active->fwd_loss_pct / 100.0, 0.0, 0.999);
  // With 10 % lost on the way out and 19 % on the round trip, the way in loses 1 - 0.81 / 0.90 =
  // 0.10, stored as 100000. Capping the outward loss at 0.999 keeps the divisor above zero.
  const double round_trip = std::clamp(active->rt_loss_pct / 100.0, 0.0, 1.0);
  // The two losses are measured figures and may disagree: 5 % round trip against 10 % outward
  // gives a negative result, which the clamp turns into 0.
  const double in = std::clamp(1.0 - (1.0 - round_trip) / (1.0 - out), 0.0, 1.0);
  stats.path_loss_ppm.store(static_cast<std::uint64_t>(in * 1e6 + 0.5), std::memory_order_relaxed);
}

void mesh_report(MeshLinkThread& t, std::uint64_t now_us) {
  if (now_us < t.next_report_us) return;
  t.next_report_us = now_us + kMeshReportPeriodUs;
  const auto& open = t.mesh.session.open;
  t.stats->open_failures.store(open.auth_failure_count() + t.lane_failures, std::memory_order_relaxed);
  // Replays the mesh has counted itself are taken off: 50 seen and 48 counted there leave 2. If
  // the mesh's count is the higher one, the result is 0 and does not wrap.
  t.stats->replays.store(base::saturating_sub(open.replayed_count(), t.mesh.counters.replays),
                         std::memory_order_relaxed);
  auto rows = mesh_report_rows(t.mesh, now_us);
  publish_active_path(*t.stats, rows);
  // The rows are built before the lock is taken and only swapped under it. The old rows are freed
  // after it is released, as locals are destroyed in reverse order.
  std::lock_guard lock(t.paths->mutex);
  t.paths->rows.swap(rows);
}

// ---------------------------------------------------------------------------
// Receiving

bool mesh_take_batch(MeshLinkThread& t, BatchReceiver& batch) {
  const base::Clock& clock = *t.mesh.clock;
  bool woken = false;
  bool media = false;
  bool raw = false;
  // One reading of the clock dates the whole batch, so pongs and pings in it are all handled as of
  // this moment.
  const std::uint64_t now = clock.now_us();
  (void)batch.receive([&](std::span<std::uint8_t> datagram, const SocketAddr& from) {
    // The sender's address is checked as well as the byte, so a one-byte datagram from elsewhere
    // is sorted like ordinary data and does not end the wait.
    if (datagram.size() == 1 && datagram[0] == kWakeByte && t.wake_source && from == *t.wake_source) {
      woken = true;
      return true;
    }
    // Noted before sorting, because the sort's arguments do not carry the sender.
    t.mesh.last_source = from;
    auto sorted = mesh::mesh_sort_datagram(t.mesh, datagram, now);
    switch (sorted.kind) {
      case mesh::Sorted::Kind::Media:
        mesh_deliver_media(t, std::move(*sorted.media));
        media = true;
        break;
      case mesh::Sorted::Kind::Raw:
        mesh_handle_raw_in_place(t, sorted.path, datagram, now);
        raw = true;
        break;
      case mesh::Sorted::Kind::Taken: break;
    }
    return true;
  });
  // Held payloads may still lie in the receive buffers, so they are opened before the next receive
  // fills those again.
  mesh_flush_lanes(t);
  // True sends the thread back to its main loop to serve the queues. Other raw datagrams end the
  // wait only if the configuration asks for it; otherwise receiving goes on until the step's
  // deadline.
  return woken || media || (raw && t.mesh.config.prompt_raw);
}

// Waits for datagrams until the deadline or until mesh_take_batch reports something that needs the
// main loop. The wait is cut into pieces so that the mesh is ticked in between.
void mesh_receive_step(MeshLinkThread& t, BatchReceiver& batch) {
  const base::Clock& clock = *t.mesh.clock;
  const std::uint64_t deadline = clock.now_us() + kMeshReceiveStepUs;
  for (;;) {
    const std::uint64_t now = clock.now_us();
    mesh::mesh_tick(t.mesh, now);
    // Past the deadline the subtraction gives 0, which the clamp raises to the minimum wait; the
    // socket is therefore polled at least once per step.
    const std::uint64_t wait = std::clamp(base::saturating_sub(deadline, now), kMeshMinWaitUs, kMeshMaxWaitUs);
    pollfd p{t.socket_fd, POLLIN, 0};
    // ppoll takes nanoseconds, so waits below a millisecond are kept: 1500 us becomes 0 s and
    // 1500000 ns.
    const timespec timeout{static_cast<time_t>(wait / 1'000'000), static_cast<long>(wait % 1'000'000) * 1000};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    // An interrupted wait is not an error: it falls through to the deadline check and polls again.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if ((p.revents & (POLLNVAL | POLLHUP)) != 0) break;
      if ((p.revents & POLLIN) == 0) {
        // Only an error is pending: a peer's port unreachable is normal,
        // anything else is a socket error.
        int error = 0;
        socklen_t len = sizeof error;
        // Reading SO_ERROR also clears it, so a refused port does not make the next poll return at
        // once for the same reason.
        if (::getsockopt(t.socket_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != ECONNREFUSED) break;
      } else if (mesh_take_batch(t, batch)) {
        return;
      }
    }
    if (clock.now_us() >= deadline) return;
  }
  // Reached only after a socket error. Since the main loop calls straight back in, the pause keeps
  // a broken socket from spinning the thread.
  std::this_thread::sleep_for(kSocketErrorPause);
}

void mesh_link_main(MeshLinkThread& t) {
  base::raise_thread_priority();
  // Batches of datagrams received into buffers made once and handled where
  // they lie.
  BatchReceiver batch(t.socket_fd);
  mesh_link_start_timers(t, t.mesh.clock->now_us());
  while (!t.stopping()) {
    mesh_keepalive(t, t.mesh.clock->now_us());
    // Lowered before the queues are taken: whatever is queued from now on
    // comes with a new wake byte.
    t.wake_pending->store(false, std::memory_order_seq_cst);
    mesh_send_frames(t);
    mesh_send_queued(t);
    mesh_receive_step(t, batch);
    // Follows the receive step, so the route reflects the ticks and datagrams just handled.
    mesh_publish_direct(t, t.mesh.clock->now_us());
    mesh_drain_raw(t);
    mesh_report(t, t.mesh.clock->now_us());
  }
  // A session's last packets, its End among them, are queued just before
  // the teardown raises the stop flag, often while this thread still waits
  // on the socket: they go out before the thread ends. Nothing adds to the
  // queue any more, so this takes one batch or a few.
  mesh_send_frames(t);
  // Withdraws the route and the shared descriptor, so later lane sends turn to the queues and
  // learn from their closing that the link has ended.
  mesh_publish_direct(t, t.mesh.clock->now_us(), true);
}

// ---------------------------------------------------------------------------
// Start

MeshPathPlan plan_mesh_paths(const SocketAddr& established, const std::optional<SocketAddr>& primary_relay,
                             const std::vector<SocketAddr>& other_relays, const std::vector<SocketAddr>& candidates) {
  // Addresses are compared unmapped, so an IPv4 peer and its IPv6-mapped form count as the same
  // path.
  MeshPathPlan plan;
  const SocketAddr est = established.unmapped();
  auto is_relay = [&](const SocketAddr& a) {
    return (primary_relay && primary_relay->unmapped() == a) ||
           std::any_of(other_relays.begin(), other_relays.end(),
                       [&](const SocketAddr& r) { return r.unmapped() == a; });
  };
  for (const auto& c : candidates) plan.direct.push_back(c.unmapped());
  // The established address leads the direct paths unless it is a relay or already a candidate, in
  // which case the order stays. With candidate A, established B, primary relay R and other relays
  // R and S, the plan is direct B, A and relays R, S.
  if (!is_relay(est) && std::find(plan.direct.begin(), plan.direct.end(), est) == plan.direct.end())
    plan.direct.insert(plan.direct.begin(), est);

  std::optional<SocketAddr> primary = primary_relay ? std::optional(primary_relay->unmapped()) : std::nullopt;
  if (primary) plan.relays.push_back(*primary);
  for (const auto& r : other_relays) {
    const SocketAddr a = r.unmapped();
    // The primary relay is already first in the list; without this check it would become two paths
    // if the others name it too.
    if (primary && a == *primary) continue;
    plan.relays.push_back(a);
  }
  return plan;
}

MeshLinkHandle::~MeshLinkHandle() {
  // Empty after make_mesh_media_link has moved the part out, so destroying that handle leaves the
  // running thread alone.
  if (!part) return;
  // Receivers go first: a thread waiting to hand over a packet then sees
  // nobody receiving instead of waiting for room.
  media.reset();
  control.reset();
  audio.reset();
  for (auto& lane : lanes) lane.inbound.reset();
  part->stop->store(true, std::memory_order_seq_cst);
  // Sent without regard to the pending flag: mesh_wake_once would send nothing if the flag were
  // already up. The stop flag is raised first, so the woken thread finds it set.
  mesh_wake(*part);
  if (part->thread.joinable()) part->thread.join();
}

// Takes over the socket and the set-up messages. The thread is started last, so until then the
// state, the queues and the first relay messages are handled here without locks.
base::Result<MeshLinkHandle, std::string> start_mesh_link(MeshLinkStart start) {
  const int fd = start.socket.get();
  auto local = socket_local_address(fd);
  const bool socket_v6 = local && !local->is_v4();
  const int flags = ::fcntl(fd, F_GETFL);
  // BatchedMeshSocket counts on a blocking socket when it gives up on a failed datagram. The mode
  // belongs to the open socket and not to one descriptor, so the duplicate made below for lane
  // senders blocks too.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return base::Err{io_failure_from_errno(errno).text};
  local = socket_local_address(fd);
  if (!local) return base::Err{local.error().text};

  auto wake = bind_loopback_udp();
  if (!wake) return base::Err{wake.error().text};
  // The loopback socket's own address is what mesh_take_batch later recognises wake bytes by.
  auto wake_addr = socket_local_address(wake->get());
  if (!wake_addr) return base::Err{wake_addr.error().text};
  const SocketAddr mesh_port = SocketAddr::v4({127, 0, 0, 1}, local->port);
  sockaddr_storage to{};
  const socklen_t to_len = mesh_port.to_sockaddr(to);
  // Connected because mesh_wake calls send without naming a destination.
  if (::connect(wake->get(), reinterpret_cast<const sockaddr*>(&to), to_len) != 0)
    return base::Err{io_failure_from_errno(errno).text};

  const MeshPathPlan plan =
      plan_mesh_paths(start.established, start.primary_relay, start.other_relays, start.candidates);
  std::vector<mesh::PathSpec> specs;
  // Direct paths go in before relays; the relay binding below finds the relays by that order.
  for (const auto& a : plan.direct) specs.push_back({a, mesh::PathKind::Direct});
  for (const auto& a : plan.relays) specs.push_back({a, mesh::PathKind::Relay});

  // There is one key for each direction, and the states built from it for the main, input and
  // payload lanes differ by their epoch.
  const auto& send_key = start.keys.send_key(start.role);
  const auto& receive_key = start.keys.receive_key(start.role);
  mesh::MeshSession session{transport::SealState(send_key, lane_epoch(Lane::Main)),
                            transport::OpenState(receive_key, lane_epoch(Lane::Main))};
  auto made = mesh::make_mesh(mesh::MeshConfig{}, specs, std::move(session),
                              std::make_unique<BatchedMeshSocket>(std::move(start.socket)), socket_v6);
  if (!made) return base::Err{made.error().message()};

  auto state = std::make_unique<MeshLinkThread>(std::move(*made), receive_key);
  MeshLinkThread& t = *state;
  // The socket object now belongs to the mesh; this plain number serves for polling and receiving.
  t.socket_fd = fd;
  t.wake_source = wake_addr->unmapped();
  // Lane senders send on their own descriptor of the same socket, so that
  // it stays open for a send under way when the thread ends.
  t.direct = std::make_shared<MeshDirect>();
  // If duplicating fails the link still works: without a socket mesh_direct_route finds no route,
  // and lane datagrams go through the queues.
  if (const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); dup >= 0) t.direct->socket = std::make_shared<Fd>(dup);
  t.hello = std::move(start.hello);
  t.key_confirm = std::move(start.key_confirm);
  if (start.relay_bind) {
    // Relays start after the direct paths, so with two direct paths and one relay only index 2
    // gets the binding.
    for (std::size_t i = plan.direct.size(); i < t.mesh.paths.size(); ++i)
      mesh::mesh_send_on_path(t.mesh, i, *start.relay_bind);
  }

  MeshLinkHandle handle;
  handle.role = start.role;
  handle.keys = start.keys;
  handle.stats = t.stats;
  // Input is sealed by whichever thread sends it, under this state's lock. Main-lane packets have
  // no such state in the handle: they are queued unsealed, and the mesh thread seals them with the
  // session's own.
  handle.input_send = std::make_shared<LaneSendState>(send_key, lane_epoch(Lane::Input));
  auto part = std::make_shared<MeshPart>();
  part->stop = t.stop;
  part->wake_pending = t.wake_pending;
  part->paths = t.paths;
  part->direct = t.direct;
  part->wake = std::make_shared<Fd>(std::move(*wake));
  part->established = start.established.unmapped();
  part->established_direct = std::find(plan.relays.begin(), plan.relays.end(), part->established) == plan.relays.end();

  // One end of each channel goes to the thread and the other to the handle or its part. A side
  // that is destroyed shows up as Closed on the other, which is how blocked producers learn of the
  // end.
  auto [frames_tx, frames_rx] = make_channel<proto::Packet>(kMeshFrameQueueCapacity);
  auto [out_tx, out_rx] = make_channel<base::Bytes>(kMeshOutboundQueueCapacity);
  auto [media_tx, media_rx] = make_channel<proto::Packet>(kMediaQueueCapacity);
  auto [control_tx, control_rx] = make_channel<proto::Packet>(kControlQueueCapacity);
  auto [audio_tx, audio_rx] = make_channel<base::Bytes>(kAudioQueueCapacity);
  auto [audio_out_tx, audio_out_rx] = make_channel<base::Bytes>(kMeshAudioOutboundCapacity);
  part->frames = std::move(frames_tx);
  part->outbound = std::move(out_tx);
  t.frames = std::move(frames_rx);
  t.outbound = std::move(out_rx);
  t.media = std::move(media_tx);
  t.control = std::move(control_tx);
  t.audio = std::move(audio_tx);
  t.audio_outbound = std::move(audio_out_rx);
  handle.media = std::move(media_rx);
  handle.control = std::move(control_rx);
  handle.audio = std::move(audio_rx);
  handle.audio_outbound = std::move(audio_out_tx);
  // The payload lanes' batches share one crew of sealing helpers.
  auto seal_crew = make_link_crew("tr-link-seal");
  for (std::size_t i = 0; i < kPayloadLanes.size(); ++i) {
    // The index must mean the same lane in kPayloadLanes, t.lanes and handle.lanes, because
    // received datagrams are filed by payload_lane_index and flushed by position.
    const Lane lane = kPayloadLanes[i];
    auto [out_lane_tx, out_lane_rx] = make_channel<base::Bytes>(lane_queue_capacity(lane));
    auto [in_lane_tx, in_lane_rx] = make_channel<base::Bytes>(lane_queue_capacity(lane));
    // Runs against the payloads: the inbox receives spare buffers, and the side that reads the
    // lane holds the end that returns them.
    auto [spares_tx, spares_rx] = make_channel<base::Bytes>(kLaneSpareBuffers);
    t.lanes[i].outbound = std::move(out_lane_rx);
    t.lanes[i].inbound = std::move(in_lane_tx);
    t.inbox.use_spares(i, std::move(spares_rx));
    handle.lanes[i] =
        MeshLaneEnds{lane, std::move(out_lane_tx), std::move(in_lane_rx),
                     std::make_shared<LaneSendState>(send_key, lane_epoch(lane), seal_crew), std::move(spares_tx)};
  }

  std::shared_ptr<MeshLinkThread> owned(std::move(state));
  auto thread = base::spawn_named("tr-eng-mesh", [owned]() mutable {
    mesh_link_main(*owned);
    // The mesh (and with it the session socket), the queue ends and the lane
    // states go with the thread.
    owned.reset();
  });
  // The handle gets its part only after this point, so on failure its destructor has no thread to
  // stop or join.
  if (!thread) return base::Err{std::string(kThreadStartFailed) + thread.error()};
  part->thread = std::move(*thread);
  handle.part = std::move(part);
  return handle;
}

base::Result<LinkHandle, std::string> make_mesh_media_link(MeshLinkHandle handle) {
  // Comes before anything is moved out of the handle: if it fails, the handle still holds its part
  // and its destructor stops the thread.
  auto placeholder = bind_loopback_udp();
  if (!placeholder) return base::Err{placeholder.error().text};

  auto link = std::make_shared<MediaLink>();
  link->socket = std::make_shared<Fd>(std::move(*placeholder));
  link->path = std::make_shared<CurrentPath>();
  // The starting value follows the address the session was set up on, not a path the mesh has
  // chosen since.
  link->route =
      std::make_shared<std::atomic<std::uint8_t>>(handle.part->established_direct ? kRouteDirect : kRouteRelay);
  link->stats = handle.stats;
  // The mesh link's own flag: whoever watches the link's stop flag (stream
  // pumps, senders) keeps going for exactly as long as the mesh thread runs.
  link->stop = handle.part->stop;
  link->role = handle.role;
  link->keys = handle.keys;
  link->input_send = handle.input_send;
  link->media = std::move(handle.media);
  link->control = std::move(handle.control);
  link->audio = std::move(handle.audio);
  for (std::size_t i = 0; i < kPayloadLanes.size(); ++i) {
    auto& ends = handle.lanes[i];
    link->lanes[i] = LaneHandle{.lane = ends.lane,
                                .send = ends.send,
                                .inbound = std::move(ends.inbound),
                                .socket = link->socket,
                                .path = std::make_shared<CurrentPath>(),
                                .stats = link->stats,
                                .stop = handle.part->stop,
                                .mesh_outbound = std::move(ends.outbound),
                                .mesh = handle.part,
                                .spares = std::move(ends.spares)};
  }
  // Moved last, because the lines above still read the part. From here on the link holds it, and
  // the emptied handle no longer stops the thread when it goes.
  link->mesh = std::move(handle.part);
  return link;
}

base::Result<LinkHandle, std::string> start_mesh_media_link(MeshLinkStart start) {
  auto handle = start_mesh_link(std::move(start));
  if (!handle) return base::Err{std::move(handle).error()};
  return make_mesh_media_link(std::move(*handle));
}

// Only registers the starter; no socket is touched and no thread runs until that function is
// called.
void install_mesh_link() { set_mesh_link_starter(&start_mesh_media_link); }

}  // namespace tr::link
