/*
 * Serves the device's identity, settings and sessions, from the local store or, while hosting is
 * present and not refused, from the rendezvous service as well. Sessions with other computers sit
 * in a table shared with the host loop and loopback ones in a private table, each under its own
 * mutex. Ending a session by its id takes the entry out of its table under the lock, stops its
 * threads after the lock is let go, and writes the recent list before listeners are told. Store
 * changes go through change_store under a file lock, because another process may write the same
 * file. A full shutdown stops the host loop first, or it could add sessions behind it.
 */
#include "tr/engine/engine.hpp"
#include "tr/engine/connect.hpp"
#include "tr/engine/remote.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"

namespace tr::engine {
namespace {

using base::Err;

constexpr std::string_view kSessionEnded = "That session has already ended.";
constexpr std::string_view kNotHosted = "This computer hosts no session with that id.";
constexpr std::string_view kNeedsPassword = "Set an unattended-access password first.";
constexpr std::string_view kNotAvailableSuffix =
    " is not available yet: this build streams a local loopback session only.";
// Stands both in the display list and as the active display of a remote session, so the two always
// name the same entry.
constexpr std::string_view kRemoteDisplayId = "remote-0";

EngineError error(EngineError::Kind kind, std::string text) { return EngineError{kind, std::move(text)}; }

Err<EngineError> not_available(std::string_view feature) {
  return Err{error(EngineError::Kind::NotAvailable, std::string(feature) + std::string(kNotAvailableSuffix))};
}

Err<EngineError> session_ended() { return Err{error(EngineError::Kind::SessionEnded, std::string(kSessionEnded))}; }

Err<EngineError> store_error(const StoreError& e) { return Err{error(EngineError::Kind::Store, e.text)}; }

// An unknown or empty platform name ends up as Macos, the fallthrough, so a new platform needs its
// own line here.
session::DeviceOs os_of_platform(std::string_view platform) {
  if (platform == "windows") return session::DeviceOs::Windows;
  if (platform == "linux") return session::DeviceOs::Linux;
  if (platform == "ios") return session::DeviceOs::Ios;
  if (platform == "android") return session::DeviceOs::Android;
  return session::DeviceOs::Macos;
}

// Times are stored unsigned: a negative clock value would turn into a huge one when cast, so it
// becomes 0 first.
std::int64_t clamp_epoch(std::int64_t ms) { return ms > 0 ? ms : 0; }

bool has_display(const session::SessionInfo& info, std::string_view display_id) {
  return std::any_of(info.displays.begin(), info.displays.end(),
                     [&](const session::SessionDisplay& d) { return d.id == display_id; });
}

}  // namespace

// An empty wall_clock falls back to the system clock, so wall_clock_ can be called without a
// check. The file lock is taken only when the service already gave an ID that differs from the
// stored one.
Engine::Engine(std::optional<std::string> remote_unavailable, std::shared_ptr<session::EngineEvents> events,
               EngineStore store, std::shared_ptr<HostingState> hosting, bool screen_source, WallClock wall_clock)
    : remote_unavailable_(std::move(remote_unavailable)),
      events_(std::move(events)),
      store_(std::move(store)),
      hosting_(std::move(hosting)),
      screen_source_(screen_source),
      wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(&base::unix_ms)) {
  // Nothing else holds the mutex yet: the file lock may be waited for under it.
  std::lock_guard lock(store_mutex_);
  if (service_id_news_locked()) {
    const StoreFileLock file(store_folder(store_));
    (void)adopt_service_id_locked(file);
  }
  // The hook captures this engine by plain pointer while the hosting state is shared and may
  // outlive it. That is why the destructor stops the host loop and then clears the hook.
  if (hosting_)
    hosting_->keep_ended = [this](const session::SessionInfo& info) {
      if (auto kept = keep_recent(info); !kept)
        base::diag("the end of session " + info.session_id + " was not kept: " + kept.error().text);
    };
}

// Sessions are stopped here without being written to the recent list and without an event; a
// caller that wants both runs end_all_sessions before.
Engine::~Engine() {
  // The host loop goes first, so that it cannot enter a session while the map
  // is being emptied. Sessions are released after their map's lock is let go.
  std::unordered_map<std::string, HostSession> remote;
  if (hosting_) {
    stop_host_loop(*hosting_);
    hosting_->keep_ended = nullptr;
    std::lock_guard lock(hosting_->sessions->mutex);
    // Swapping empties the shared table in one step, so that joining the threads, which can take
    // long, happens without its mutex.
    remote.swap(hosting_->sessions->map);
  }
  for (auto& [id, session] : remote) drop_host_session(std::move(session));
  std::unordered_map<std::string, ViewSession> loopback;
  {
    std::lock_guard lock(loopback_mutex_);
    loopback.swap(loopback_sessions_);
  }
  for (auto& [id, session] : loopback) drop_view_session(std::move(session));
}

