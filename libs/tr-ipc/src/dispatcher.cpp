/*
 * Takes a command name and its JSON text, finds the spec and runs the command on a thread that
 * suits its mode: the caller's own, a worker of one of three pools, or a lane that limits and
 * orders calls. Before that, the call's done is wrapped so that it answers once and is listed as
 * open. Calls that get to run end in run_read, which tries a built-in handler, then one set for
 * the command, then one set for its owner. Closing answers the open calls first and stops the
 * workers afterwards.
 */
#include "tr/ipc/dispatcher.hpp"

#include <algorithm>

#include <atomic>
#include <exception>
#include <functional>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/ipc/args.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "tr/ipc/records.hpp"
#include "tr/ipc/session_commands.hpp"

namespace tr::ipc {
namespace {

using base::Json;

// Answers a call through its `done`, which answers once (see
// Dispatcher::in_flight): a later answer is dropped, so a handler that throws
// after answering, or an owner that answers late, costs nothing.
class Reply {
 public:
  explicit Reply(InvokeDone done) : done_(std::move(done)) {}
  void value(const Json& v) { answer(InvokeResult{true, base::dump_json(v)}); }
  void error(std::string text) { answer(InvokeResult{false, std::move(text)}); }

  // Answers with the engine's error text, or with the value as write turns it into JSON. Callers
  // spell T out, as in engine_result<Identity>, because the compiler cannot deduce it from a plain
  // function passed for a std::function.
  template <class T>
  void engine_result(EngineResult<T>&& r, const std::function<Json(const T&)>& write) {
    if (!r) return error(r.error().text);
    value(write(*r));
  }
  // An operation that yields nothing still answers with a JSON null, so a success carries JSON
  // like any other.
  void engine_result(EngineResult<void>&& r) {
    if (!r) return error(r.error().text);
    value(Json(nullptr));
  }

  // For a handler that answers later, perhaps on another thread.
  InvokeDone hand_over() const { return done_; }

 private:
  // An empty done is allowed and drops the answer. Nothing here remembers that an answer was
  // given: the once-only rule is kept by the wrapper from in_flight, so a Reply must be built on
  // that.
  void answer(InvokeResult r) {
    if (done_) done_(std::move(r));
  }
  InvokeDone done_;
};

// What a built-in handler gets for one call. Its members refer to locals of run_read and to
// members of the dispatcher, so a handler has to be done with them when it returns and must not
// pass them to another thread.
struct Call {
  const Services& services;
  const CommandSpec& command;
  std::vector<Json>& args;
  Reply& reply;
  PendingConnects& connects;

