/*
 * Carries a session's collaboration messages over its live remote link. attach_relay_link looks
 * the link up, keeps the session's relay while it is still up or starts another, and registers a
 * RelayLink with the session's document. Reliable messages pass through the relay's stream table
 * on the Coll lane, served by detached threads; unreliable ones go straight to the Pres lane as
 * datagrams and need no relay. Where both are held, the state's mutex is taken before the relay's.
 */
#include "tr/collab_host/relay.hpp"

#include <chrono>
#include <thread>

#include "tr/base/blake3.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/collab_host/state.hpp"
#include "tr/link/stream_pump.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::collab_host {
namespace {

using base::Err;
using collab::LinkError;

stream::StreamTableConfig relay_stream_config() {
  stream::StreamTableConfig c;
  // 31'536'000 seconds are 365 days.
  c.io_timeout = std::chrono::seconds(31'536'000);  // a relay stream waits as long as the relay lives
  c.max_payload = 1115;
  c.recv_window = 4'194'304;
  c.send_buffer = 4'194'304;
  c.initial_window = 65'536;
  c.max_window = 33'554'432;
  c.burst = 32;
  c.ack_every = 8;
  c.loss_recovery = true;
  return c;
}

std::string to_text(base::Bytes bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Depends on nothing but the prefix and the session id, so the same session gives the same id each
// time. The first eight digest bytes are read most significant first: 01 02 03 04 05 06 07 08
// becomes 0x0102030405060708.
std::uint64_t relay_connection_id(std::string_view session_id) {
  const std::string text = kConnectionIdPrefix + std::string(session_id);
  const auto digest = base::blake3(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

// The link is still empty when start_collab_relay gave up early, hence the null checks. The pump
// thread is detached and cannot be joined, so the shared flag is what tells it to stop.
CollabRelay::~CollabRelay() {
  if (link.shared && link.shared->table) stream::rstream_fail(*link.shared->table, kRelayReleasedText);
  pump_stop->store(true, std::memory_order_release);
}

// Call with the relay's mutex held, as attach_relay_link does. False means that the relay is not
// reused and a new one is started in its place.
bool relay_up(CollabRelay& relay) {
  if (!relay.link.shared) return false;
  if (relay.link.shared->down.load(std::memory_order_acquire)) return false;
  return !stream::stream_table_closed_reason(*relay.link.shared->table).has_value();
}

std::shared_ptr<CollabRelay> start_collab_relay(const link::LinkHandle& session_link, std::string_view session_id) {
  if (!session_link) return nullptr;
  // The viewer's side initiates, so the two sides number their streams apart.
  const bool initiator = session_link->role != transport::kRoleHost;
  auto table = stream::stream_table_new(link::make_lane_sink(link::link_lane(*session_link, link::Lane::Coll)),
                                        relay_connection_id(session_id), initiator, relay_stream_config());
  auto relay = std::make_shared<CollabRelay>();
  // The thread owns its lane and shares the table and the stop flag, but not the relay. It
  // therefore does not keep the relay alive, and both shared parts stay valid if the relay is
  // destroyed while the loop still runs.
  auto pump = base::spawn_named("tr-files-chan", [lane = link::link_lane(*session_link, link::Lane::Coll), table,
                                                  stop = relay->pump_stop]() mutable {
    link::stream_pump_loop(std::move(lane), std::move(table), std::move(stop));
  });
  if (!pump) {
    stream::rstream_fail(*table, kRelayReleasedText);
    return nullptr;
  }
  pump->detach();
  auto [relay_link, ends] = link::collab_relay_new(table);
  auto threads = link::collab_start_pumps(relay_link.shared, std::move(ends));
  // The first pump already runs detached here, so it has to be stopped by hand. relay->link is not
  // set yet, which means the relay's destructor could not reach the table to fail it.
  if (!threads) {
    stream::rstream_fail(*table, kRelayReleasedText);
    relay->pump_stop->store(true, std::memory_order_release);
    return nullptr;
  }
  threads->tx.detach();
  threads->rx.detach();
  relay->link = std::move(relay_link);
  return relay;
}

base::Result<void, LinkError> RelayLink::send(std::string message) {
  if (!relay_) return base::ok_result;  // a relay that could not start drops reliable traffic
  std::lock_guard lock(relay_->mutex);
  auto sent = link::collab_rel_send(relay_->link, base::Bytes(message.begin(), message.end()));
  if (!sent) return Err{LinkError{sent.error().text}};
  return base::ok_result;
}

// Two kinds of "no message" are kept apart: an error means the relay failed, an empty optional
// that nothing is waiting. A missing relay reads as the latter.
base::Result<std::optional<std::string>, LinkError> RelayLink::try_recv() {
  if (!relay_) return std::optional<std::string>();
  std::lock_guard lock(relay_->mutex);
  auto got = link::collab_rel_recv(relay_->link);
  if (!got) return Err{LinkError{got.error().text}};
  if (!*got) return std::optional<std::string>();
  return std::optional<std::string>(to_text(std::move(**got)));
}

// Uses neither the relay nor its mutex, so it also works on a link whose relay could not start.
base::Result<void, LinkError> RelayLink::send_unreliable(std::string message) {
  auto sent = link::link_send_datagram(
      datagrams_, base::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!sent) return Err{LinkError{std::move(sent.error())}};
  return base::ok_result;
}

base::Result<std::optional<std::string>, LinkError> RelayLink::try_recv_unreliable() {
  auto got = datagrams_.inbound.try_pop();
  if (!got) return std::optional<std::string>();
  return std::optional<std::string>(to_text(std::move(*got)));
}

bool attach_relay_link(const CollabEnv& env, std::string_view session_id, std::optional<u64> peer_actor) {
  if (!env.remote) return false;
  auto session_link = env.remote->live_link(session_id);
  if (!session_link || !*session_link) return false;
  link::LaneHandle datagrams = link::link_lane(**session_link, link::Lane::Pres);

  // Both are declared outside the locked block so that the old link and relay are destroyed after
  // the mutex is released.
  std::unique_ptr<collab::CollabLink> replaced;
  std::shared_ptr<CollabRelay> released;
  {
    std::lock_guard lock(env.state->mutex);
    auto& sessions = env.state->sessions;
    std::shared_ptr<CollabRelay> relay;
    if (auto it = sessions.find(std::string(session_id)); it != sessions.end() && it->second->relay) {
      std::lock_guard relay_lock(it->second->relay->mutex);
      if (relay_up(*it->second->relay)) relay = it->second->relay;
    }
    if (!relay) {
      // The session may have ended since the first look.
      if (auto again = env.remote->live_link(session_id); again && *again)
        relay = start_collab_relay(*again, session_id);
    }
    auto& session = find_or_create_session(env, session_id);
    // A session has at most one remote peer, so the old link leaves the document before the new
    // one is added.
    if (session.relay_peer) {
      replaced = session.doc.remove_link(*session.relay_peer);
      session.relay_peer.reset();
    }
    // When the running relay is kept, this is just a second reference to it and dropping it tears
    // nothing down.
    released = std::move(session.relay);
    session.relay = relay;
    session.relay_peer = session.doc.add_link(std::make_unique<RelayLink>(std::move(datagrams), relay), peer_actor,
                                              collab::LinkKind::Remote);
    spawn_collab_pump(env);
  }
  // A replaced relay goes here, outside the state's lock, when nothing else holds it.
  return true;
}

}  // namespace tr::collab_host
