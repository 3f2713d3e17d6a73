#pragma once
// Every collaboration session of the process, behind one mutex.
//
// A session is named by the id of a session this computer hosts or views and
// is made by its first user (a local link or a relay attach). It owns its
// document, link table and synchronisation state, its invite key and revoked
// nonces, and at most one relay to the other computer. Local links carry the
// front end's side: the back end emits "collab://wire" events to the pages and
// takes the pages' messages from the link's inbox, which the send commands
// fill without the state's lock.
//
// A session is freed, with its links, inboxes and relay, when its last link
// closes (local links and the relay link alike; the windows that show it hold
// local links, and a closed window's links are closed with it) or when its
// remote session ends. Freeing takes the invite key with it, so invites of a
// freed session no longer verify.
//
// One thread, "collab-pump", runs a synchronisation step for every session
// every 8 ms under the lock. Lock order: the state, then an inbox queue, a
// relay or the engine's session map; nothing takes the state while holding
// one of those.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/collab/doc.hpp"
#include "tr/collab/sync.hpp"
#include "tr/collab/wire.hpp"
#include "tr/collab/invite.hpp"

namespace tr::collab_host {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using collab::create_invite;
using collab::invite_clock_ms;
using collab::invite_mode_name;
using collab::InviteBook;
using collab::InviteClaims;
using collab::InviteError;
using collab::InviteMode;
using collab::kBadModeText;
using collab::parse_invite_mode;
using collab::revoke_invite;
using collab::verify_invite;

inline constexpr u64 kHostActor = 1;
inline constexpr u64 kMaxActorId = 9'007'199'254'740'991;  // 2^53 - 1: exact in the pages' numbers
inline constexpr std::size_t kMaxUnreliableQueued = 64;
inline constexpr std::size_t kMaxHandedInMessage = 1'048'576;
inline constexpr const char* kHostColor = "#3ccfb4";
inline constexpr const char* kDefaultHostName = "This computer";
inline constexpr const char* kWireEvent = "collab://wire";
inline constexpr const char* kWireUnreliableEvent = "collab://wire-unreliable";

struct CollabError {
  enum class Kind { ActorRange, TooLarge, UnknownLink };
  Kind kind = Kind::UnknownLink;
  std::string message() const;
  bool operator==(const CollabError&) const = default;
};

// Emits an event for one local link: {"link": handle, "msg": text}.
class CollabEmitter {
 public:
  virtual ~CollabEmitter() = default;
  virtual base::Result<void, std::string> emit(std::string_view event, u32 link, std::string_view message) = 0;
};

// The front end's messages to one local link, waiting for the pump. The
// unreliable queue keeps the newest kMaxUnreliableQueued.
struct LocalInbox {
  std::mutex reliable_mutex;
  std::deque<std::string> reliable;
  std::mutex unreliable_mutex;
  std::deque<std::string> unreliable;
};
void queue_reliable(LocalInbox& inbox, std::string message);
void queue_unreliable(LocalInbox& inbox, std::string message);

class LocalLink final : public collab::CollabLink {
 public:
  LocalLink(std::shared_ptr<CollabEmitter> emitter, std::shared_ptr<LocalInbox> inbox, u32 handle)
      : emitter_(std::move(emitter)), inbox_(std::move(inbox)), handle_(handle) {}
  base::Result<void, collab::LinkError> send(std::string message) override;
  base::Result<std::optional<std::string>, collab::LinkError> try_recv() override;
  base::Result<void, collab::LinkError> send_unreliable(std::string message) override;
  base::Result<std::optional<std::string>, collab::LinkError> try_recv_unreliable() override;

 private:
  base::Result<void, collab::LinkError> emit(std::string_view event, std::string message);
  std::shared_ptr<CollabEmitter> emitter_;
  std::shared_ptr<LocalInbox> inbox_;
  u32 handle_;
};

struct CollabRelay;  // relay.hpp

struct CollabSession {
  explicit CollabSession(std::string id);
  std::string id;
  collab::CollabDoc doc;
  collab::SyncState sync;
  InviteBook invites;                        // key and revoked nonces
  std::optional<u32> relay_peer;             // link id of the relay link
  std::unordered_map<u32, u32> local_links;  // handle -> link id
  std::shared_ptr<CollabRelay> relay;
};

struct RegistryEntry {
  std::string session_id;
  std::shared_ptr<LocalInbox> inbox;
  std::string window;  // the window whose page opened the link; may be empty
};

class CollabState {
 public:
  CollabState() = default;
  CollabState(const CollabState&) = delete;
  CollabState& operator=(const CollabState&) = delete;

  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<CollabSession>> sessions;
  std::unordered_map<u32, RegistryEntry> registry;
  u32 next_handle = 0;
  bool pump_started = false;
};

class RemoteSessions;  // relay.hpp

// What the collaboration operations reach beyond the state.
struct CollabEnv {
  std::shared_ptr<CollabState> state = std::make_shared<CollabState>();
  std::shared_ptr<CollabEmitter> emitter;
  std::shared_ptr<RemoteSessions> remote;  // none: no remote session is ever live
  // Whether an id names a session this computer hosts or views (loopback
  // included); the commands make collaboration state for no other id. None:
  // no session is live.
  std::function<bool(std::string_view session_id)> session_live;
  // This computer's name as other computers know it, which the host's
  // windows speak under; none: host_participant_name().
  std::function<std::string()> device_name;
  // Starts the pump with the first link; tests turn it off and call collab_pump_pass.
  bool start_pump = true;
  // Where "collab link {} error: {}" lines go; standard error when empty.
  std::function<void(const std::string&)> report;
};

// `TR_DEVICE_NAME` when set and valid UTF-8 (empty included), else "This computer".
std::string host_participant_name();

// env.device_name's answer, or host_participant_name() without one.
std::string device_name_of(const CollabEnv& env);

// With the state locked.
CollabSession& find_or_create_session(const CollabEnv& env, std::string_view session_id);

// Opens a local link for the page of `window`; the session's Hello is emitted
// for the new handle before this returns.
base::Result<u32, CollabError> open_collab_session(const CollabEnv& env, std::string_view session_id, u64 actor,
                                                   std::string_view window = {});
base::Result<std::shared_ptr<LocalInbox>, CollabError> find_collab_link(CollabState& state, u32 handle);
// Checks the size, finds the link and queues; collab_send / collab_send_unreliable.
base::Result<void, CollabError> hand_in(CollabState& state, u32 handle, std::string message, bool reliable);
// An unknown handle is ignored. The session goes when this was its last link.
void close_local_link(const CollabEnv& env, u32 handle);
// Closes every local link a window's page opened (the window has gone).
void close_window_links(const CollabEnv& env, std::string_view window);
// The remote session of this id has ended: its collaboration session goes,
// with every link, inbox and the relay.
void end_collab_session(const CollabEnv& env, std::string_view session_id);

// Actor 1 is this computer's own; above 2^53 - 1 a page cannot name it.
bool actor_allowed(u64 actor);

// One synchronisation step for every session, under the lock.
void collab_pump_pass(const CollabEnv& env);
// Starts "collab-pump" once per state (when env.start_pump). The thread holds
// the state weakly and ends when it is gone.
void spawn_collab_pump(const CollabEnv& env);

// An emitter over an event function (the application's event sink).
using EventFn = std::function<base::Result<void, std::string>(std::string_view event, std::string_view payload_json)>;
std::shared_ptr<CollabEmitter> make_event_emitter(EventFn emit);
std::string wire_event_payload(u32 link, std::string_view message);

}  // namespace tr::collab_host