  // The index is the argument's place in its row, from 0. A value that is not text makes get
  // throw, which run_read turns into an error answer.
  std::string text(std::size_t i) const { return args[i].get<std::string>(); }
  void missing_state(std::string_view field) { reply.error(state_missing_text(field, command.name)); }
  // Looks the key up in the spec by the same index as the value, so the message names the argument
  // that was refused.
  void invalid(std::size_t i, const std::string& message) {
    reply.error(invalid_args_text(command.args[i].key, command.name, message));
  }
};

using Handler = void (*)(Call&);

// Answers the call itself when there is no engine. A handler that gets null therefore just
// returns. The services keep ownership of the pointer.
EngineApi* engine_of(Call& c) {
  if (!c.services.engine) c.missing_state("engine");
  return c.services.engine.get();
}

// ---- engine commands: one engine operation each --------------------------------

void get_identity(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result<Identity>(e->get_identity(), identity_json);
}
void rotate_one_time_code(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result<Identity>(e->rotate_one_time_code(), identity_json);
}
void list_devices(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result<std::vector<DeviceEntry>>(e->list_devices(), devices_json);
}
void list_recent(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result<std::vector<RecentConnection>>(e->list_recent(), recent_json);
}
void connect(Call& c) {
  auto* e = engine_of(c);
  if (!e) return;
  auto req = read_connect_request(c.args[0]);
  if (!req) return c.invalid(0, req.error());
  // Entered before the engine starts, so that end_session with this id, or closing the dispatcher,
  // can reach the connect while it waits. It is a local of the handler and so lasts until the
  // engine has answered.
  ConnectUnderWay under_way(c.connects, req->connect_id);
  // The engine gets the flag through the request, the one link between a cancel on another thread
  // and the connect running here.
  req->keep_going = under_way.flag();
  c.reply.engine_result<SessionInfo>(e->connect(std::move(*req)), session_info_json);
}
// Also cancels a connect that its page named by this id before it became a session.
void end_session(Call& c) {
  auto* e = engine_of(c);
  if (!e) return;
  // The id may name a connect that is still waiting and not a session, so that is cancelled first.
  // This call is not stuck behind the connect, since it runs in a lane and connects have their own
  // pool. The answer is the engine's alone and does not tell whether a connect was cancelled.
  c.connects.cancel(c.text(0));
  c.reply.engine_result(e->end_session(c.text(0)));
}
void set_quality(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result(e->set_quality(c.text(0), quality_from_arg(c.args[1])));
}
void select_display(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result(e->select_display(c.text(0), c.text(1)));
}
void sync_clipboard(Call& c) {
  auto* e = engine_of(c);
  if (!e) return;
  const std::string session_id = c.text(0);
  auto r = e->sync_clipboard(session_id);
  if (!r) return c.reply.error(r.error().text);
  // Marked only after the engine has succeeded, and only where there is a recording service. The
  // marker has no say in the answer.
  if (c.services.recording)
    c.services.recording->add_recording_marker(session_id, "clipboard", "Clipboard synced", std::nullopt);
  c.reply.value(Json(nullptr));
}
void send_files(Call& c) {
  auto* e = engine_of(c);
  if (!e) return;
  auto req = read_file_transfer_request(c.args[0]);
  if (!req) return c.invalid(0, req.error());
  c.reply.engine_result(e->send_files(std::move(*req)));
}
void send_key_combo(Call& c) {
  auto* e = engine_of(c);
  if (!e) return;
  std::vector<std::string> keys;
  for (const Json& k : c.args[1]) keys.push_back(k.get<std::string>());
  c.reply.engine_result(e->send_key_combo(c.text(0), std::move(keys)));
}
// The settings record with unattended access as its own settings hold it.
void reply_settings(Call& c, EngineResult<Settings>&& r) {
  // Skipped when the engine failed, whose error is then sent below, and when there is no service
  // or no read function, in which case the engine's own value stands.
  if (r && c.services.unattended && c.services.unattended->read) {
    auto unattended = c.services.unattended->read();
    // There are two layers: the outer one tells whether reading worked, the inner one whether it
    // held a value. A failed read becomes an error, so the page is not shown the engine's value as
    // if it were the real one.
    if (!unattended) return c.reply.error(unattended.error());
    if (*unattended) r->unattended_access = **unattended;
  }
  c.reply.engine_result<Settings>(std::move(r), settings_json);
}
void get_settings(Call& c) {
  if (auto* e = engine_of(c)) reply_settings(c, e->get_settings());
}
void update_settings(Call& c) {
  auto* e = engine_of(c);
  if (!e) return;
  auto patch = read_settings_patch(c.args[0]);
  if (!patch) return c.invalid(0, patch.error());
  // Unattended access is switched through its own service before the engine sees the patch, so a
  // failed switch answers while the other settings are still unchanged. Without that service the
  // field stays in the patch and goes to the engine.
  if (patch->unattended_access && c.services.unattended && c.services.unattended->set_enabled) {
    if (auto set = c.services.unattended->set_enabled(patch->unattended_access->enabled); !set)
      return c.reply.error(set.error());
    // Already applied above, so it is taken out and the engine gets only the remaining settings.
    patch->unattended_access.reset();
  }
  // Goes through the same reply as get_settings, so the page gets unattended access as read back
  // and not as it asked for it.
  reply_settings(c, e->update_settings(*patch));
}
void set_unattended_password(Call& c) {
  if (auto* e = engine_of(c)) c.reply.engine_result(e->set_unattended_password(c.text(0)));
}

// ---- video and host ------------------------------------------------------------

constexpr std::string_view kSessionEndedText = "That session has already ended.";

void request_keyframe(Call& c) {
  if (!c.services.video) return c.missing_state("video");
  // The copy of the shared pointer keeps the engine alive until this handler returns, even if the
  // service lets go of its own. The host handlers below do the same.
  const std::shared_ptr<Engine> engine = c.services.video->engine;
  if (!engine) return c.reply.error(std::string(kVideoEngineFailedText));
  if (ask_session_keyframe(*engine, c.text(0))) return c.reply.value(Json(nullptr));
  c.reply.error(std::string(kSessionEndedText));
}

void host_status(Call& c) {
  if (!c.services.video) return c.missing_state("video");
  const std::shared_ptr<Engine> engine = c.services.video->engine;
  if (!engine) return c.reply.error(std::string(kEngineFailedText));
  if (!c.services.permissions) return c.missing_state("permissions");
  const auto& hosting = engine->hosting();
  HostStatus status;
  // No hosting object counts as not hosting, just like one whose running flag is down.
  status.hosting = hosting != nullptr && hosting->running.load(std::memory_order_acquire);
  status.input_injection = c.services.permissions->input_injection();
  status.screen_capture_permitted = c.services.permissions->screen_capture_permitted();
  status.remote = remote_state(*engine);
  // Gets the state read just above, so that the error belongs to the state sent with it.
  status.remote_error = remote_error(*engine, status.remote);
  status.screen_source = engine->screen_source();
  // Asked only when this engine is not hosting itself and such a function was given; otherwise the
  // field keeps its default.
  if (!status.hosting && c.services.hosted_elsewhere) status.hosted_elsewhere = c.services.hosted_elsewhere();
  c.reply.value(host_status_json(status));
}

// The sessions other computers hold with this one, so that the person here
// sees who is connected. The names are the viewers' own, as the rendezvous
// service passed them on: the page shows them as text.
void host_sessions(Call& c) {
  if (!c.services.video) return c.missing_state("video");
  const std::shared_ptr<Engine> engine = c.services.video->engine;
  if (!engine) return c.reply.error(std::string(kEngineFailedText));
  // Without hosting, the answer is this empty list and not an error.
  Json list = Json::array();
  if (const auto& hosting = engine->hosting()) {
    // Held while the entries are copied into JSON, and let go before the sorting and the answer.
    std::lock_guard lock(hosting->sessions->mutex);
    for (const auto& [id, s] : hosting->sessions->map) {
      // Leaves out sessions in which this computer is the viewer, and entries without the shared
      // state that holds their phase.
      if (s.viewer || !s.shared) continue;
      const auto phase = s.shared->state.load(std::memory_order_acquire);
      // Compares phases as numbers, which relies on Ended and all later values meaning that the
      // session is over. A new phase for a living session has to come before Ended.
      if (phase >= static_cast<std::uint8_t>(session::SessionPhase::Ended)) continue;
      Json j = Json::object();
      j["sessionId"] = id;
      j["deviceId"] = s.info.peer.id;
      j["deviceName"] = s.info.peer.name;
      j["connectedAt"] = s.info.connected_at;
      list.push_back(std::move(j));
    }
  }
  // The map is keyed by session id, so the entries are put in order of time here, the oldest
  // first. Sessions with equal times may come in either order.
  std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["connectedAt"].get<std::int64_t>() < b["connectedAt"].get<std::int64_t>();
  });
  c.reply.value(list);
}