// Collects the ids first and ends them afterwards, because end_session locks the same tables. A
// session that ends by itself in between is no problem: end_session answers ok for an id it does
// not find. A failed save is logged and the remaining sessions are still ended.
void Engine::end_all_sessions() {
  if (hosting_) stop_host_loop(*hosting_);
  std::vector<std::string> ids;
  if (hosting_) {
    std::lock_guard lock(hosting_->sessions->mutex);
    for (const auto& [id, s] : hosting_->sessions->map) ids.push_back(id);
  }
  {
    std::lock_guard lock(loopback_mutex_);
    for (const auto& [id, s] : loopback_sessions_) ids.push_back(id);
  }
  for (const auto& id : ids)
    if (auto ended = end_session(id); !ended)
      base::diag("the end of session " + id + " was not kept: " + ended.error().text);
}

// Counts only the table shared with the host loop; loopback sessions are left out. An entry with
// no media state, with its stop flag set or in the ended phase may still be in the table, but is
// not live.
Engine::LiveSessions Engine::live_sessions() const {
  LiveSessions live;
  if (!hosting_) return live;
  std::lock_guard lock(hosting_->sessions->mutex);
  for (const auto& [id, s] : hosting_->sessions->map) {
    if (!s.shared || s.shared->stop || s.shared->state == media::kPhaseEnded) continue;
    ++(s.viewer ? live.viewed : live.hosted);
  }
  return live;
}

std::uint64_t Engine::now_ms() const { return static_cast<std::uint64_t>(clamp_epoch(wall_clock_())); }

// The reason given at construction wins over the worker's refusal. The refusal is read anew on
// each call, so the answer can change while the engine runs.
std::optional<std::string> Engine::remote_unavailable() const {
  if (remote_unavailable_) return remote_unavailable_;
  if (hosting_ && hosting_->worker) return hosting_->worker->refusal();
  return std::nullopt;
}

// Null tells callers to work without the service: codes then come from the local store and connect
// reaches only this computer. Hosting without a worker still counts as reachable, so connect has
// to check the worker by itself.
const HostingState* Engine::reachable_hosting() const {
  if (!hosting_ || (hosting_->worker && hosting_->worker->refusal())) return nullptr;
  return hosting_.get();
}

Identity Engine::identity_locked() { return identity_from_store(store_.data); }

// Gives the service's ID only when it differs from the stored one; nullopt covers no hosting, no
// ID given yet and no change. It reads store_.data, so store_mutex_ must be held.
std::optional<std::string> Engine::service_id_news_locked() const {
  if (!hosting_ || !hosting_->rdv) return std::nullopt;
  const std::optional<std::uint64_t> given = hosting_->rdv->device_id();
  if (!given) return std::nullopt;
  std::string id = std::to_string(*given);
  if (id == store_.data.device_id) return std::nullopt;
  return id;
}

// Checks for news again, although callers have checked, since another thread may have adopted the
// ID while this one waited for the file lock. True means this call took the ID in, and
// this_device_id raises its event on that.
bool Engine::adopt_service_id_locked(const StoreFileLock& file) {
  const std::optional<std::string> news = service_id_news_locked();
  if (!news) return false;
  const std::string& id = *news;
  // The change runs on the data as the file holds it. With "111" on file and 222 given, device_id
  // becomes "222", recent entries under "111" move to "222" and entries of other devices stay as
  // they are.
  auto saved = change_store(store_, file, [&id](StoreData& d) {
    if (d.device_id == id) return false;  // the other process took it in already
    const std::string old = std::exchange(d.device_id, id);
    // Sessions with this computer itself were kept under the ID that no
    // longer reaches it: they move to the new one. Every one stays, as every
    // ended session does (the page groups them by device).
    for (auto& r : d.recent)
      if (r.device_id == old) r.device_id = id;
    return true;
  });
  // A failed save is logged and not returned: the ID is in use for this run either way, and only
  // the next start would miss it.
  if (!saved)
    base::diag("the device ID the rendezvous service gave is not kept for the next start: " + saved.error().text);
  return true;
}

session::DeviceEntry Engine::self_entry_locked() {
  session::DeviceEntry self;
  self.id = store_.data.device_id;
  self.name = store_.data.device_name + " (loopback)";
  self.os = session::kThisDeviceOs;
  self.online = true;
  self.last_seen_at = now_ms();
  self.latency_ms = 0;
  self.unattended = store_.data.settings.unattended_access.enabled;
  return self;
}

