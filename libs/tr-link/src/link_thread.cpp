/*
 * Runs the receiving half of a single-path link. start_link_thread prepares the socket, creates
 * the channels and shared state, keeps one set of ends in the MediaLink and gives the other to a
 * LinkReceiver run by the new thread. Each round of link_thread_main fires due timers, waits for
 * input, sorts a batch through handle_in_place and then flushes the payload lanes held back. Main
 * and input packets are opened and queued at once. A move off the relay starts at the host, when a
 * probe reply arrives from another address; the controller follows once the host's main-lane
 * packets come from there.
 */
#include "link_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/link/link.hpp"
#include "tr/transport/crypto.hpp"

namespace tr::link {

namespace {

constexpr std::size_t kHelloSessionIdOffset = 5;

transport::OpenState lane_open_state(const transport::SymmetricKey& key, Lane lane) {
  return transport::OpenState(key, lane_epoch(lane));
}

}  // namespace

bool is_hello_for_session(base::ByteView datagram, base::ByteView our_hello) {
  auto hello = transport::KeyExchangeHello::parse(datagram);
  if (!hello) return false;
  // Our hello carries its session id at a fixed offset, and this check keeps the comparison inside
  // it. If no hello was configured it is empty, so nothing matches and nothing is resent.
  if (our_hello.size() < kHelloSessionIdOffset + hello->session_id.size()) return false;
  return std::equal(hello->session_id.begin(), hello->session_id.end(), our_hello.begin() + kHelloSessionIdOffset);
}

// The later members read their keys from p_, which is declared first and so already holds the
// moved parameters. Probe and ping are due at once. The hello time is set back a second, more than
// the 200 ms resend gap, so the first repeated hello need not wait; the saturating subtraction
// keeps a clock below one second from wrapping.
LinkReceiver::LinkReceiver(LinkThreadParams params, std::uint64_t now_us)
    : p_(std::move(params)),
      start_us_(now_us),
      next_probe_us_(now_us),
      next_ping_us_(now_us),
      last_hello_resend_us_(base::saturating_sub(now_us, 1'000'000)),
      open_main_(lane_open_state(p_.receive_key, Lane::Main)),
      open_path_(lane_open_state(p_.receive_key, Lane::Path)),
      open_input_(lane_open_state(p_.receive_key, Lane::Input)),
      inbox_(p_.receive_key, make_link_crew("tr-link-open")),
      seal_path_(p_.send_key, lane_epoch(Lane::Path)) {
  for (std::size_t i = 0; i < p_.spares.size(); ++i) inbox_.use_spares(i, std::move(p_.spares[i]));
}

void LinkReceiver::send(const SocketAddr& to, base::ByteView datagram) {
  // Control traffic of the link: a lost one is replaced by the next round.
  (void)send_to(p_.socket->get(), to, datagram);
}

// Without an echo the list carries this packet's own count; a reply passes the requester's number
// instead. Replies use up a sequence as well. The counter advances before the packet is built, so
// the first packet has sequence 1 and lists 0.
base::Bytes LinkReceiver::seal_path_packet(std::uint32_t kind, std::optional<std::uint32_t> echo) {
  std::uint32_t n = path_sequence_++;
  proto::Nack list;
  list.sequences = {kind, echo.value_or(n)};
  return transport::seal_datagram(seal_path_, proto::Packet{path_sequence_, std::move(list)});
}

// The reference is to the cached copy, which a later call overwrites after a move, so compare it
// straight away rather than keep it. The stored version starts empty, which makes the first call
// read the path.
const std::optional<SocketAddr>& LinkReceiver::current_path() {
  const std::uint64_t version = p_.path->version();
  if (path_copy_version_ != version) {
    // The version first: a move after it shows as a newer version next time.
    path_copy_version_ = version;
    path_copy_ = p_.path->get();
  }
  return path_copy_;
}

void LinkReceiver::move_path(const SocketAddr& to, const char* reason, std::uint64_t now_us) {
  p_.path->set(to);
  // Only the primary relay's address counts as the relay route; with none configured, every move
  // is to a direct one.
  std::uint8_t route = p_.primary_relay && *p_.primary_relay == to ? kRouteRelay : kRouteDirect;
  std::uint8_t before = p_.route->exchange(route, std::memory_order_acq_rel);
  // Recorded when a move leaves the relay for a direct path. The added 1 keeps the figure above
  // zero even in the first millisecond: a switch 2,500,000 us after the start stores 2501.
  if (before == kRouteRelay && route == kRouteDirect)
    p_.stats->direct_switch_ms.store((now_us - start_us_) / 1000 + 1, std::memory_order_relaxed);
  p_.stats->path_moves.fetch_add(1, std::memory_order_relaxed);
  if (p_.debug) base::diag_with_prefix("", "link: path moved to " + to.to_string() + " (" + reason + ")");
}

void LinkReceiver::run_timers(std::uint64_t now_us) {
  // Probing goes on only while the route is the relay: every 400 ms for the first 15 s, then every
  // 3 s. The next round is counted from now, not from the missed deadline, so a late wake-up does
  // not set off a burst.
  if (p_.route->load(std::memory_order_acquire) == kRouteRelay && !p_.candidates.empty() && now_us >= next_probe_us_) {
    bool early = now_us - start_us_ < kFastProbeSpanUs;
    next_probe_us_ = now_us + (early ? kFastProbePeriodUs : kSlowProbePeriodUs);
    for (const auto& candidate : p_.candidates) send(candidate, seal_path_packet(kProbeRequest, std::nullopt));
  }
  if (now_us >= next_ping_us_) {
    next_ping_us_ = now_us + kPingPeriodUs;
    if (auto to = p_.path->get()) send(*to, encode_ping(now_us));
  }
}

// Replays are counted per lane; a failure of any other kind goes to the one shared counter.
void LinkReceiver::count_open_failure(const transport::TransportError& e, bool input_lane) {
  if (e.kind == transport::TransportError::Kind::Replayed)
    (input_lane ? p_.stats->input_replays : p_.stats->replays).fetch_add(1, std::memory_order_relaxed);
  else
    p_.stats->open_failures.fetch_add(1, std::memory_order_relaxed);
}

// False comes back only when the input channel has closed. A datagram that cannot be opened or
// finds the queue full is dropped and the thread goes on.
bool LinkReceiver::handle_lane(Lane lane, std::span<std::uint8_t> datagram, const SocketAddr& from,
                               std::uint64_t now_us) {
  if (lane == Lane::Path) {
    auto opened = transport::open_datagram(open_path_, datagram);
    if (!opened) return true;
    const auto* list = opened->get<proto::Nack>();
    if (list == nullptr || list->sequences.empty()) return true;
    std::optional<std::uint32_t> n;
    if (list->sequences.size() >= 2) n = list->sequences[1];
    // A request is answered to the address it came from, not to the current path, since the reply
    // has to travel the route being tested. It echoes the request's number, or 0 if the list held
    // only the kind.
    if (list->sequences[0] == kProbeRequest) {
      send(from, seal_path_packet(kProbeReply, n.value_or(0)));
    } else if (list->sequences[0] == kProbeReply && p_.role == transport::kRoleHost &&
               p_.route->load(std::memory_order_acquire) == kRouteRelay &&
               !(p_.primary_relay && *p_.primary_relay == from)) {
      // A reply that opened shows that this address can be reached and answers. The move sets the
      // route to direct, so replies arriving later from other candidates fail the relay test above
      // and change nothing.
      move_path(from, "direct path validated", now_us);
    }
    return true;
  }
  if (lane == Lane::Input) {
    auto opened = transport::open_datagram(open_input_, datagram);
    if (!opened) {
      count_open_failure(opened.error(), true);
      return true;
    }
    p_.stats->datagrams_received.fetch_add(1, std::memory_order_relaxed);
    p_.stats->bytes_received.fetch_add(datagram.size(), std::memory_order_relaxed);
    switch (p_.control.try_push(std::move(*opened))) {
      case PushResult::Accepted: return true;
      case PushResult::Full: p_.stats->dropped.fetch_add(1, std::memory_order_relaxed); return true;
      case PushResult::Closed: return false;
    }
    return true;
  }
  auto index = payload_lane_index(lane);
  if (!index) return true;
  // The datagram is still unopened here, so a replay or a failure is only found and counted in
  // flush().
  inbox_.hold(*index, datagram);
  return true;
}

// Nothing is returned to the thread, so a payload lane cannot end it the way a closed media or
// input channel does; losses show up in the counters alone.
void LinkReceiver::flush() {
  auto& l = p_.lanes;
  const auto flushed = inbox_.flush({&l[0], &l[1], &l[2], &l[3]});
  const std::size_t dropped = flushed.dropped + flushed.evicted;
  if (dropped > 0) p_.stats->dropped.fetch_add(dropped, std::memory_order_relaxed);
  if (flushed.replayed > 0) p_.stats->replays.fetch_add(flushed.replayed, std::memory_order_relaxed);
  if (flushed.failed > 0) p_.stats->open_failures.fetch_add(flushed.failed, std::memory_order_relaxed);
}

// Takes whatever handle_in_place did not claim, from any address. Opening comes first, so a packet
// that fails it is counted but can neither move the path nor reach the media queue.
bool LinkReceiver::handle_main(base::ByteView datagram, const SocketAddr& from, std::uint64_t now_us) {
  auto opened = transport::open_datagram(open_main_, datagram);
  if (!opened) {
    count_open_failure(opened.error(), false);
    return true;
  }
  // The controller follows the host to wherever its media now come from; the
  // packet opened with the session's keys, so only the peer can move us.
  if (p_.role == transport::kRoleController && current_path() != from) move_path(from, "host's choice", now_us);
  p_.stats->datagrams_received.fetch_add(1, std::memory_order_relaxed);
  p_.stats->bytes_received.fetch_add(datagram.size(), std::memory_order_relaxed);
  switch (p_.media.try_push(std::move(*opened))) {
    case PushResult::Accepted: return true;
    case PushResult::Full: p_.stats->dropped.fetch_add(1, std::memory_order_relaxed); return true;
    case PushResult::Closed: return false;
  }
  return true;
}

bool LinkReceiver::handle_datagram(base::ByteView datagram, const SocketAddr& from, std::uint64_t now_us) {
  // Handling needs a writable buffer and the caller's view is read-only, hence the copy. The flush
  // must precede the return because held payload datagrams lie in scratch_, which the next call
  // overwrites.
  scratch_.assign(datagram.begin(), datagram.end());
  const bool go_on = handle_in_place(scratch_, from, now_us);
  flush();
  return go_on;
}

bool LinkReceiver::handle_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, std::uint64_t now_us) {
  const auto& current = current_path();
  // Audio, hellos and keepalives are taken only from the current address. Lane packets pass from
  // any address, because probes and the media of a host that has moved arrive from new ones.
  const bool from_current = current && *current == from;

  // Audio is queued as it arrived, without being opened here. A closed audio channel counts as a
  // drop and does not end the thread.
  if (!datagram.empty() && datagram[0] == kAudioDatagramMarker && from_current) {
    if (p_.audio.try_push(base::Bytes(datagram.begin(), datagram.end())) != PushResult::Accepted)
      p_.stats->dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The epoch field selects the lane. Datagrams of the main lane, or of no known lane, fall
  // through to the checks below and reach handle_main if none of them matches.
  if (datagram.size() >= proto::kHeaderSize) {
    auto lane = lane_of_epoch(base::get_u32le(datagram, proto::kEpochOffset));
    if (lane && *lane != Lane::Main) return handle_lane(*lane, datagram, from, now_us);
  }

  if (from_current && datagram.size() >= 4) {
    if (has_magic(datagram, transport::KeyExchangeHello::kMagic)) {
      // The time is stamped only when a resend goes out, so hellos of another session do not use
      // up the gap.
      if (now_us - last_hello_resend_us_ > kHelloResendGapUs && is_hello_for_session(datagram, p_.hello)) {
        last_hello_resend_us_ = now_us;
        send(from, p_.hello);
        send(from, p_.key_confirm);
      }
      return true;
    }
    // A repeated confirmation needs no answer; it is consumed here so that handle_main does not
    // try to open it as a packet.
    if (has_magic(datagram, transport::KeyConfirm::kMagic)) return true;
    if (auto ping = parse_ping(datagram)) {
      send(from, encode_pong(*ping, now_us));
      return true;
    }
    if (has_magic(datagram, kPongMagic)) {
      if (auto pong = parse_pong(datagram); pong && apply_pong(keepalive_, *pong, now_us)) {
        auto& s = *p_.stats;
        s.rtt_us.store(keepalive_.rtt_us, std::memory_order_relaxed);
        // A new sample weighs one eighth: a smoothed 8000 and a sample of 16000 give (56000 +
        // 16000) / 8 = 9000. Zero stands for no sample yet, so the first is taken whole.
        std::uint64_t srtt = s.srtt_us.load(std::memory_order_relaxed);
        s.srtt_us.store(srtt == 0 ? keepalive_.rtt_us : (7 * srtt + keepalive_.rtt_us) / 8, std::memory_order_relaxed);
        s.min_rtt_us.store(keepalive_.min_rtt_us, std::memory_order_relaxed);
        s.clock_offset_us.store(keepalive_.clock_offset_us, std::memory_order_relaxed);
        // Stored with release after the offset, so a reader that sees true through an acquire load
        // also sees an offset written before it.
        s.clock_offset_valid.store(keepalive_.offset_known, std::memory_order_release);
        s.last_pong_us.store(now_us, std::memory_order_relaxed);
      }
      return true;
    }
  }
  return handle_main(datagram, from, now_us);
}

void link_thread_main(LinkReceiver& receiver) {
  base::raise_thread_priority();
  int fd = receiver.params().socket->get();
  // One batch of datagrams per wake-up, received into buffers made once and
  // opened where they lie.
  BatchReceiver batch(fd);
  // Timers run before each wait, and the wait lasts at most 50 ms, so pings and the stop flag are
  // attended to even when nothing arrives. A timeout or a failed poll just begins another round.
  while (!receiver.should_stop()) {
    receiver.run_timers(base::monotonic_us());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kLinkPollWaitUs / 1000));
    if (ready <= 0) continue;
    const std::uint64_t now = base::monotonic_us();
    const long got = batch.receive([&](std::span<std::uint8_t> datagram, const SocketAddr& from) {
      return receiver.handle_in_place(datagram, from, now);
    });
    // Must come before the next receive, which reuses the buffers the held datagrams lie in, and
    // before the return, so that those of the last batch are still handed on.
    receiver.flush();
    if (got < 0) return;
  }
}