// The person here ends a session another computer holds with this one.
void host_end_session(Call& c) {
  if (!c.services.video) return c.missing_state("video");
  const std::shared_ptr<Engine> engine = c.services.video->engine;
  if (!engine) return c.reply.error(std::string(kEngineFailedText));
  c.reply.engine_result(engine->end_hosted_session(c.text(0)));
}

// Needs no service, and runs on the caller's thread, so no wait in a queue makes the time stale.
void engine_clock_us(Call& c) { c.reply.value(Json(base::uptime_us())); }

void deep_link_take(Call& c) {
  if (!c.services.deep_links) return c.missing_state("queue");
  // Starts as an array, so that with no links waiting the page gets an empty list and not null.
  Json j = Json::array();
  for (auto& url : c.services.deep_links->take_all()) j.push_back(std::move(url));
  c.reply.value(j);
}

// The session id comes from the page: quoted, with control and
// direction-changing characters escaped, so it cannot forge or reorder a line.
std::string quoted_for_log(std::string_view text) {
  std::string out = "\"";
  for (char ch : escape_peer_text(text)) {
    // A quote inside the text gets a backslash, so it is not taken for the closing one: the id a"b
    // is logged as "a\"b".
    if (ch == '"') out += '\\';
    out += ch;
  }
  return out + "\"";
}