// The usual case needs only store_mutex_. The slower path, which waits for the file lock, is
// entered just when the service's ID differs from the stored one.
std::string Engine::this_device_id() {
  {
    std::lock_guard lock(store_mutex_);
    if (!service_id_news_locked()) return store_.data.device_id;
  }
  // Filled inside the change and sent after it, so that a listener calling back into the engine
  // does not meet the store's lock.
  std::optional<std::vector<session::DeviceEntry>> changed;
  std::string id;
  with_store_change([&](const StoreFileLock& file) {
    if (adopt_service_id_locked(file) && events_) changed = std::vector<session::DeviceEntry>{self_entry_locked()};
    // Read after the adoption, so it is the new ID even when another thread took it in first.
    id = store_.data.device_id;
  });
  if (changed) events_->devices_changed(*changed);
  return id;
}

std::string Engine::device_name() {
  std::lock_guard lock(store_mutex_);
  return store_.data.device_name;
}

// With the service reachable the code comes from there and the stored one is not looked at.
// Otherwise the code on file is returned while it is valid, and a new one is made and saved once
// it has expired.
EngineResult<Identity> Engine::get_identity() {
  if (const HostingState* hosting = reachable_hosting()) {
    (void)this_device_id();
    // The name is copied so that store_mutex_ is free during the call to the service.
    std::string name;
    {
      std::lock_guard lock(store_mutex_);
      name = store_.data.device_name;
    }
    auto fetched = hosting->rdv->fetch_code(name, false);
    if (!fetched) return Err{error(EngineError::Kind::Rendezvous, fetched.error())};
    return std::move(*fetched);
  }
  bool on_file = false;
  {
    // A code still valid on file is read, not changed: no wait for the
    // store's lock, which another process may hold.
    std::lock_guard lock(store_mutex_);
    // Reads the file again, since the other process may have issued a newer code than the one in
    // memory. The result is false when there was no file to take in.
    on_file = take_in_saved(store_);
    if (on_file && now_ms() < identity_from_store(store_.data).code_expires_at) return identity_locked();
  }
  // Validity is tested a second time inside the change: the other process may have made a new code
  // while this one waited for the lock, and replacing it would void a code already on show.
  return with_store_change([&](const StoreFileLock& file) -> EngineResult<Identity> {
    const std::uint64_t now = now_ms();
    // Saved also when only the file was missing: it then matches what is shown.
    auto saved = change_store(store_, file, [now, on_file](StoreData& d) {
      // The expiry moment itself counts as expired: with an expiry of 5000, a code is kept at 4999
      // and replaced at 5000. Returning false skips the save.
      if (now < identity_from_store(d).code_expires_at) return !on_file;
      d.one_time_code = new_one_time_code();
      d.code_issued_at = now;
      return true;
    });
    if (!saved) return store_error(saved.error());
    return identity_locked();
  });
}

// Works like get_identity but replaces the code even when it is still valid: the service is asked
// with true, and the local change has no expiry test.
EngineResult<Identity> Engine::rotate_one_time_code() {
  if (const HostingState* hosting = reachable_hosting()) {
    (void)this_device_id();
    std::string name;
    {
      std::lock_guard lock(store_mutex_);
      name = store_.data.device_name;
    }
    auto fetched = hosting->rdv->fetch_code(name, true);
    if (!fetched) return Err{error(EngineError::Kind::Rendezvous, fetched.error())};
    return std::move(*fetched);
  }
  return with_store_change([&](const StoreFileLock& file) -> EngineResult<Identity> {
    const std::uint64_t now = now_ms();
    auto saved = change_store(store_, file, [now](StoreData& d) {
      d.one_time_code = new_one_time_code();
      d.code_issued_at = now;
      return true;
    });
    if (!saved) return store_error(saved.error());
    return identity_locked();
  });
}

// this_device_id locks store_mutex_ itself, so it has to run before the lock below. It is called
// for its effect, so that the entry carries the service's current ID.
EngineResult<std::vector<session::DeviceEntry>> Engine::list_devices() {
  (void)this_device_id();
  std::lock_guard lock(store_mutex_);
  return std::vector<session::DeviceEntry>{self_entry_locked()};
}

// Adopting a new service ID also rewrites the recent entries of this computer, so it comes before
// the list is read.
EngineResult<std::vector<RecentConnection>> Engine::list_recent() {
  (void)this_device_id();
  std::lock_guard lock(store_mutex_);
  return store_.data.recent;
}

