/*
 * Keeps the collaboration sessions and the links that local windows open to them. A link lives in
 * two places, the registry by handle and its session's document, and both share one inbox: hand_in
 * fills it, and LocalLink hands its messages to the document, while outgoing messages leave as
 * events through the emitter. A detached pump thread steps the sync of the sessions at short
 * intervals. The state's mutex guards sessions, registry and handle counter; each inbox queue has
 * its own, so queueing does not hold up the state.
 */
#include "tr/collab_host/state.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tr/base/json_text.hpp"
#include "tr/base/random.hpp"
#include "tr/base/thread.hpp"
#include "tr/base/utf8.hpp"
#include "tr/collab_host/relay.hpp"

namespace tr::collab_host {
namespace {

using base::Err;
using collab::LinkError;

// The pause between passes, not a fixed rate: the time a pass takes comes on top, so there are at
// most 125 passes a second.
constexpr auto kPumpPeriod = std::chrono::milliseconds(8);

[[noreturn]] void unrecoverable(const char* what) {
  std::fprintf(stderr, "tovak-remote: internal error: %s\n", what);
  std::abort();
}

// A lossy conversion replaces bad bytes, so text that comes back unchanged was valid.
bool valid_utf8(std::string_view text) { return base::utf8_lossy(text) == text; }

std::optional<std::string> pop(std::mutex& mutex, std::deque<std::string>& queue) {
  std::lock_guard lock(mutex);
  if (queue.empty()) return std::nullopt;
  std::string front = std::move(queue.front());
  queue.pop_front();
  return front;
}

// With the state locked: the session goes when nothing links to it any more.
void free_if_unlinked(CollabState& state, const std::string& session_id) {
  auto it = state.sessions.find(session_id);
  if (it == state.sessions.end()) return;
  // A relay peer keeps the session even after its last local link has closed. Once erased, a
  // session opened under the same id starts with a new document and a new invite key.
  if (it->second->local_links.empty() && !it->second->relay_peer) state.sessions.erase(it);
}

// With the state locked: removes a registered local link and hands back its
// registry entry, to be released after the lock.
std::optional<RegistryEntry> unregister_local_link(CollabState& state, u32 handle) {
  auto reg = state.registry.find(handle);
  if (reg == state.registry.end()) return std::nullopt;
  RegistryEntry entry = std::move(reg->second);
  state.registry.erase(reg);
  if (auto s = state.sessions.find(entry.session_id); s != state.sessions.end()) {
    auto& session = *s->second;
    if (auto l = session.local_links.find(handle); l != session.local_links.end()) {
      // Copied out first, because erasing the entry invalidates the iterator.
      const u32 link_id = l->second;
      session.local_links.erase(l);
      (void)session.doc.remove_link(link_id);
    }
  }
  // The entry still shares the inbox, so messages left in the queue outlive the link removed above
  // and are freed by the caller.
  return entry;
}

}  // namespace

std::string CollabError::message() const {
  switch (kind) {
    case Kind::ActorRange: return "actor id reserved or out of range";
    case Kind::TooLarge: return "message too large";
    case Kind::UnknownLink: return "unknown link";
  }
  return "unknown link";
}

void queue_reliable(LocalInbox& inbox, std::string message) {
  std::lock_guard lock(inbox.reliable_mutex);
  inbox.reliable.push_back(std::move(message));
}

// A full queue loses its oldest message, so a slow reader finds the latest ones and the queue
// never exceeds kMaxUnreliableQueued.
void queue_unreliable(LocalInbox& inbox, std::string message) {
  std::lock_guard lock(inbox.unreliable_mutex);
  if (inbox.unreliable.size() >= kMaxUnreliableQueued) inbox.unreliable.pop_front();
  inbox.unreliable.push_back(std::move(message));
}

// The text is checked before it reaches the emitter, which may place it in a JSON string as
// make_event_emitter does. The handle goes along so that the receiver can tell which link the
// message belongs to.
base::Result<void, LinkError> LocalLink::emit(std::string_view event, std::string message) {
  if (!valid_utf8(message)) return Err{LinkError{"invalid data: message is not valid UTF-8"}};
  auto sent = emitter_->emit(event, handle_, message);
  if (!sent) return Err{LinkError{std::move(sent.error())}};
  return base::ok_result;
}

base::Result<void, LinkError> LocalLink::send(std::string message) { return emit(kWireEvent, std::move(message)); }

base::Result<void, LinkError> LocalLink::send_unreliable(std::string message) {
  return emit(kWireUnreliableEvent, std::move(message));
}

base::Result<std::optional<std::string>, LinkError> LocalLink::try_recv() {
  return pop(inbox_->reliable_mutex, inbox_->reliable);
}

base::Result<std::optional<std::string>, LinkError> LocalLink::try_recv_unreliable() {
  return pop(inbox_->unreliable_mutex, inbox_->unreliable);
}

CollabSession::CollabSession(std::string session_id) : id(std::move(session_id)), doc(kHostActor, kHostActor) {}

// An unset or badly encoded variable gives the default name, but one that is set and empty is
// returned as an empty name.
std::string host_participant_name() {
  const char* value = std::getenv("TR_DEVICE_NAME");
  if (value != nullptr && valid_utf8(value)) return value;
  return kDefaultHostName;
}

std::string device_name_of(const CollabEnv& env) {
  return env.device_name ? env.device_name() : host_participant_name();
}

// Call with the state's mutex held. The returned reference is good for as long as the session
// stays in the map, so it must not be kept past the lock.
CollabSession& find_or_create_session(const CollabEnv& env, std::string_view session_id) {
  auto& sessions = env.state->sessions;
  if (auto it = sessions.find(std::string(session_id)); it != sessions.end()) return *it->second;
  auto session = std::make_unique<CollabSession>(std::string(session_id));
  session->sync.report = env.report;
  (void)session->doc.local_op(collab::Join{host_participant_name(), kHostColor});
  // The host's own Join must be the first log entry; an empty log means the document turned it
  // down, and the program stops.
  if (session->doc.log().empty()) unrecoverable("local op is always admissible");
  session->invites.session_id = session->id;
  base::random_bytes(session->invites.key);
  // Taken before the move below. The map receives the pointer and the session itself stays where
  // it is, so the reference remains valid.
  auto& kept = *session;
  sessions.emplace(std::string(session_id), std::move(session));
  return kept;
}

// The tests pin the edges: 0 and 9007199254740991 are accepted, 1 and 9007199254740992 are
// refused.
bool actor_allowed(u64 actor) { return actor != kHostActor && actor <= kMaxActorId; }

base::Result<u32, CollabError> open_collab_session(const CollabEnv& env, std::string_view session_id, u64 actor,
                                                   std::string_view window) {
  if (!actor_allowed(actor)) return Err{CollabError{CollabError::Kind::ActorRange}};
  std::optional<RegistryEntry> replaced;
  u32 handle = 0;
  {
    std::lock_guard lock(env.state->mutex);
    auto& state = *env.state;
    // Incremented before use, so the first handle of a fresh state is 1.
    handle = ++state.next_handle;
    // After a wrap the handle may still be in use: that link is closed first.
    replaced = unregister_local_link(state, handle);
    auto inbox = std::make_shared<LocalInbox>();
    state.registry[handle] = RegistryEntry{std::string(session_id), inbox, std::string(window)};
    auto& session = find_or_create_session(env, session_id);
    const u32 link_id =
        session.doc.add_link(std::make_unique<LocalLink>(env.emitter, inbox, handle), actor, collab::LinkKind::Local);
    session.local_links[handle] = link_id;
    spawn_collab_pump(env);
  }
  return handle;
}

// The shared pointer keeps the inbox alive after the lock is released, even if the link closes in
// between. A message queued then is dropped along with the inbox.
base::Result<std::shared_ptr<LocalInbox>, CollabError> find_collab_link(CollabState& state, u32 handle) {
  std::lock_guard lock(state.mutex);
  auto it = state.registry.find(handle);
  if (it == state.registry.end()) return Err{CollabError{CollabError::Kind::UnknownLink}};
  return it->second.inbox;
}

base::Result<void, CollabError> hand_in(CollabState& state, u32 handle, std::string message, bool reliable) {
  // Size is checked before the handle, so an oversized message to an unknown link answers
  // TooLarge. A message of exactly kMaxHandedInMessage bytes passes.
  if (message.size() > kMaxHandedInMessage) return Err{CollabError{CollabError::Kind::TooLarge}};
  auto inbox = find_collab_link(state, handle);
  if (!inbox) return Err{inbox.error()};
  if (reliable) {
    queue_reliable(**inbox, std::move(message));
  } else {
    queue_unreliable(**inbox, std::move(message));
  }
  return base::ok_result;
}

// An unknown or already closed handle is ignored, so closing twice does no harm.
void close_local_link(const CollabEnv& env, u32 handle) {
  std::optional<RegistryEntry> entry;
  {
    std::lock_guard lock(env.state->mutex);
    entry = unregister_local_link(*env.state, handle);
    if (entry) free_if_unlinked(*env.state, entry->session_id);
  }
  // The inbox, with whatever is still queued, goes here, outside the lock.
}

void close_window_links(const CollabEnv& env, std::string_view window) {
  std::vector<RegistryEntry> entries;
  {
    std::lock_guard lock(env.state->mutex);
    auto& state = *env.state;
    // Handles are collected first because unregistering erases from the registry, which must not
    // happen while the loop walks it. Links opened without a window name are never matched, not
    // even by an empty name.
    std::vector<u32> handles;
    for (const auto& [handle, entry] : state.registry)
      if (!entry.window.empty() && entry.window == window) handles.push_back(handle);
    for (u32 handle : handles) {
      if (auto entry = unregister_local_link(state, handle)) {
        free_if_unlinked(state, entry->session_id);
        entries.push_back(std::move(*entry));
      }
    }
  }
}

// Unlike closing links one by one, this drops the session even while a relay peer is attached.
// Registry entries go first, so no handle is left that points at a session already gone.
void end_collab_session(const CollabEnv& env, std::string_view session_id) {
  std::vector<RegistryEntry> entries;
  std::unique_ptr<CollabSession> gone;
  {
    std::lock_guard lock(env.state->mutex);
    auto& state = *env.state;
    for (auto it = state.registry.begin(); it != state.registry.end();) {
      if (it->second.session_id == session_id) {
        entries.push_back(std::move(it->second));
        it = state.registry.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = state.sessions.find(std::string(session_id)); it != state.sessions.end()) {
      gone = std::move(it->second);
      state.sessions.erase(it);
    }
    // The session's links and relay go with it, still under the lock: the
    // relay fails its endpoint, which touches only the relay's own parts.
    gone.reset();
  }
}

// The mutex is held for the whole pass, so opening, closing and handing in wait until the sessions
// have been stepped.
void collab_pump_pass(const CollabEnv& env) {
  std::lock_guard lock(env.state->mutex);
  for (auto& [id, session] : env.state->sessions) collab::collab_sync_step(session->doc, session->sync);
}

// Call with the state's mutex held: it keeps two callers from both seeing pump_started unset and
// starting two threads. Without start_pump no thread runs and collab_pump_pass has to be called
// directly.
void spawn_collab_pump(const CollabEnv& env) {
  auto& state = *env.state;
  if (!env.start_pump || state.pump_started) return;
  state.pump_started = true;
  CollabEnv pump_env = env;
  std::weak_ptr<CollabState> weak = env.state;
  // The copied environment must not own the state, or the thread would keep it alive and the loop
  // would never end.
  pump_env.state.reset();
  auto thread = base::spawn_named("collab-pump", [pump_env, weak]() mutable {
    for (;;) {
      std::this_thread::sleep_for(kPumpPeriod);  // resumes after signals for the time left
      // The state is owned just for the length of one pass. Once all other owners are gone the
      // lock yields null and the thread ends.
      pump_env.state = weak.lock();
      if (!pump_env.state) return;
      collab_pump_pass(pump_env);
      pump_env.state.reset();
    }
  });
  if (!thread) unrecoverable("spawn collab pump");
  thread->detach();
}

// The message is embedded as a JSON string, not as an object: link 1 with the message {} gives
// {"link":1,"msg":"{}"}, so the receiver has to parse msg separately.
std::string wire_event_payload(u32 link, std::string_view message) {
  std::string out = "{\"link\":" + std::to_string(link) + ",\"msg\":";
  base::append_json_string(out, message);
  out += '}';
  return out;
}

std::shared_ptr<CollabEmitter> make_event_emitter(EventFn emit) {
  class EventEmitter final : public CollabEmitter {
   public:
    explicit EventEmitter(EventFn f) : f_(std::move(f)) {}
    base::Result<void, std::string> emit(std::string_view event, u32 link, std::string_view message) override {
      return f_(event, wire_event_payload(link, message));
    }

   private:
    EventFn f_;
  };
  return std::make_shared<EventEmitter>(std::move(emit));
}

}  // namespace tr::collab_host