void log_video_latency(Call& c) {
  // The dump is a single line of plain ASCII, since -1 asks for no indentation and true escapes
  // other characters; text inside the value cannot break the line either. Broken UTF-8 is
  // replaced, where the default would throw.
  const std::string line =
      "session=" + quoted_for_log(c.text(0)) + " " + c.args[1].dump(-1, ' ', true, Json::error_handler_t::replace);
  base::diag_with_prefix("tovak-remote video-latency ", line);
  c.reply.value(Json(nullptr));
}

void host_consent_answer(Call& c) {
  if (!c.services.consents) return c.missing_state("consents");
  // An answer that is not accepted is reported as too late, whichever way the person decided.
  if (!c.services.consents->answer(c.text(0), consent_answer_from_text(c.text(1))))
    return c.reply.error(std::string(kConsentTimedOutText));
  c.reply.value(Json(nullptr));
}

void shell_incoming_allowed(Call& c) {
  if (!c.services.incoming) return c.missing_state("incoming");
  c.reply.value(Json(c.services.incoming->allowed()));
}

void shell_set_incoming_allowed(Call& c) {
  if (!c.services.incoming) return c.missing_state("incoming");
  const bool allowed = c.args[0].get<bool>();
  c.services.incoming->set(allowed);
  // The check mark follows the switch; a tray that cannot be updated does not
  // undo the switch.
  if (c.services.tray) (void)c.services.tray->set_incoming_checked(allowed);
  c.reply.value(Json(nullptr));
}

// These names win over handlers set from outside, because run_read looks here first. A name also
// needs a row in the command table, since a call without one is refused before this map is asked.
// The map is built on first use and only read afterwards.
const std::unordered_map<std::string_view, Handler>& built_in_handlers() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"get_identity", get_identity},
      {"rotate_one_time_code", rotate_one_time_code},
      {"list_devices", list_devices},
      {"list_recent", list_recent},
      {"connect", connect},
      {"end_session", end_session},
      {"set_quality", set_quality},
      {"select_display", select_display},
      {"sync_clipboard", sync_clipboard},
      {"send_files", send_files},
      {"send_key_combo", send_key_combo},
      {"get_settings", get_settings},
      {"update_settings", update_settings},
      {"set_unattended_password", set_unattended_password},
      {"request_keyframe", request_keyframe},
      {"host_status", host_status},
      {"host_sessions", host_sessions},
      {"host_end_session", host_end_session},
      {"engine_clock_us", engine_clock_us},
      {"deep_link_take", deep_link_take},
      {"log_video_latency", log_video_latency},
      {"host_consent_answer", host_consent_answer},
      {"shell_incoming_allowed", shell_incoming_allowed},
      {"shell_set_incoming_allowed", shell_set_incoming_allowed},
  };
  return handlers;
}

// Feature names of the engine-side commands whose handlers come with later work.
std::string_view feature_of(const CommandSpec& command) {
  // Asked for only after no handler was found. These three commands belong to Engine, whose
  // general phrase would not tell a person which feature is absent.
  if (command.name == "attach_video") return "The video channel";
  if (command.name == "host_set_enabled") return "Hosting";
  if (command.name == "session_input") return "Remote input";
  return owner_feature(command.owner);
}