// Takes one of two paths. Loopback starts the media here and enters the session in the private
// table; a remote connect is left to connect_remote, which enters the session in the shared table
// itself, so here only its info is passed on.
EngineResult<session::SessionInfo> Engine::connect(ConnectRequest request) {
  const std::string digits = device_id_digits(request.device_id);
  const std::string self_id = this_device_id();
  // Without the service only this computer can be reached.
  const bool loopback = reachable_hosting() == nullptr || digits == self_id;

  if (loopback) {
    // Collects what the session needs from the store in one go, so that starting capture and
    // encoder happens without store_mutex_.
    media::LoopbackIdentity self;
    {
      std::lock_guard lock(store_mutex_);
      self.device_id = self_id;
      self.device_name = store_.data.device_name;
      self.unattended = store_.data.settings.unattended_access.enabled;
      self.quality = store_.data.settings.quality;
    }
    if (digits != self.device_id)
      return Err{error(EngineError::Kind::InvalidInput,
                       "Device " + digits + " is not reachable: only this computer (" + self.device_id +
                           ", over loopback) can be reached right now. " + remote_unavailable().value_or(""))};
    ViewSession session;
    session.info = media::loopback_session_info(self, screen_source_, clamp_epoch(wall_clock_()), base::uptime_us());
    media::LoopbackSessionStart start;
    start.session_id = session.info.session_id;
    start.target_bitrate = session::quality_bitrate(self.quality);
    start.open_source =
        media::default_capture_opener(screen_source_ ? capture::CaptureKind::Screen : capture::CaptureKind::Synthetic);
    start.make_encoder = media::default_encoder_maker();
    start.events = events_;
    // The session enters the table only after its media started, so a failed start leaves nothing
    // behind to end.
    auto running = media::start_loopback_session(std::move(start));
    if (!running) return Err{error(EngineError::Kind::NotAvailable, std::move(running.error()))};
    session.shared = std::move(running->shared);
    session.threads = std::move(running->threads);
    // Copied before the session is moved into the table; from then on another thread may end it at
    // any time.
    session::SessionInfo result = clone_session_info(session.info);
    insert_loopback_session(std::move(session));
    return result;
  }

  if (request.secret_kind == SecretKind::Password)
    return Err{error(EngineError::Kind::InvalidInput,
                     "Unattended passwords are not supported yet; use the one-time code shown on the other "
                     "computer.")};
  // Any number of digits is passed on as long as it fits 64 bits; the service judges it.
  bool fits = !digits.empty();
  // Built up here only for the range check and the message below; connect_remote gets the digits
  // and parses them again. No digits at all count as not fitting.
  std::uint64_t host_id = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing overflows. At 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (host_id > (UINT64_MAX - d) / 10) {
      fits = false;
      break;
    }
    host_id = host_id * 10 + d;
  }
  if (!fits) return Err{error(EngineError::Kind::InvalidInput, "A device ID is 9 digits.")};
  // reachable_hosting accepts hosting without a worker, and connect_remote dereferences the
  // worker, so this check has to come first.
  if (!hosting_->worker)
    return Err{error(EngineError::Kind::NotAvailable,
                     "Connecting to device " + std::to_string(host_id) + " is not available yet in this build.")};
  RemoteConnect remote{hosting_->worker,
                       hosting_->sessions,
                       session::Quality::Balanced,
                       std::nullopt,
                       hosting_->events ? hosting_->events : events_,
                       request.keep_going};
  {
    // Balanced above is only a placeholder. The lock covers just this read, because connect_remote
    // can wait long for the registration and the link.
    std::lock_guard lock(store_mutex_);
    remote.quality = store_.data.settings.quality;
  }
  auto connected = connect_remote(remote, digits, request.secret, request.secret_kind);
  if (!connected) return Err{error(EngineError::Kind::Rendezvous, std::move(connected).error())};
  return std::move(*connected);
}

// Looks in the shared table first, then in the loopback one, and never holds both locks at once.
// The callback runs under the table's lock, so it must not lock that table again or wait for
// session threads. nullopt means no fitting session, which callers tell apart from a callback that
// returned false.
template <class R, class OnRemote, class OnLoopback>
std::optional<R> Engine::with_session(const std::string& id, Lookup lookup, OnRemote&& on_remote,
                                      OnLoopback&& on_loopback) {
  // Under WithMedia a session without shared media state counts as not found, so those callbacks
  // may use shared without a check.
  const auto accepted = [&](const auto& session) { return lookup != Lookup::WithMedia || session.shared != nullptr; };
  if (hosting_) {
    // This copy keeps the table alive for the call. It is declared before the lock so that it goes
    // after it, and the mutex is not destroyed while held.
    const std::shared_ptr<HostSessions> remote = hosting_->sessions;
    std::lock_guard lock(remote->mutex);
    auto it = remote->map.find(id);
    if (it != remote->map.end() && accepted(it->second)) {
      // The result is built before the erase: with Take the callback moves the session out of the
      // entry that the erase then destroys.
      std::optional<R> result(on_remote(it->second));
      if (lookup == Lookup::Take) remote->map.erase(it);
      return result;
    }
  }
  std::lock_guard lock(loopback_mutex_);
  auto it = loopback_sessions_.find(id);
  if (it == loopback_sessions_.end() || !accepted(it->second)) return std::nullopt;
  std::optional<R> result(on_loopback(it->second));
  if (lookup == Lookup::Take) loopback_sessions_.erase(it);
  return result;
}

