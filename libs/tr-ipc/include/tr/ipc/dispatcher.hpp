#pragma once
// The one entry point of every call from the front end. The dispatcher finds
// the command by its exact name, reads its arguments in table order and hands
// the call to its handler: on the calling thread for a synchronous command,
// on the command pool for a quick asynchronous one, in its lane for one that
// may wait or run long, on the asking pool for a question to a person (the
// calling thread is the window's main loop: nothing there may wait, and the
// command pool holds only quick commands, so that they always answer at
// once). Each call is answered exactly once: with the command's value or
// error, with an argument error, with a refusal when its lane or pool is
// full, with "Command {} not found", or, once the program closes, with
// kClosingText.
//
// Commands owned by subsystems that are not part of this build answer
// "<feature> is not available yet: this build streams a local loopback
// session only." until their owner registers a handler.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/command_table.hpp"
#include "tr/ipc/engine_handle.hpp"
#include "tr/ipc/host_state.hpp"
#include "tr/ipc/lane_pool.hpp"
#include "tr/ipc/pending_connects.hpp"
#include "tr/ipc/worker_pool.hpp"

namespace tr::ipc {

std::string not_found_text(std::string_view name);
inline constexpr std::string_view kConsentTimedOutText = "This request already timed out.";
inline constexpr std::string_view kQueueFullText = "Too many commands are waiting; try again in a moment.";
inline constexpr std::string_view kTooManyQuestionsText =
    "Too many questions are already waiting for an answer; try again once one is answered.";
inline constexpr std::string_view kTooManyRunningText =
    "Too many requests of this kind are already running; try again once one has finished.";
inline constexpr std::string_view kClosingText = "Tovak Remote is closing.";

// The registered states the commands look up. A missing one answers the
// state error naming the field (a wiring fault of start-up).
// Unattended access as its own settings hold it (unattended.json and the
// credential store, what `unattended_get_state` reads): the settings record
// shows and changes that, so both say the same. `read` gives nothing while
// the credential store cannot answer without a wait (where secrets live is
// still being found out): the record then shows the engine store's copy, so
// that the settings never wait for a keyring.
struct UnattendedSettingsAccess {
  std::function<base::Result<std::optional<engine::UnattendedAccess>, std::string>()> read;
  std::function<base::Result<void, std::string>(bool enabled)> set_enabled;
};

struct Services {
  std::shared_ptr<EngineApi> engine;  // "engine"
  // Optional: the engine store's own copy of unattended access is shown.
  std::shared_ptr<UnattendedSettingsAccess> unattended;
  std::shared_ptr<VideoState> video;          // "video"
  std::shared_ptr<DeepLinkQueue> deep_links;  // "queue"
  std::shared_ptr<PendingConsents> consents = pending_consents();
  std::shared_ptr<IncomingSwitch> incoming = incoming_switch();
  std::shared_ptr<HostPermissions> permissions = linux_host_permissions();
  std::shared_ptr<TrayState> tray;              // optional: no tray, no check mark
  std::shared_ptr<RecordingMarkers> recording;  // optional: nothing is recorded
  // Optional: who else hosts this computer (hosted_elsewhere), for host_status.
  std::function<std::optional<std::string>()> hosted_elsewhere;
};

// A subsystem's handler of its commands. `args` are the command's arguments
// in table order, each already checked against its type (JSON null for an
// absent optional one). The handler answers through `done` exactly once.
class CommandOwner {
 public:
  virtual ~CommandOwner() = default;
  virtual void invoke(const CallContext& context, const CommandSpec& command, std::vector<base::Json> args,
                      InvokeDone done) = 0;
};

struct DispatcherOptions {
  std::size_t workers = 4;
  std::size_t queue_limit = 256;
  // `connect` waits on the network and on the person at the other computer:
  // it runs on workers of its own, so that it never holds up the other
  // asynchronous commands (`end_session`, which cancels it, among them).
  std::size_t connect_workers = 4;
  // The commands that may wait or run long, each in its lane: threads at
  // most, across all lanes, and the calls an ordered lane keeps waiting.
  std::size_t lane_threads = 64;
  std::size_t ordered_queue = 64;
  // The commands that wait for a person, who may take minutes or never
  // answer: each holds a thread of its own, and past this many open at once
  // a new one is refused (kTooManyQuestionsText) instead of waiting its turn.
  std::size_t asking_workers = 16;
};

class Dispatcher {
 public:
  explicit Dispatcher(Services services, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when `name` is a command (the call is then answered by its handler,
  // perhaps later); false when it is not, after answering "Command {} not found".
  bool invoke(const CallContext& context, std::string_view name, std::string_view args_json, InvokeDone done);
  // The same with the argument text handed over: a large one is never copied.
  bool invoke_owned(const CallContext& context, std::string_view name, std::string args_json, InvokeDone done);

  // Registers the handler of every command of `owner` that this component
  // does not answer itself, or of one command by name.
  void set_owner(Owner owner, std::shared_ptr<CommandOwner> handler);
  void set_command_handler(std::string_view name, std::shared_ptr<CommandOwner> handler);

  // True for the commands this component answers itself.
  static bool built_in(std::string_view name);

  // The program is closing: every call not answered yet is answered
  // kClosingText at once, and so is every later one; connects under way are
  // told to give up. What the calls' handlers still do runs on.
  void close();
  // Waits until no handler runs any more, or until `deadline`; true when
  // none does.
  bool finish(std::chrono::steady_clock::time_point deadline);

 private:
  // The calls not answered yet, so that close() can answer them.
  struct CallsInFlight;
  void run(const CallContext& context, const CommandSpec& command, std::string args_json, InvokeDone done);
  void run_read(const CallContext& context, const CommandSpec& command, std::vector<base::Json> args, InvokeDone done);
  void post_waiting(const CallContext& context, const CommandSpec& command, std::string args_json, InvokeDone done);
  // `done`, answered once, and listed until then so that close() can answer it.
  InvokeDone in_flight(InvokeDone done);
  std::shared_ptr<CommandOwner> handler_for(const CommandSpec& command) const;

  const Services services_;
  mutable std::mutex owners_mutex_;
  std::unordered_map<Owner, std::shared_ptr<CommandOwner>> owners_;
  std::unordered_map<std::string, std::shared_ptr<CommandOwner>> named_;
  const DispatcherOptions options_;
  PendingConnects connects_;
  std::shared_ptr<CallsInFlight> in_flight_;
  // Last: their threads end before the rest goes (the connects cancelled first).
  WorkerPool connect_pool_;
  LanePool lanes_;
  WorkerPool asking_pool_;
  WorkerPool pool_;
};

}  // namespace tr::ipc
