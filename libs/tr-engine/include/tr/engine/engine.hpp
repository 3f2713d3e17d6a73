#pragma once
// The session engine behind the engine commands of the user interface: the
// identity and one-time code, the device list, recent connections, settings,
// and the sessions this computer views or hosts.
//
// Sessions live in two maps: loopback sessions (this computer viewing
// itself) as ViewSession, and every remote session, the ones this computer
// hosts and the ones it views alike, as HostSession in HostingState's map.
//
// The engine's commands that act on one session find it through one private
// lookup (Engine::with_session), which looks among the remote sessions first
// and then among the loopback ones, and hands the command the session of
// whichever kind it found.
//
// Lock order: the store mutex, the loopback-session mutex and the
// remote-session mutex are never held two at a time (the lookup lets go of
// the remote map before it locks the loopback one), and no thread is joined
// while a session map is locked. A session's own locks (its video sink's)
// are taken only under its map's lock, never the other way round.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/engine/store.hpp"
#include "tr/media/loopback_session.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/media/viewer_audio.hpp"
#include "tr/rdv_client/records.hpp"
#include "tr/session/events.hpp"
#include "tr/session/records.hpp"

namespace tr::engine {

struct EngineError {
  enum class Kind {
    Store,         // the store could not be saved
    Rendezvous,    // the rendezvous service failed
    SessionEnded,  // no session with that id
    InvalidInput,  // the request cannot be served as given
    NotAvailable,  // this build does not offer the operation
    NotConnected,  // the engine failed to start
  };
  Kind kind = Kind::InvalidInput;
  std::string text;
  const std::string& message() const { return text; }
  const std::string& to_string() const { return text; }
};

template <class T>
using EngineResult = base::Result<T, EngineError>;

enum class SecretKind : std::uint8_t { OneTimeCode = 0, Password = 1 };

struct ConnectRequest {
  std::string device_id;  // as typed: only its digits count
  std::string secret;
  SecretKind secret_kind = SecretKind::OneTimeCode;
  // Optional: the caller's name for this connect, by which it can cancel it
  // ("connectId"; `end_session` with it) before it has become a session.
  std::string connect_id;
  // Set by the command layer, not read from the request: the connect gives
  // up (kLinkCancelledText) soon after this turns false, at any of its waits.
  std::shared_ptr<const std::atomic<bool>> keep_going;
};

struct FileTransferRequest {
  std::string session_id;
  std::vector<std::string> paths;
};

struct UnattendedPatch {
  bool enabled = false;
};

// Absent fields leave their setting unchanged.
struct SettingsPatch {
  std::optional<session::Quality> quality;
  std::optional<session::CodecPreference> codec;
  std::optional<UnattendedPatch> unattended_access;
  std::optional<bool> two_factor_enabled;
  std::optional<Theme> theme;
};

// The fourteen engine operations, in the order the command surface calls them.
class EngineApi {
 public:
  virtual ~EngineApi() = default;
  virtual EngineResult<Identity> get_identity() = 0;
  virtual EngineResult<Identity> rotate_one_time_code() = 0;
  virtual EngineResult<std::vector<session::DeviceEntry>> list_devices() = 0;
  virtual EngineResult<std::vector<RecentConnection>> list_recent() = 0;
  virtual EngineResult<session::SessionInfo> connect(ConnectRequest request) = 0;
  virtual EngineResult<void> end_session(std::string_view session_id) = 0;
  virtual EngineResult<void> set_quality(std::string_view session_id, session::Quality quality) = 0;
  virtual EngineResult<void> select_display(std::string_view session_id, std::string_view display_id) = 0;
  virtual EngineResult<void> sync_clipboard(std::string_view session_id) = 0;
  virtual EngineResult<void> send_files(FileTransferRequest request) = 0;
  virtual EngineResult<void> send_key_combo(std::string_view session_id, std::vector<std::string> keys) = 0;
  virtual EngineResult<Settings> get_settings() = 0;
  virtual EngineResult<Settings> update_settings(const SettingsPatch& patch) = 0;
  virtual EngineResult<void> set_unattended_password(std::string password) = 0;
};

// Registered in place of the engine when it could not be built; every
// operation fails with the same text.
class UnavailableEngine final : public EngineApi {
 public:
  static constexpr std::string_view kText = "The Tovak Remote engine is not connected to this build yet.";