// Returns the table holding the session, not the session, and knows nothing of loopback ones. The
// session may be gone once the lock is released, so callers look it up again under their own lock.
std::shared_ptr<HostSessions> Engine::find_session(std::string_view session_id) const {
  if (!hosting_) return nullptr;
  std::shared_ptr<HostSessions> sessions = hosting_->sessions;
  std::lock_guard lock(sessions->mutex);
  return sessions->map.count(std::string(session_id)) ? sessions : nullptr;
}

bool Engine::holds_session(std::string_view session_id) {
  return with_session<bool>(
             std::string(session_id), Lookup::Any, [](HostSession&) { return true; }, [](ViewSession&) { return true; })
      .has_value();
}

// A session that is unknown, hosted here or without an audio slot is answered with ok and left
// alone. Otherwise a running audio worker gets the new tap in place of its old one, and an empty
// slot gets a worker started with the tap.
base::Result<void, std::string> Engine::attach_viewer_audio(const std::string& session_id,
                                                            media::ViewerAudioStarter& starter,
                                                            std::shared_ptr<media::RecordingTap> tap) {
  auto sessions = find_session(session_id);
  if (!sessions) return base::ok_result;
  std::shared_ptr<media::RecordingTap> released;  // let go after every lock
  std::string failure;
  {
    std::lock_guard table(sessions->mutex);
    auto it = sessions->map.find(session_id);
    if (it == sessions->map.end() || !it->second.viewer || !it->second.audio) return base::ok_result;
    HostSession& entry = it->second;
    entry.audio->with([&](std::optional<media::AudioWorker>& slot) {
      if (slot) {
        if (slot->sink) released = slot->sink->swap(std::move(tap));
        return;
      }
      auto worker =
          starter.start_viewer_audio(session_id, entry.link, std::make_shared<media::LockedSink>(std::move(tap)));
      // The slot stays empty after a failed start, so a later call tries again. The text is
      // carried out through failure because the callback's own return ends only the callback.
      if (!worker) {
        failure = std::move(worker).error();
        return;
      }
      slot = std::move(*worker);
    });
  }
  if (!failure.empty()) return base::Err{std::move(failure)};
  return base::ok_result;
}

// Swaps the session's sink and asks for a keyframe after the swap, so that the keyframe reaches
// the new sink. A session without media state gets the same answer as one that has ended.
EngineResult<void> Engine::attach_video_sink(std::string_view session_id, std::shared_ptr<media::VideoSink> sink) {
  // The table's lock before the session's sink lock; the sink replaced is
  // released after both are let go, since its destructor may call out.
  std::shared_ptr<media::VideoSink> previous;
  const auto attached = with_session<bool>(
      std::string(session_id), Lookup::WithMedia,
      [&](HostSession& remote) {
        previous = remote.shared->video_sink.with(
            [&](std::shared_ptr<media::VideoSink>& slot) { return std::exchange(slot, std::move(sink)); });
        // A window that attaches to a viewed session sees a picture at once:
        // the keyframe that started the stream went to no window (or to the
        // one before), and a window decodes nothing before a keyframe.
        if (remote.viewer) remote.shared->user_keyframe_request.store(true, std::memory_order_release);
        return true;
      },
      [&](ViewSession& loopback) {
        {
          std::lock_guard sink_lock(loopback.shared->sink_mutex);
          previous = std::exchange(loopback.shared->sink, std::move(sink));
        }
        // A window that attaches to a loopback session sees a picture at once.
        loopback.shared->force_keyframe.store(true, std::memory_order_release);
        return true;
      });
  if (!attached) return session_ended();
  return base::ok_result;
}

// For remote sessions the answer tells only that the session exists, even when it has no media
// state to carry the request; a loopback session without media state gives false, as does an
// unknown id.
bool Engine::ask_keyframe(std::string_view session_id) {
  return with_session<bool>(
             std::string(session_id), Lookup::Any,
             [](HostSession& remote) {
               if (auto& shared = remote.shared) {
                 shared->force_keyframe.store(true, std::memory_order_release);
                 // The viewing side asks the host through its receive loop, which
                 // numbers (and so seals) every packet it sends on the media lane.
                 if (remote.viewer) shared->user_keyframe_request.store(true, std::memory_order_release);
               }
               return true;
             },
             [](ViewSession& loopback) {
               if (!loopback.shared) return false;
               loopback.shared->force_keyframe.store(true, std::memory_order_release);
               return true;
             })
      .value_or(false);
}