// The argument text is let go once read, before the values are taken from
// what was read: a large call never holds its text, its reading and its
// values at once.
base::Result<std::vector<Json>, ArgError> read_args(const CommandSpec& command, std::string args_json) {
  // A command without arguments reads nothing of the text, whatever it holds.
  if (command.args.empty()) return std::vector<Json>{};
  // Both callers use this function outside run_read's try, and post_waiting does so on the
  // caller's thread, so an exception is turned into an ordinary error here.
  try {
    // Must hold what it has read by itself, because the text it was built from is freed by the
    // next line.
    const Args args(command.name, args_json);
    // Swapping with an empty string gives the memory back at once, where clear() could keep it.
    std::string().swap(args_json);
    return args.read_all(command);
  } catch (const std::exception& e) {
    return base::Err{ArgError{"The command " + std::string(command.name) + " failed: " + e.what()}};
  }
}

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// The calls that still owe an answer. The dispatcher owns this list and the wrapped done functions
// point to it weakly, so an answer may come after the dispatcher is gone.
struct Dispatcher::CallsInFlight {
  struct Call {
    // Whoever turns this from false to true gives the answer, be it the handler or close(). It is
    // atomic because the two may meet on different threads, and it is not covered by the mutex.
    std::atomic<bool> answered{false};
    InvokeDone done;
  };
  // Guards the three members below it.
  std::mutex mutex;
  // Goes to true once and stays there.
  bool closing = false;
  // Next key for calls, counted up under the mutex so that no two open calls share one.
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Call>> calls;
};

// Connects, questions to the person, waiting commands and the remaining work each get threads of
// their own, so a connect or an open dialog that takes minutes does not hold up short commands.
Dispatcher::Dispatcher(Services services, DispatcherOptions options)
    : services_(std::move(services)),
      options_(options),
      in_flight_(std::make_shared<CallsInFlight>()),
      connect_pool_(options.connect_workers, options.queue_limit, "tr-ipc-conn-"),
      lanes_("tr-ipc-wait", options.lane_threads),
      asking_pool_(options.asking_workers, 0, "tr-ipc-ask-"),
      pool_(options.workers, options.queue_limit) {}

// A connect may wait minutes for the other computer's person: it is told to
// give up, so that its worker can be joined at once.
Dispatcher::~Dispatcher() { connects_.cancel_all(); }

bool Dispatcher::built_in(std::string_view name) { return built_in_handlers().count(name) != 0; }

// Replaces an earlier handler of this owner. A call that has already fetched the old one holds its
// own shared pointer and finishes with it.
void Dispatcher::set_owner(Owner owner, std::shared_ptr<CommandOwner> handler) {
  std::lock_guard lock(owners_mutex_);
  owners_[owner] = std::move(handler);
}

// Serves one command in place of its owner's handler. For a command with a built-in handler it has
// no effect, as those are tried first.
void Dispatcher::set_command_handler(std::string_view name, std::shared_ptr<CommandOwner> handler) {
  std::lock_guard lock(owners_mutex_);
  named_[std::string(name)] = std::move(handler);
}

// Returns a shared pointer taken under the lock, so the handler runs without the lock and may
// itself set handlers.
std::shared_ptr<CommandOwner> Dispatcher::handler_for(const CommandSpec& command) const {
  std::lock_guard lock(owners_mutex_);
  // The command's own handler goes before its owner's. A null set for the name is returned as it
  // is, so the command then counts as not available even if its owner has a handler.
  if (auto it = named_.find(std::string(command.name)); it != named_.end()) return it->second;
  if (auto it = owners_.find(command.owner); it != owners_.end()) return it->second;
  return nullptr;
}

// Lists the call as open and returns a done that answers at most once. The result is null only
// when the dispatcher is closing and the call has been answered; an empty done passed in still
// gives a wrapper, so invoke_owned can take null to mean closing.
InvokeDone Dispatcher::in_flight(InvokeDone done) {
  auto call = std::make_shared<CallsInFlight::Call>();
  call->done = std::move(done);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(in_flight_->mutex);
    // Read under the mutex that close() holds to set it. Each call is thus either in the list
    // close() takes over or refused here, and none slips between.
    if (in_flight_->closing) {
      call->answered = true;
      if (call->done) call->done(InvokeResult{false, std::string(kClosingText)});
      return nullptr;
    }
    id = in_flight_->next++;
    in_flight_->calls.emplace(id, call);
  }
  // The list may go before a late answer comes.
  return [call, id, weak = std::weak_ptr<CallsInFlight>(in_flight_)](InvokeResult r) {
    // The exchange gives back the earlier value: the first answer sees false and goes on, a later
    // one sees true and is dropped.
    if (call->answered.exchange(true)) return;
    // If close() has already taken the list, erasing the id does nothing. The lock ends with this
    // block, so done runs without it and may start another command.
    if (auto calls = weak.lock()) {
      std::lock_guard lock(calls->mutex);
      calls->calls.erase(id);
    }
    if (call->done) call->done(std::move(r));
  };
}