  EngineResult<Identity> get_identity() override { return fail(); }
  EngineResult<Identity> rotate_one_time_code() override { return fail(); }
  EngineResult<std::vector<session::DeviceEntry>> list_devices() override { return fail(); }
  EngineResult<std::vector<RecentConnection>> list_recent() override { return fail(); }
  EngineResult<session::SessionInfo> connect(ConnectRequest) override { return fail(); }
  EngineResult<void> end_session(std::string_view) override { return fail(); }
  EngineResult<void> set_quality(std::string_view, session::Quality) override { return fail(); }
  EngineResult<void> select_display(std::string_view, std::string_view) override { return fail(); }
  EngineResult<void> sync_clipboard(std::string_view) override { return fail(); }
  EngineResult<void> send_files(FileTransferRequest) override { return fail(); }
  EngineResult<void> send_key_combo(std::string_view, std::vector<std::string>) override { return fail(); }
  EngineResult<Settings> get_settings() override { return fail(); }
  EngineResult<Settings> update_settings(const SettingsPatch&) override { return fail(); }
  EngineResult<void> set_unattended_password(std::string) override { return fail(); }

 private:
  static base::Err<EngineError> fail() {
    return base::Err{EngineError{EngineError::Kind::NotConnected, std::string(kText)}};
  }
};

// What the engine asks of the registered rendezvous worker: the device id the
// service assigned and one-time codes issued by the service.
class RdvAccess {
 public:
  virtual ~RdvAccess() = default;
  // Nothing until the service has answered a registration.
  virtual std::optional<std::uint64_t> device_id() const = 0;
  // The identity with the service's code; the error is the display text.
  virtual base::Result<Identity, std::string> fetch_code(std::string_view device_name, bool force) = 0;
};

// A loopback session's state shared with its threads.
using ViewShared = media::LoopbackShared;

// One loopback session: this computer viewing itself.
struct ViewSession {
  session::SessionInfo info;
  std::vector<std::thread> threads;  // in start order
  std::shared_ptr<ViewShared> shared;
};

// One remote session, of either side: despite the name, both a session this
// computer hosts (made by the host loop, `viewer` false; reaped by it once
// the session ended) and a session it views of another computer (made by
// connect, `viewer` true; ended only by the user or the engine). Both hold
// the session record, the media threads of their side (on the host: capture
// and encode, the video sender, statistics and the audio sender; on the
// viewer: the receive loop and statistics), the media state those threads
// share, and the session's link. Only a viewed session fills the audio slot.
struct HostSession {
  session::SessionInfo info;
  std::vector<std::thread> threads;  // in start order
  std::shared_ptr<media::SessionShared> shared;
  // The session's link, for the commands that send on it (keyframe requests,
  // input) and for the viewer's audio thread.
  link::LinkHandle link;
  // Viewer: the audio thread, started by the first attach of a window.
  std::shared_ptr<media::AudioSlot> audio = std::make_shared<media::AudioSlot>();
  bool viewer = false;  // opened by connect; the host loop never reaps these
};

struct HostSessions {
  std::mutex mutex;
  std::unordered_map<std::string, HostSession> map;
};

// The engine's hosting part: present exactly when the rendezvous worker was
// made and the device registered.
struct HostingState {
  std::shared_ptr<RdvAccess> rdv;
  std::shared_ptr<RdvWorker> worker;  // signed requests of connect and the host loop
  std::shared_ptr<HostSessions> sessions = std::make_shared<HostSessions>();
  std::shared_ptr<session::EngineEvents> events;
  // Keeps a hosted session that ended without this side ending it (the
  // viewer left, the link went) among the recent connections; set by the
  // engine that owns this state before any loop runs, cleared after.
  std::function<void(const session::SessionInfo&)> keep_ended;
  std::atomic<bool> running{false};
  std::mutex host_thread_mutex;
  std::optional<std::thread> host_thread;
  // "tr-eng-reap": releases hosted sessions soon after their media ended;
  // the host loop itself reaps only between two long polls. Woken at stop.
  std::optional<std::thread> reap_thread;
  std::mutex reap_mutex;
  std::condition_variable reap_wake;
};

// Wall clock in ms since the Unix epoch; replaceable in tests.
using WallClock = std::function<std::int64_t()>;

class Engine final : public EngineApi {
 public:
  // `remote_unavailable` says why there is no hosting part; it is present
  // exactly when `hosting` is null. A hosting part whose service refused the
  // registration later counts as none (see remote_unavailable()), so its
  // worker may still be asking when the engine is made.
  Engine(std::optional<std::string> remote_unavailable, std::shared_ptr<session::EngineEvents> events,
         EngineStore store, std::shared_ptr<HostingState> hosting, bool screen_source, WallClock wall_clock = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  EngineResult<Identity> get_identity() override;
  EngineResult<Identity> rotate_one_time_code() override;
  EngineResult<std::vector<session::DeviceEntry>> list_devices() override;
  EngineResult<std::vector<RecentConnection>> list_recent() override;
  EngineResult<session::SessionInfo> connect(ConnectRequest request) override;
  EngineResult<void> end_session(std::string_view session_id) override;
  EngineResult<void> set_quality(std::string_view session_id, session::Quality quality) override;
  EngineResult<void> select_display(std::string_view session_id, std::string_view display_id) override;
  EngineResult<void> sync_clipboard(std::string_view session_id) override;
  EngineResult<void> send_files(FileTransferRequest request) override;
  EngineResult<void> send_key_combo(std::string_view session_id, std::vector<std::string> keys) override;
  EngineResult<Settings> get_settings() override;
  EngineResult<Settings> update_settings(const SettingsPatch& patch) override;
  EngineResult<void> set_unattended_password(std::string password) override;

  // This computer's name as other computers know it (the store's; the
  // rendezvous service is not asked).
  std::string device_name();

  // The remote-session map when it holds `session_id`, else nullptr; for
  // the callers outside the engine that act on remote sessions only. The
  // caller locks the map again for its own work; a session gone in between
  // counts as not found.
  std::shared_ptr<HostSessions> find_session(std::string_view session_id) const;
  // Whether `session_id` names a session of either kind (hosted, viewed or
  // loopback), whatever its state.
  bool holds_session(std::string_view session_id);

  // Asks the session for a keyframe soon; on a viewed session the request
  // also goes to the host. False for an id that names no session (or a
  // loopback session without its media state).
  bool ask_keyframe(std::string_view session_id);

  // Hands the session's delivered frames to `sink` (nullptr detaches);
  // "That session has already ended." for an id that names no live session.
  EngineResult<void> attach_video_sink(std::string_view session_id, std::shared_ptr<media::VideoSink> sink);

  // The viewer's sound of a remote session: the first call starts its audio
  // thread through `starter` into the session's audio slot, recording
  // through `tap`; a later call hands the running thread the new tap.
  // Nothing for a hosted, loopback or unknown session. The error is the
  // starter's text.
  base::Result<void, std::string> attach_viewer_audio(const std::string& session_id, media::ViewerAudioStarter& starter,
                                                      std::shared_ptr<media::RecordingTap> tap);

  // The person at this computer ends a session another computer holds with
  // it: the viewer is told why (`why`: the person here ended it, or this
  // program is closing), and the session is reported ended and added to the
  // recent connections as end_session does. "That session has already
  // ended." when this computer hosts no session by that id (a session it
  // views is not ended here).
  EngineResult<void> end_hosted_session(std::string_view session_id, std::uint8_t why = proto::kSessionEndByPerson);
  // Ends every session this computer hosts, as end_hosted_session does
  // (hosting switched off); sessions it views go on. The first error, after
  // all have ended.
  EngineResult<void> end_hosted_sessions(std::uint8_t why = proto::kSessionEndByPerson);
  // Ends, as end_hosted_session does, every hosted session of a device in
  // `device_ids` (a device blocked while connected); the others go on.
  EngineResult<void> end_hosted_sessions_of(const std::vector<std::string>& device_ids);
  // Hosting off: the host loop stops (no new session is admitted), then
  // every hosted session ends as end_hosted_sessions does. Nothing without
  // a hosting part.
  EngineResult<void> stop_hosting(std::uint8_t why = proto::kSessionEndByPerson);
  // The program is closing: the host loop stops and every session ends as
  // end_session ends it (kept among the recent connections, its end told to
  // the windows), so that nothing waiting on a session (a transfer, a
  // question to the other computer) waits on.
  void end_all_sessions();

  // The sessions with another computer that are live now (not ended, not
  // ending): those this computer views, and those it hosts. What quitting
  // would end, for the question before it.
  struct LiveSessions {
    int viewed = 0;
    int hosted = 0;
  };
  LiveSessions live_sessions() const;

  // Enters a started loopback session; one with the same id is stopped and released.
  void insert_loopback_session(ViewSession session);

  // Why this run has no rendezvous connection: the reason given at start,
  // else the service's refusal of the registration once it came; nothing
  // while the service is reached or still being asked.
  std::optional<std::string> remote_unavailable() const;
  const std::shared_ptr<HostingState>& hosting() const { return hosting_; }
  const std::shared_ptr<session::EngineEvents>& events() const { return events_; }
  bool screen_source() const { return screen_source_; }
  std::mutex& loopback_mutex() { return loopback_mutex_; }
  std::unordered_map<std::string, ViewSession>& loopback_sessions() { return loopback_sessions_; }

 private:
  std::uint64_t now_ms() const;
  EngineResult<void> end_hosted_sessions_where(const std::function<bool(const HostSession&)>& which, std::uint8_t why);
  // The hosting part, while its service has not refused the registration:
  // what the identity and connect commands reach other computers through.
  const HostingState* reachable_hosting() const;
  Identity identity_locked();
  session::DeviceEntry self_entry_locked();
  // This computer's ID: the one the rendezvous service gave, once it has
  // given one, else the store's. The service's ID replaces the store's (and
  // this computer's entries among the recent connections) the first time it
  // is seen, so that every page shows and reaches one ID, and shows it again
  // after a restart before the service has answered. A change is announced
  // as "devices://changed".
  std::string this_device_id();
  // Under the store mutex: the ID the service gave when the store does not
  // hold it yet.
  std::optional<std::string> service_id_news_locked() const;
  // Under the store mutex and the store's file lock: true when the store
  // took the service's ID now.
  bool adopt_service_id_locked(const StoreFileLock& file);
  // Runs `f(file_lock)` under the store mutex, with the store's file lock
  // taken first: a change waits for another process's lock before it takes
  // the mutex, so the commands that only read never wait for that process.
  template <class F>
  decltype(auto) with_store_change(F&& f) {
    const StoreFileLock file(store_folder(store_));
    std::lock_guard lock(store_mutex_);
    return f(file);
  }
  EngineResult<Settings> update_settings_locked(const StoreFileLock& file, const SettingsPatch& patch);
  // Adds the session to the recent connections, then reports it ended, so
  // that a page that reads the list when told finds it there.
  EngineResult<void> record_ended(const std::string& session_id, const session::SessionInfo& info);
  EngineResult<void> keep_recent(const session::SessionInfo& info);

  // Which session of an id the lookup hands on.
  enum class Lookup {
    Any,        // the session, whatever its state
    WithMedia,  // only one whose media state is there; one without is passed over
    Take,       // the session, which leaves its map once the command has seen it
  };
  // The one lookup of a session by id, of either kind: runs
  // `on_remote(HostSession&)` on the remote session of that id, else
  // `on_loopback(ViewSession&)` on the loopback one, each under its own
  // map's lock only, and returns what it returned; nullopt when neither map
  // holds a session the lookup accepts. Nothing the commands hand it may be
  // released or joined inside: that happens after it returned.
  template <class R, class OnRemote, class OnLoopback>
  std::optional<R> with_session(const std::string& id, Lookup lookup, OnRemote&& on_remote, OnLoopback&& on_loopback);

  const std::optional<std::string> remote_unavailable_;
  const std::shared_ptr<session::EngineEvents> events_;
  std::mutex store_mutex_;
  EngineStore store_;
  std::mutex loopback_mutex_;
  std::unordered_map<std::string, ViewSession> loopback_sessions_;
  const std::shared_ptr<HostingState> hosting_;
  const bool screen_source_;
  const WallClock wall_clock_;
};

// The record of a remote session; the peer's device id in decimal, its name
// (or "Device <id>"), its platform mapped to a DeviceOs; one display.
session::SessionInfo session_info_new(std::string_view session_id, const rdv_client::PeerInfo& peer,
                                      session::Quality quality, std::string_view display_name);
session::SessionInfo clone_session_info(const session::SessionInfo& info);
// Inserts, returning the entry it replaces (the caller releases it).
std::optional<HostSession> host_sessions_insert(std::unordered_map<std::string, HostSession>& map,
                                                const std::string& session_id, HostSession entry);

// Stops a loopback session's threads and lets go of its video sink.
void stop_view_session(ViewSession& session);
void drop_view_session(ViewSession session);
// Stops the session's audio thread, raises the media stop flag, joins the
// session's threads in start order and lets go of its video sink and link.
void stop_host_session(HostSession& session);
// Stops the session as stop_host_session does, then releases it.
void drop_host_session(HostSession session);

// Keeps the ASCII digits of a typed device id, in order.
std::string device_id_digits(std::string_view typed);

}  // namespace tr::engine