// A session already under the same id is moved out and dropped after the lock is let go, because
// dropping joins its threads and would block everyone else who needs the table.
void Engine::insert_loopback_session(ViewSession session) {
  std::optional<ViewSession> replaced;
  {
    std::lock_guard lock(loopback_mutex_);
    const std::string id = session.info.session_id;
    auto it = loopback_sessions_.find(id);
    if (it != loopback_sessions_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(session);
    } else {
      loopback_sessions_.emplace(id, std::move(session));
    }
  }
  if (replaced) drop_view_session(std::move(*replaced));
}

// An unknown id is ok, so ending twice does no harm. Taking the entry out under the lock lets just
// one caller have it, which keeps a session from being recorded twice.
EngineResult<void> Engine::end_session(std::string_view session_id) {
  const std::string id(session_id);
  // Taken out of its map under the lock, stopped and released after it.
  using Taken = std::variant<HostSession, ViewSession>;
  std::optional<Taken> taken = with_session<Taken>(
      id, Lookup::Take, [](HostSession& remote) { return Taken(std::move(remote)); },
      [](ViewSession& loopback) { return Taken(std::move(loopback)); });
  if (!taken) return base::ok_result;
  session::SessionInfo info;
  if (auto* remote = std::get_if<HostSession>(&*taken)) {
    // The info is copied before the drop, which consumes the session. The drop runs the stop once
    // more, so the stop steps have to bear being repeated.
    stop_host_session(*remote);
    info = clone_session_info(remote->info);
    drop_host_session(std::move(*remote));
  } else {
    auto& loopback = std::get<ViewSession>(*taken);
    stop_view_session(loopback);
    info = clone_session_info(loopback.info);
    drop_view_session(std::move(loopback));
  }

  return record_ended(id, info);
}

// Ends only sessions in which this computer is the host; one viewed from here under the same id
// stays and gives the not-hosted error. The viewer check has to precede the removal, which a Take
// through with_session could not do.
EngineResult<void> Engine::end_hosted_session(std::string_view session_id, std::uint8_t why) {
  const std::string id(session_id);
  std::optional<HostSession> session;
  if (hosting_) {
    std::lock_guard lock(hosting_->sessions->mutex);
    auto it = hosting_->sessions->map.find(id);
    if (it != hosting_->sessions->map.end() && !it->second.viewer) {
      session = std::move(it->second);
      hosting_->sessions->map.erase(it);
    }
  }
  // Of the kind of an ended session, which end_hosted_sessions passes over:
  // one may end by itself just before it is ended here.
  if (!session) return Err{error(EngineError::Kind::SessionEnded, std::string(kNotHosted))};
  // Before the stop: the sender reads it when it says goodbye.
  if (session->shared) session->shared->end_why.store(why, std::memory_order_release);
  stop_host_session(*session);
  const session::SessionInfo info = clone_session_info(session->info);
  drop_host_session(std::move(*session));
  return record_ended(id, info);
}

EngineResult<void> Engine::end_hosted_sessions(std::uint8_t why) {
  return end_hosted_sessions_where([](const HostSession&) { return true; }, why);
}

// Matches the peer's ID as text, so the given IDs must be plain decimal without spaces. An empty
// list ends nothing.
EngineResult<void> Engine::end_hosted_sessions_of(const std::vector<std::string>& device_ids) {
  return end_hosted_sessions_where(
      [&](const HostSession& s) {
        return std::find(device_ids.begin(), device_ids.end(), s.info.peer.id) != device_ids.end();
      },
      proto::kSessionEndByPerson);
}

// The filter runs under the table's lock and must not lock it again; the ending happens
// afterwards, one id at a time, since end_hosted_session takes that lock itself.
EngineResult<void> Engine::end_hosted_sessions_where(const std::function<bool(const HostSession&)>& which,
                                                     std::uint8_t why) {
  std::vector<std::string> ids;
  if (hosting_) {
    std::lock_guard lock(hosting_->sessions->mutex);
    for (const auto& [id, s] : hosting_->sessions->map)
      if (!s.viewer && which(s)) ids.push_back(id);
  }
  EngineResult<void> result = base::ok_result;
  for (const auto& id : ids) {
    // The first real failure is kept and the loop goes on. If the second of three sessions cannot
    // be saved, the third is still ended and the second's error is returned.
    auto ended = end_hosted_session(id, why);
    // One that ended by itself meanwhile is no failure.
    if (!ended && ended.error().kind != EngineError::Kind::SessionEnded && result) result = std::move(ended);
  }
  return result;
}