// For callers that hold only a view. The text is copied because the call may wait in a queue after
// this returns; invoke_owned spares the copy.
bool Dispatcher::invoke(const CallContext& context, std::string_view name, std::string_view args_json,
                        InvokeDone done) {
  return invoke_owned(context, name, std::string(args_json), std::move(done));
}

// False means only that the name is unknown, and even then done is called. True means that the
// call has been or will be answered, which includes a refusal because of a full queue or closing.
bool Dispatcher::invoke_owned(const CallContext& context, std::string_view name, std::string args_json,
                              InvokeDone done) {
  const CommandSpec* command = find_command(name);
  if (command == nullptr) {
    if (done) done(InvokeResult{false, not_found_text(name)});
    return false;
  }
  done = in_flight(std::move(done));
  if (!done) return true;  // closing: answered already
  // A built-in handler has answered by the time this returns; an owner that keeps the done may
  // still answer later.
  if (command->mode == CommandMode::Sync) {
    run(context, *command, std::move(args_json), std::move(done));
    return true;
  }
  if (command->mode == CommandMode::Waits) {
    post_waiting(context, *command, std::move(args_json), std::move(done));
    return true;
  }
  // The task owns copies of everything it needs; `done` is shared so that a
  // refused post can still answer.
  auto shared_done = std::make_shared<InvokeDone>(std::move(done));
  const bool asks = command->mode == CommandMode::Asks;
  // A connect has the same mode as other Async commands but can hold its worker for minutes, so it
  // is picked out by name.
  WorkerPool& pool = asks ? asking_pool_ : command->name == "connect" ? connect_pool_ : pool_;
  // The spec pointer leads into the static table and outlives the task. The dispatcher is captured
  // as a bare pointer, so its workers have to be finished before the members they use are
  // destroyed.
  const bool posted = pool.post([this, context, command, args = std::move(args_json), shared_done]() mutable {
    run(context, *command, std::move(args), std::move(*shared_done));
  });
  // Only the task moves from shared_done, so after a refused post it is still whole. Answering
  // through it also takes the call off the open list.
  if (!posted && *shared_done)
    (*shared_done)(InvokeResult{false, std::string(asks ? kTooManyQuestionsText : kQueueFullText)});
  return true;
}

// The arguments are read here, on the caller's thread (that answers at once),
// because the lane may be one of them.
void Dispatcher::post_waiting(const CallContext& context, const CommandSpec& command, std::string args_json,
                              InvokeDone done) {
  auto args = read_args(command, std::move(args_json));
  // Bad arguments are answered at once and take no place in a lane.
  if (!args) {
    if (done) done(InvokeResult{false, std::move(args).error().text});
    return;
  }
  // A lane of its own; or one named, or named by an argument's value (with
  // the key, so that lanes of different keys never meet), ordered unless the
  // command runs several at once in each.
  LanePool::Lane lane{std::string(command.name), command.running, 0};
  // Commands that name the same lane share it: fs_delete and fs_list for one peer run one after
  // the other, while calls for another peer go on beside them.
  if (!command.lane.empty()) {
    const bool ordered = command.running <= 1;
    // An ordered lane gets ordered_queue as its last number; others get 0, the same as a lane of
    // the command's own.
    lane = {std::string(command.lane), ordered ? 1 : command.running, ordered ? options_.ordered_queue : 0};
    // A name with '@' ends the loop at once, so its lane is the same whatever the arguments are.
    // Otherwise the value is added after a zero byte: fs_list for peer "ab" uses the lane "peer",
    // zero byte, "ab". The lane is not empty here, which front() needs.
    for (std::size_t i = 0; command.lane.front() != '@' && i < command.args.size(); ++i)
      if (command.args[i].key == command.lane) lane.name += '\0' + (*args)[i].get<std::string>();
  }
  // The group spans all lanes of the command. For peer_connect, six addresses that never answer,
  // with 4 calls each, use up the 24 places, and a seventh address then has to wait.
  if (command.across != 0) {
    lane.group = command.name;
    lane.group_running = command.across;
  }
  auto shared_done = std::make_shared<InvokeDone>(std::move(done));
  // The context is copied and the arguments are moved in, since the task may run after the caller
  // has returned. The spec is held by reference, as it lives in the static table.
  auto task = [this, context, &command, read = std::move(*args), shared_done]() mutable {
    run_read(context, command, std::move(read), std::move(*shared_done));
  };
  if (!lanes_.post(lane, std::move(task)) && *shared_done)
    (*shared_done)(InvokeResult{false, std::string(kTooManyRunningText)});
}