base::Result<LinkHandle, std::string> start_link_thread(LinkStart start) {
  int fd = start.socket.get();
  // A zero timeout clears any receive timeout left on the socket. It is made non-blocking as well,
  // because the thread does its waiting in poll and must not get stuck in a receive.
  timeval no_timeout{};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) != 0)
    return base::Err{io_failure_from_errno(errno).text};
  size_session_socket_buffers(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::Err{io_failure_from_errno(errno).text};

  auto link = std::make_shared<MediaLink>();
  // Socket, path and route are shared from here on, so when the thread moves the path, the lane
  // handles see the new address without being told.
  link->socket = std::make_shared<Fd>(std::move(start.socket));
  link->path = std::make_shared<CurrentPath>(start.remote);
  link->route = std::make_shared<std::atomic<std::uint8_t>>(start.is_relay ? kRouteRelay : kRouteDirect);
  link->role = start.role;
  link->keys = start.keys;
  const auto& send_key = start.keys.send_key(start.role);
  // All lanes seal with the same key but each under its own epoch, which the receiving side uses
  // to tell them apart.
  link->main_send = std::make_shared<LaneSendState>(send_key, lane_epoch(Lane::Main));
  link->input_send = std::make_shared<LaneSendState>(send_key, lane_epoch(Lane::Input));

  LinkThreadParams params;
  params.socket = link->socket;
  params.path = link->path;
  params.route = link->route;
  params.primary_relay = start.primary_relay;
  params.candidates = std::move(start.candidates);
  params.role = start.role;
  params.send_key = send_key;
  params.receive_key = start.keys.receive_key(start.role);
  params.hello = std::move(start.hello);
  params.key_confirm = std::move(start.key_confirm);
  params.stats = link->stats;
  params.stop = link->stop;
  params.debug = start.debug;

  // The thread gets the sending ends and the link the receiving ones. Once the media or control
  // receiver is gone, the next push reports Closed and the thread ends.
  auto [media_tx, media_rx] = make_channel<proto::Packet>(kMediaQueueCapacity);
  auto [control_tx, control_rx] = make_channel<proto::Packet>(kControlQueueCapacity);
  auto [audio_tx, audio_rx] = make_channel<base::Bytes>(kAudioQueueCapacity);
  params.media = std::move(media_tx);
  params.control = std::move(control_tx);
  params.audio = std::move(audio_tx);
  link->media = std::move(media_rx);
  link->control = std::move(control_rx);
  link->audio = std::move(audio_rx);
  // The payload lanes' batches share one crew of sealing helpers.
  auto seal_crew = make_link_crew("tr-link-seal");
  for (std::size_t i = 0; i < kPayloadLanes.size(); ++i) {
    Lane lane = kPayloadLanes[i];
    auto [tx, rx] = make_channel<base::Bytes>(lane_queue_capacity(lane));
    // This channel runs the other way: the lane's consumer returns used buffers through its
    // handle, and the receiver passes its end to the inbox.
    auto [spares_tx, spares_rx] = make_channel<base::Bytes>(kLaneSpareBuffers);
    params.lanes[i] = std::move(tx);
    params.spares[i] = std::move(spares_rx);
    link->lanes[i] = LaneHandle{.lane = lane,
                                .send = std::make_shared<LaneSendState>(send_key, lane_epoch(lane), seal_crew),
                                .inbound = std::move(rx),
                                .socket = link->socket,
                                .path = link->path,
                                .stats = link->stats,
                                .stop = link->stop,
                                .spares = std::move(spares_tx)};
  }

  auto receiver = std::make_shared<LinkReceiver>(std::move(params), base::monotonic_us());
  auto thread = base::spawn_named("tr-eng-link", [receiver]() mutable {
    link_thread_main(*receiver);
    // The thread's channel ends and shared references go with it.
    receiver.reset();
  });
  if (!thread) return base::Err{"Could not start the link thread: " + thread.error()};
  link->link_thread = std::move(*thread);
  return link;
}

}  // namespace tr::link