// The loop stops before the ids are gathered; otherwise a session accepted in between would be
// missed and keep running.
EngineResult<void> Engine::stop_hosting(std::uint8_t why) {
  if (!hosting_) return base::ok_result;
  stop_host_loop(*hosting_);
  return end_hosted_sessions(why);
}

// Saves first and tells afterwards, so a listener that reads the recent list on this event finds
// the entry there. The event is sent even if the save failed, since the session has ended all the
// same.
EngineResult<void> Engine::record_ended(const std::string& id, const session::SessionInfo& info) {
  auto kept = keep_recent(info);
  if (events_)
    events_->session_state(session::SessionStateEvent{id, session::SessionPhase::Ended, std::nullopt, false});
  return kept;
}

// Called from end paths and from the host loop's keep_ended hook; it takes the store's locks, so
// no caller may hold them.
EngineResult<void> Engine::keep_recent(const session::SessionInfo& info) {
  const std::int64_t now = clamp_epoch(wall_clock_());
  const std::int64_t connected_at = clamp_epoch(info.connected_at);
  RecentConnection entry;
  entry.device_id = info.peer.id;
  entry.name = info.peer.name;
  entry.os = info.peer.os;
  entry.connected_at = static_cast<std::uint64_t>(connected_at);
  // Whole seconds, rounded down: connected at 1000 and ended at 4900 gives 3. If the clock was set
  // back meanwhile the difference is negative and counts as 0.
  entry.duration_sec = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - connected_at) / 1000);
  return with_store_change([&](const StoreFileLock& file) -> EngineResult<void> {
    // The entry is moved out, so this change can be applied only once.
    auto saved = change_store(store_, file, [&entry](StoreData& d) {
      add_recent_connection(d, std::move(entry));
      return true;
    });
    if (!saved) return store_error(saved.error());
    return base::ok_result;
  });
}

// Changes the running session's target bitrate alone; the stored quality setting and the quality
// in the session's info stay as they were.
EngineResult<void> Engine::set_quality(std::string_view session_id, session::Quality quality) {
  const std::uint32_t bitrate = session::quality_bitrate(quality);
  const auto set = with_session<bool>(
      std::string(session_id), Lookup::WithMedia,
      [&](HostSession& remote) {
        remote.shared->target_bitrate.store(bitrate, std::memory_order_release);
        return true;
      },
      [&](ViewSession& loopback) {
        loopback.shared->target_bitrate.store(bitrate, std::memory_order_release);
        return true;
      });
  if (!set) return session_ended();
  return base::ok_result;
}

EngineResult<void> Engine::select_display(std::string_view session_id, std::string_view display_id) {
  // Three outcomes: nullopt for no such session, false for a session without that display, true
  // for a match. The first two give different errors below.
  const std::optional<bool> found = with_session<bool>(
      std::string(session_id), Lookup::Any, [&](HostSession& remote) { return has_display(remote.info, display_id); },
      [&](ViewSession& loopback) { return has_display(loopback.info, display_id); });
  if (!found) return session_ended();
  if (!*found)
    return Err{
        error(EngineError::Kind::InvalidInput, "Display " + std::string(display_id) + " is not part of this session.")};
  return base::ok_result;
}

EngineResult<void> Engine::sync_clipboard(std::string_view) { return not_available("Clipboard sync"); }

EngineResult<void> Engine::send_files(FileTransferRequest) { return not_available("File transfer"); }

EngineResult<void> Engine::send_key_combo(std::string_view, std::vector<std::string>) {
  return not_available("Sending key combinations");
}

EngineResult<void> Engine::set_unattended_password(std::string) { return not_available("Unattended access"); }

EngineResult<Settings> Engine::get_settings() {
  std::lock_guard lock(store_mutex_);
  return store_.data.settings;
}

EngineResult<Settings> Engine::update_settings(const SettingsPatch& patch) {
  return with_store_change([&](const StoreFileLock& file) { return update_settings_locked(file, patch); });
}