// Answers every call still open, then has the workers stop. A handler that finishes afterwards
// finds its call answered and its result is dropped.
void Dispatcher::close() {
  std::unordered_map<std::uint64_t, std::shared_ptr<CallsInFlight::Call>> open;
  {
    std::lock_guard lock(in_flight_->mutex);
    in_flight_->closing = true;
    // Taking the whole list out under the lock lets the answers be given without it, so a done
    // that calls back into the dispatcher does not block on the mutex.
    open.swap(in_flight_->calls);
  }
  // A call whose own answer comes at the same moment has already set its flag and is passed over.
  for (auto& [id, call] : open)
    if (!call->answered.exchange(true) && call->done) call->done(InvokeResult{false, std::string(kClosingText)});
  // Comes before the pools are stopped, so that a stop which waits for its workers is not held up
  // by a connect.
  connects_.cancel_all();
  pool_.stop();
  connect_pool_.stop();
  asking_pool_.stop();
  lanes_.stop();
}

// Waits for the three pools and the lanes, and returns true only if each became idle in time. The
// deadline is a point in time, so the four waits share it and do not add up.
bool Dispatcher::finish(std::chrono::steady_clock::time_point deadline) {
  bool idle = pool_.wait_idle(deadline);
  // The wait stands to the left of the &&, so it is still made when an earlier one has failed.
  idle = connect_pool_.wait_idle(deadline) && idle;
  idle = asking_pool_.wait_idle(deadline) && idle;
  return lanes_.wait_idle(deadline) && idle;
}

// For the modes that read their arguments where they run: on the caller's thread for Sync, on a
// worker for Async and Asks. Waiting commands skip this step, as post_waiting has read theirs.
void Dispatcher::run(const CallContext& context, const CommandSpec& command, std::string args_json, InvokeDone done) {
  auto args = read_args(command, std::move(args_json));
  if (!args) {
    if (done) done(InvokeResult{false, std::move(args).error().text});
    return;
  }
  run_read(context, command, std::move(*args), std::move(done));
}

void Dispatcher::run_read(const CallContext& context, const CommandSpec& command, std::vector<Json> args,
                          InvokeDone done) {
  // Built outside the try, so that the catch can still answer through it.
  Reply reply(std::move(done));
  // Keeps an exception from a handler away from the worker thread, or from the caller of a Sync
  // command, and makes it the answer.
  try {
    const auto& handlers = built_in_handlers();
    if (auto it = handlers.find(command.name); it != handlers.end()) {
      Call call{services_, command, args, reply, connects_};
      it->second(call);
      return;
    }
    if (auto owner = handler_for(command)) {
      // The owner gets its own copy of the done and may answer from another thread after this
      // returns. Until then the call stays listed as open, where close() can answer it.
      owner->invoke(context, command, std::move(args), reply.hand_over());
      return;
    }
    reply.error(not_available_text(feature_of(command)));
  } catch (const std::exception& e) {
    reply.error("The command " + std::string(command.name) + " failed: " + e.what());
  }
}

}  // namespace tr::ipc