// Only fields present in the patch are changed. Runs inside with_store_change, which supplies the
// file lock that change_store needs.
EngineResult<Settings> Engine::update_settings_locked(const StoreFileLock& file, const SettingsPatch& patch) {
  Settings before;
  bool refused = false;
  // Applied to the settings as saved last, by this process or the other.
  auto saved = change_store(store_, file, [&](StoreData& d) {
    Settings& s = d.settings;
    before = s;
    if (patch.quality) s.quality = *patch.quality;
    if (patch.codec) s.codec = *patch.codec;
    if (patch.unattended_access) {
      // Quality and codec of the same patch stay applied in memory until
      // the next change, which starts from the file.
      if (patch.unattended_access->enabled && !s.unattended_access.password_set) {
        refused = true;
        return false;
      }
      s.unattended_access.enabled = patch.unattended_access->enabled;
    }
    if (patch.two_factor_enabled) s.two_factor_enabled = *patch.two_factor_enabled;
    if (patch.theme) s.theme = *patch.theme;
    return true;
  });
  // Tested before saved, because a refusal only skips the save and does not make change_store
  // report a failure.
  if (refused) return Err{error(EngineError::Kind::InvalidInput, std::string(kNeedsPassword))};
  if (!saved) {
    // A change the file does not hold is no change: a later save must not
    // write what this call reported as failed.
    store_.data.settings = before;
    return store_error(saved.error());
  }
  return store_.data.settings;
}

// Builds the info of a session with another device from what the service says about the peer. A
// peer without a name is shown by its number: 123456789 becomes "Device 123456789".
session::SessionInfo session_info_new(std::string_view session_id, const rdv_client::PeerInfo& peer,
                                      session::Quality quality, std::string_view display_name) {
  session::SessionInfo info;
  info.session_id = std::string(session_id);
  info.peer.id = std::to_string(peer.device_id);
  info.peer.name = peer.name.empty() ? "Device " + info.peer.id : peer.name;
  info.peer.os = os_of_platform(peer.platform);
  info.peer.online = true;
  info.peer.unattended = false;
  info.peer.last_seen_at = static_cast<std::uint64_t>(clamp_epoch(base::unix_ms()));
  // The host streams its own screen's size: none is known before its first
  // picture says it (the session's statistics then carry it), so none is
  // made up here.
  info.displays.push_back(
      session::SessionDisplay{std::string(kRemoteDisplayId), std::string(display_name), 0, 0, 0, true});
  info.active_display_id = std::string(kRemoteDisplayId);
  info.connected_at = clamp_epoch(base::unix_ms());
  info.quality = quality;
  info.codec = session::CodecPreference::H264;
  return info;
}

session::SessionInfo clone_session_info(const session::SessionInfo& info) { return info; }

// Hands back the session it replaces instead of destroying it, so that the caller can stop its
// threads once the map's lock is released. nullopt means the id was new.
std::optional<HostSession> host_sessions_insert(std::unordered_map<std::string, HostSession>& map,
                                                const std::string& session_id, HostSession entry) {
  auto it = map.find(session_id);
  if (it == map.end()) {
    map.emplace(session_id, std::move(entry));
    return std::nullopt;
  }
  std::optional<HostSession> previous = std::move(it->second);
  it->second = std::move(entry);
  return previous;
}

// Sets the stop flag, joins the threads and only then releases the sink, so no media thread is
// still using it. It must not run on one of those threads, which cannot join itself. A second call
// finds no threads and an empty sink and does nothing.
void stop_view_session(ViewSession& session) {
  if (session.shared) session.shared->stop.store(1, std::memory_order_seq_cst);
  std::vector<std::thread> threads = std::exchange(session.threads, {});
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (session.shared) {
    // Declared outside the locked block, so the sink's destructor runs after sink_mutex is
    // released.
    std::shared_ptr<media::VideoSink> sink;
    {
      std::lock_guard lock(session.shared->sink_mutex);
      sink = std::move(session.shared->sink);
    }
  }
}

// Takes the session by value, so it is destroyed on return. The stop has to come first: destroying
// a std::thread that is still joinable terminates the process.
void drop_view_session(ViewSession session) {
  stop_view_session(session);
  for (auto& t : session.threads)
    if (t.joinable()) t.detach();
}

// Audio stops first and the link is let go last, after the session's threads have ended.
// end_session runs this and then drop_host_session, which runs it again.
void stop_host_session(HostSession& session) {
  if (session.audio) media::stop_audio_worker(*session.audio);
  if (session.shared) {
    media::stop_session_threads(*session.shared, session.threads);
  } else {
    // Without shared state there is no flag to set, so this waits until the threads end by
    // themselves.
    for (auto& t : std::exchange(session.threads, {}))
      if (t.joinable()) t.join();
  }
  session.link.reset();
}

void drop_host_session(HostSession session) { stop_host_session(session); }

// Keeps the ASCII digits and drops everything else, so "123 456-789" gives "123456789". Input
// without digits gives an empty string, which callers have to handle.
std::string device_id_digits(std::string_view typed) {
  std::string digits;
  for (char c : typed)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

}  // namespace tr::engine
