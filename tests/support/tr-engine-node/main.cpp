// tr-engine-node DATA_DIR RDV_URL host [--screen]
// tr-engine-node DATA_DIR RDV_URL view DEVICE_ID CODE FRAMES [WAIT_S]
// tr-engine-node DATA_DIR RDV_URL flood DEVICE_ID CODE DEVICES
//
// Runs one engine against a rendezvous service and prints progress lines:
//   host: "id <device id>", "code <code>", "hosting on" once its host loop
//         runs (its admission, TR_NODE_GATE, made), "live <session>",
//         "inputs <session> <n>" (input events the session's input sink
//         took, every tenth), "ended <session>"; runs until stdin closes.
//         A line "end <session>" ends that session as the person here
//         would (end_hosted_session) and prints "end-done <session>" (with
//         " error: <text>" on failure); "hosting-off" switches hosting off as
//         the switch does and prints "hosting-off"; "count <session>" prints
//         "count <session> <n>", the input events its sink took so far.
//         A line "report" on stdin prints, per session, "moves <session>
//         <x,x,…>" (the x of every pointer move injected, in order) and
//         "kfr <session> <n>" (keyframe requests from the viewer's window)
//         and "events <session> <e …>" (every event the sink took, in order:
//         "m" move, "b<button><+|->" button, "s<dx>,<dy>" scroll,
//         "k<hid><+|->" key).
//         Hosted sessions show the synthetic test pattern, or the screen of
//         $DISPLAY with --screen.
//   both: "key <hex>" first (the device's public key).
//   view: "live <session>", "state-live <session>[ recording-required]" at
//         the session's first live state (with the flag when the host
//         records the session), "frames <n>" once the video sink took n frames
//         (or the count after WAIT_S seconds, default 120), "picture <moving
//         share> <refresh Hz, 0 unknown> <chroma>" from the last statistics
//         with pictures (or "picture none"), "repairs <r>
//         nacked <n>" (fragments repaired by retransmission, sequences
//         asked for), "ending" just before it ends the session and
//         "ended" once it has, or
//         "state-ended <session> <reason>" when the session ends with a
//         reason (the host ended it, or it fell silent); it then keeps
//         sending pointer moves for a second before it ends, or
//         "error <text>" when the connect fails. While it waits it sends a
//         pointer move every 100 ms.
//   flood: registers DEVICES devices of its own and, from them, asks the host
//         for sessions as fast as the service takes them, each offer
//         naming one address of a socket that never answers; prints
//         "flooding" once it has begun and "offers <n>" at every hundredth
//         offer, and runs until stdin closes.
// TR_NODE_GATE=refuse:<reason> makes the host refuse every offer with that
// reason; TR_NODE_GATE=ask-decline makes it ask and decline;
// TR_NODE_GATE=policy decides as the program does, by the admission chain of
// the hosting switch over DATA_DIR/config (unattended.json, access.log).
// TR_NODE_INPUT=xtest gives hosted sessions the engine's own input sink (XTest
// on $DISPLAY) instead of the counting one; no "inputs" lines then.
// TR_NODE_COLLAB=1 joins every live session's collaboration document from a
// local link of this process and attaches the other computer: the host prints
// "collab-chat <text>", "collab-shape <actor>" and "collab-cursor <actor>" for
// what reaches its link; the viewer sends a Join, a chat line "hello from the
// viewer", one stroke, and a pointer sample every 100 ms while it waits.
// TR_NODE_CLIPHANDOFF=1 attaches the clipboard hand-off to every hosted
// session; a line "clip-send <session>" on stdin then offers the files on
// $DISPLAY's clipboard and prints "clip-sent <session> <true|false|error: text>".
// TR_NODE_AUDIO=1 makes the viewer play the session's sound as the program
// does (its audio thread on the default sink of $PULSE_SERVER), print "audio
// on" (or "error audio <text>"), and take the lines "volume <0..1>" and
// "mute" on stdin, each answered by "ok <line>" once applied; the viewer
// then also ends once its stdin closes.
// TR_NODE_FILES=<folder> starts the local file service sharing that folder
// (id "share", writable, every right), prints "files-token <token>" (the
// service's own token) after "code", and attaches the hand-off to every
// hosted session so that the viewer's file peers reach the service over the
// session's link with a code its asks were granted. Each ask prints
// "share-ask <session> <ask id> <device id> <device name>"; the line
// "share-answer <session> <ask id> allow|deny" answers it as the person
// would (files_share_answer), printing "share-answered <ask id> ok" or
// "share-answered <ask id> error: <text>"; with TR_NODE_SHARE=allow every ask
// is allowed at once. Every change of the grants prints "share-grants <the
// list as files_share_grants answers it>"; "share-revoke <grant>" withdraws
// one (files_share_revoke) and prints "share-revoked <grant>"; "share-code
// <session>" grants a code without an ask (files_share_code) and prints
// "share-code <session> <token>" or "share-code <session> error: <text>".
// TR_NODE_PRIVACY=1 gives the host the privacy screen of $DISPLAY for its
// viewers to switch, and prints "privacy on" / "privacy off" whenever the
// screen changes (looked at every 200 ms); TR_NODE_VIEW_ONLY=1 makes its
// sessions view-only (their input sinks take nothing). TR_NODE_PRIVACY=on
// makes the viewer, once live, ask the host to switch its privacy screen on
// as the session window does, and print "privacy-answer <state JSON>" or
// "privacy-error <text>"; just before it ends the session it asks how the
// host's screen stands and prints "privacy-before-end <state JSON or text>".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cliphandoff_engine_links.hpp"
#include "cliphandoff_file_shares.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/hex.hpp"
#include "tr/collab/wire.hpp"
#include "tr/collab_host/relay.hpp"
#include "tr/collab_host/state.hpp"
#include "tr/base/thread.hpp"
#include "tr/cliphandoff/commands.hpp"
#include "tr/display/session_privacy.hpp"
#include "tr/engine/engine.hpp"
#include "tr/engine/gate.hpp"
#include "tr/engine/remote.hpp"
#include "tr/filecmds/files_commands.hpp"
#include "tr/filecmds/files_state.hpp"
#include "tr/files/settings.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "tr/testsupport/offer_flood.hpp"
#include "tr/audio/audio_state.hpp"
#include "tr/audio/device.hpp"
#include "tr/media/viewer_audio_thread.hpp"
#include "tr/media/viewer_feedback.hpp"
#include "tr/media/viewer_frame.hpp"
#include "tr/proto/packet.hpp"

namespace {

using namespace tr::engine;
namespace media = tr::media;
namespace proto = tr::proto;
namespace session = tr::session;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultViewWaitS = 120;
// Receive-loop counters: sequences asked for again, and fragments that came
// back after being asked for.
constexpr std::size_t kNackedStat = 7;
constexpr std::size_t kRetransmitRepairsStat = 14;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Says only the first live state of each session, with what the host asks
// of it: "state-live <session>", followed by " recording-required" when the
// host records the session.
class QuietEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent& e) override {
    if (e.phase == session::SessionPhase::Ended && e.reason) {
      {
        std::lock_guard lock(mutex_);
        if (!ended_.insert(e.session_id).second) return;
      }
      say("state-ended " + e.session_id + " " + *e.reason);
      return;
    }
    if (e.phase != session::SessionPhase::Live) return;
    {
      std::lock_guard lock(mutex_);
      if (!live_.insert(e.session_id).second) return;
    }
    say("state-live " + e.session_id + (e.recording_required ? " recording-required" : ""));
  }
  void session_stats(const session::SessionStatsEvent& e) override {
    if (!e.moving_share || e.fps <= 0) return;
    char line[96];
    std::snprintf(line, sizeof line, "%.3f %.2f %s", *e.moving_share, e.refresh_hz.value_or(0.0f),
                  e.chroma.value_or("-").c_str());
    std::lock_guard lock(mutex_);
    pictures_[e.session_id] = line;
  }
  // "<moving share> <refresh Hz, 0 unknown> <chroma>" of the session's last
  // report with pictures in it, or "none".
  std::string picture(const std::string& session) {
    std::lock_guard lock(mutex_);
    auto it = pictures_.find(session);
    return it == pictures_.end() ? "none" : it->second;
  }
  void devices_changed(const std::vector<session::DeviceEntry>&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}

 private:
  std::mutex mutex_;
  std::set<std::string> live_;
  std::set<std::string> ended_;
  std::map<std::string, std::string> pictures_;
};

// The collaboration side of the node (TR_NODE_COLLAB=1).
class CollabProbe {
 public:
  CollabProbe(std::shared_ptr<HostingState> hosting, tr::collab_host::u64 actor) : actor_(actor) {
    class Sessions final : public tr::collab_host::RemoteSessions {
     public:
      explicit Sessions(std::shared_ptr<HostingState> h) : h_(std::move(h)) {}
      std::optional<tr::link::LinkHandle> live_link(std::string_view id) override {
        std::lock_guard lock(h_->sessions->mutex);
        auto it = h_->sessions->map.find(std::string(id));
        if (it == h_->sessions->map.end() || !it->second.link) return std::nullopt;
        return it->second.link;
      }

     private:
      std::shared_ptr<HostingState> h_;
    };
    class Printer final : public tr::collab_host::CollabEmitter {
     public:
      tr::base::Result<void, std::string> emit(std::string_view, tr::collab_host::u32,
                                               std::string_view message) override {
        auto wire = tr::collab::decode_wire(message);
        if (!wire) return tr::base::ok_result;
        if (auto* ops = std::get_if<tr::collab::Ops>(&*wire)) {
          for (const auto& op : ops->ops) {
            if (auto* chat = std::get_if<tr::collab::Chat>(&op.kind)) say("collab-chat " + chat->text);
            if (std::holds_alternative<tr::collab::ShapeBegin>(op.kind))
              say("collab-shape " + std::to_string(op.id.actor));
          }
        } else if (auto* p = std::get_if<tr::collab::PresenceMsg>(&*wire)) {
          say("collab-cursor " + std::to_string(p->p.actor));
        }
        return tr::base::ok_result;
      }
    };
    env_.emitter = std::make_shared<Printer>();
    env_.remote = std::make_shared<Sessions>(std::move(hosting));
    env_.report = [](const std::string& line) { say("collab-error " + line); };
  }

  // Joins the session from a local link and attaches the other computer.
  void join(const std::string& session) {
    auto link = tr::collab_host::open_collab_session(env_, session, actor_);
    if (!link) return say("error " + link.error().message());
    link_ = *link;
    say(std::string("collab-attached ") +
        (tr::collab_host::attach_relay_link(env_, session, std::nullopt) ? "true" : "false"));
  }

  void say_hello() {
    using namespace tr::collab;
    Op join{{actor_, 1}, 1, 0, Join{"Viewer node", "#aa3300"}};
    Op chat{{actor_, 2}, 2, 0, Chat{"hello from the viewer", {}}};
    ShapeBegin stroke;
    stroke.color = "#aa3300";
    stroke.width = 3;
    stroke.points = {{0.25f, 0.25f}, {0.5f, 0.5f}};
    Op shape{{actor_, 3}, 3, 0, stroke};
    (void)tr::collab_host::hand_in(*env_.state, link_, encode_wire(Ops{{join, chat, shape}}), true);
  }

  void pointer(float x) {
    tr::collab::Presence p;
    p.actor = actor_;
    p.pos = tr::collab::Point{x, 0.5f};
    p.ts_ms = ++ts_;
    (void)tr::collab_host::hand_in(*env_.state, link_, tr::collab::encode_wire(tr::collab::PresenceMsg{p}), false);
  }

 private:
  tr::collab_host::CollabEnv env_;
  tr::collab_host::u64 actor_;
  tr::collab_host::u32 link_ = 0;
  tr::collab_host::u64 ts_ = 0;
};

bool collab_from_env() {
  const char* v = std::getenv("TR_NODE_COLLAB");
  return v != nullptr && std::string(v) == "1";
}

class AnswerGate final : public IncomingGate {
 public:
  explicit AnswerGate(GateAnswer answer) : answer_(std::move(answer)) {}
  GateAnswer check(const IncomingRequest&) override { return answer_; }

 private:
  GateAnswer answer_;
};

class Decline final : public ConsentPrompter {
 public:
  ConsentAnswer ask_host_consent(const IncomingRequest&, const Ask&) override { return ConsentAnswer::Refuse; }
};

std::shared_ptr<IncomingGate> gate_from_env(const std::filesystem::path& data_dir) {
  const char* v = std::getenv("TR_NODE_GATE");
  std::string text = v ? v : "";
  if (text == "policy") {
    tr::ipc::HostingSwitchConfig config;
    config.config_dir = [dir = data_dir / "config"]() -> tr::base::Result<std::filesystem::path, std::string> {
      return dir;
    };
    config.credentials = std::make_shared<tr::host_service::MemoryCredentialStore>();
    auto admission = tr::ipc::build_host_admission(config);
    if (!admission) {
      say("error " + admission.error());
      return nullptr;
    }
    return admission->gate;
  }
  if (text.rfind("refuse:", 0) == 0) return std::make_shared<AnswerGate>(Refuse{text.substr(7)});
  if (text == "ask-decline") return std::make_shared<AnswerGate>(Ask{5, 0});
  return std::make_shared<AnswerGate>(Pass{});
}

class CountingInputSink final : public session::InputSink {
 public:
  void inject(const session::InputEvent& e) override {
    injected_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    events_.push_back(event_text(e));
    if (e.kind == session::InputEvent::Kind::Move) moves_.push_back(e.x);
  }
  void release() override {}
  bool takes_input() const override { return std::getenv("TR_NODE_VIEW_ONLY") == nullptr; }
  std::uint64_t injected() const { return injected_.load(std::memory_order_relaxed); }
  std::string moves() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (auto x : moves_) out += (out.empty() ? "" : ",") + std::to_string(x);
    return out;
  }
  std::string events() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& e : events_) out += (out.empty() ? "" : " ") + e;
    return out;
  }

 private:
  std::atomic<std::uint64_t> injected_{0};
  static std::string event_text(const session::InputEvent& e) {
    using Kind = session::InputEvent::Kind;
    switch (e.kind) {
      case Kind::Move: return "m";
      case Kind::Button: return "b" + std::to_string(e.button) + (e.down ? "+" : "-");
      case Kind::Scroll: return "s" + std::to_string(e.dx) + "," + std::to_string(e.dy);
      case Kind::Key: return "k" + std::to_string(e.hid) + (e.down ? "+" : "-");
    }
    return "?";
  }

  mutable std::mutex mutex_;
  std::vector<std::uint16_t> moves_;
  std::vector<std::string> events_;
};

// The input sinks of the hosted sessions, by session id.
class InputSinks {
 public:
  std::shared_ptr<session::InputSink> make(const session::SessionInfo& info) {
    auto sink = std::make_shared<CountingInputSink>();
    std::lock_guard lock(mutex_);
    sinks_[info.session_id] = sink;
    return sink;
  }
  std::uint64_t injected(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(session_id);
    return it == sinks_.end() ? 0 : it->second->injected();
  }
  std::string moves(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(session_id);
    return it == sinks_.end() ? "" : it->second->moves();
  }
  std::string events(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(session_id);
    return it == sinks_.end() ? "" : it->second->events();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CountingInputSink>> sinks_;
};

class CountingVideoSink final : public media::VideoSink {
 public:
  void take(const media::ReceivedFrame&) override { frames_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> frames_{0};
};

// Queues one pointer move as the input command does: numbered, unacknowledged
// and never sent, so the receive loop sends it on its next pass and resends
// it until the host acknowledges it.
void queue_pointer_move(media::SessionShared& shared, std::uint16_t x, std::uint16_t y) {
  shared.relay.with([&](media::InputRelay& relay) {
    // Last sent at 0: the receive loop sends it on its next pass.
    (void)media::queue_input_event(relay, proto::PointerMove{x, y}, 0, tr::base::uptime_us(), 0);
  });
}

// Waits up to `wait_ms` for stdin: false once it has closed; the complete
// lines read meanwhile are appended to `lines`.
bool stdin_open(int wait_ms, std::vector<std::string>& lines) {
  static std::string pending;
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char buf[256];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<std::size_t>(n));
  for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
    lines.push_back(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  return true;
}

// The clipboard hand-off of the hosted sessions, when TR_NODE_CLIPHANDOFF or
// TR_NODE_FILES is set.
struct NodeHandoff {
  std::shared_ptr<tr::cliphandoff::CliphandoffState> state = std::make_shared<tr::cliphandoff::CliphandoffState>();
  tr::cliphandoff::AttachEnv env;
  std::shared_ptr<tr::cliphandoff::Clipboard> clipboard = tr::cliphandoff::make_x11_clipboard();
  std::shared_ptr<tr::filecmds::FilesStateSlot> files;
  // Asks to allow at once (TR_NODE_SHARE=allow), taken by the main loop.
  std::shared_ptr<std::mutex> asks_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> to_allow =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();

  explicit NodeHandoff(Engine& engine, std::shared_ptr<tr::filecmds::FilesStateSlot> shared)
      : files(std::move(shared)) {
    env.state = state;
    std::shared_ptr<Engine> unowned(&engine, [](Engine*) {});
    env.links = tr::app::engine_session_links([unowned] { return unowned; });
    if (!files) return;
    env.shared_folders = tr::app::session_shared_folders(files);
    env.share_grantor = tr::app::file_share_grantor(files);
    const char* share = std::getenv("TR_NODE_SHARE");
    const bool allow_all = share && std::string(share) == "allow";
    env.share_ask_callback = [allow_all, mu = asks_mu, to_allow = to_allow](const std::string& session) {
      return [=](const std::string& ask, const tr::cliphandoff::SessionPeer& asker) {
        say("share-ask " + session + " " + ask + " " + asker.device_id + " " + asker.device_name);
        if (!allow_all) return;
        std::lock_guard lock(*mu);
        to_allow->emplace_back(session, ask);
      };
    };
  }
  void attach(const std::string& session) {
    auto t = tr::base::spawn_named("tr-cliphandoff-attach",
                                   [env = env, session] { tr::cliphandoff::attach_cliphandoff(env, session); });
    if (t) t->detach();
  }
  void ended(const std::string& session) {
    state->remove(session);
    if (files) tr::app::end_session_file_shares(*files, session);
  }
  void send(const std::string& session) {
    auto link = tr::cliphandoff::cliphandoff_session_link(*state, session);
    if (!link) {
      say("clip-sent " + session + " error: " + link.error());
      return;
    }
    auto sent = tr::cliphandoff::send_clipboard_files(**link, *clipboard);
    say("clip-sent " + session + " " + (sent ? (*sent ? "true" : "false") : "error: " + sent.error()));
  }
  void answer(const std::string& session, const std::string& ask, bool allow) {
    const std::vector<tr::base::Json> args{tr::base::Json(session), tr::base::Json(ask), tr::base::Json(allow)};
    auto r = tr::cliphandoff::run_clipboard_command(*state, *clipboard, "files_share_answer", args);
    say("share-answered " + ask + (r ? std::string(" ok") : " error: " + r.error()));
  }
  void allow_waiting() {
    std::vector<std::pair<std::string, std::string>> asks;
    {
      std::lock_guard lock(*asks_mu);
      asks.swap(*to_allow);
    }
    for (const auto& [session, ask] : asks) answer(session, ask, true);
  }
  void code(const std::string& session) {
    auto r = tr::cliphandoff::run_clipboard_command(*state, *clipboard, "files_share_code", {tr::base::Json(session)});
    say("share-code " + session + " " + (r ? (*r)["token"].get<std::string>() : "error: " + r.error()));
  }
  void revoke(const std::string& grant) {
    tr::filecmds::FilesCommandEnv commands;
    commands.state = files;
    (void)tr::filecmds::run_files_command(commands, "files_share_revoke", {tr::base::Json(grant)});
    say("share-revoked " + grant);
  }
  // One line of stdin; false when it is none of the hand-off's.
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, a, b, c;
    in >> verb >> a >> b >> c;
    if (verb == "clip-send") {
      send(a);
    } else if (verb == "share-answer" && files) {
      answer(a, b, c == "allow");
    } else if (verb == "share-revoke" && files) {
      revoke(a);
    } else if (verb == "share-code" && files) {
      code(a);
    } else {
      return false;
    }
    return true;
  }
};

// The local file service sharing `folder`, as start-up registers it.
std::shared_ptr<tr::filecmds::FilesStateSlot> start_files(const std::string& folder) {
  tr::files::FilesSettings settings;
  settings.roots.clear();
  auto root = tr::files::open_root("share", "Share", folder, true);
  if (!root) {
    say("error " + root.error().text);
    return nullptr;
  }
  settings.roots.push_back(*root);
  settings.perms = tr::files::Perms{true, true, true};
  auto service = tr::filecmds::start_file_service(settings);
  if (!service) {
    say("error " + service.error().text);
    return nullptr;
  }
  auto state = std::make_shared<tr::filecmds::FilesState>();
  state->settings = std::move(settings);
  state->service = std::move(*service);
  state->grants = std::make_shared<tr::filecmds::ShareGrants>([](const std::vector<tr::filecmds::ShareGrantInfo>& g) {
    say("share-grants " + tr::base::dump_json(tr::filecmds::share_grants_json(g)));
  });
  auto slot = std::make_shared<tr::filecmds::FilesStateSlot>();
  slot->set(std::move(state));
  return slot;
}

int run_host(Engine& engine, const std::shared_ptr<HostingState>& hosting, bool screen,
             const std::filesystem::path& data_dir) {
  auto identity = engine.get_identity();
  if (!identity) {
    say("error " + identity.error().text);
    return 1;
  }
  say("id " + identity->device_id);
  say("code " + identity->one_time_code);
  std::shared_ptr<tr::filecmds::FilesStateSlot> files;
  if (const char* folder = std::getenv("TR_NODE_FILES")) {
    files = start_files(folder);
    if (!files) return 1;
    auto state = files->get();
    std::lock_guard lock(state->mu);
    say("files-token " + state->service.token);
  }
  HostLoopContext context;
  context.hosting = hosting;
  context.gate = gate_from_env(data_dir);
  if (!context.gate) return 1;
  context.consent = std::make_shared<Decline>();
  auto sinks = std::make_shared<InputSinks>();
  const char* input = std::getenv("TR_NODE_INPUT");
  if (!input || std::string(input) != "xtest") {
    context.input_sink_provider = [sinks](const session::SessionInfo& info) { return sinks->make(info); };
  }
  context.screen_source = screen;
  std::shared_ptr<tr::display::PrivacyScreens> screens;
  std::shared_ptr<tr::display::SessionPrivacyHost> privacy;
  if (const char* v = std::getenv("TR_NODE_PRIVACY"); v && std::string(v) == "1") {
    auto opened = tr::display::open_x11_privacy_screens("");
    if (!opened) {
      say("error " + opened.error());
      return 1;
    }
    screens = std::shared_ptr<tr::display::PrivacyScreens>(std::move(*opened));
    privacy = std::make_shared<tr::display::SessionPrivacyHost>(screens);
    context.privacy = privacy;
  }
  bool privacy_on = false;
  auto started = start_host_loop(context);
  if (!started) {
    say("error " + started.error());
    return 1;
  }
  say("hosting on");
  std::map<std::string, std::uint64_t> known;  // session id -> inputs last printed
  std::vector<std::string> commands;
  std::unique_ptr<CollabProbe> collab;
  if (collab_from_env()) collab = std::make_unique<CollabProbe>(hosting, 2);
  std::optional<NodeHandoff> handoff;
  if (std::getenv("TR_NODE_CLIPHANDOFF") || files) handoff.emplace(engine, files);
  while (stdin_open(200, commands)) {
    if (handoff) handoff->allow_waiting();
    if (screens && screens->state().active != privacy_on) {
      privacy_on = !privacy_on;
      say(privacy_on ? "privacy on" : "privacy off");
    }
    for (const auto& command : std::exchange(commands, {})) {
      if (handoff && handoff->command(command)) continue;
      if (command.rfind("end ", 0) == 0) {
        const std::string id = command.substr(4);
        auto ended = engine.end_hosted_session(id);
        say("end-done " + id + (ended ? "" : " error: " + ended.error().text));
        continue;
      }
      if (command == "hosting-off") {
        auto off = engine.stop_hosting();
        say(off ? std::string("hosting-off") : "hosting-off error: " + off.error().text);
        continue;
      }
      if (command.rfind("count ", 0) == 0) {
        const std::string id = command.substr(6);
        say("count " + id + " " + std::to_string(sinks->injected(id)));
        continue;
      }
      if (command != "report") continue;
      std::vector<std::pair<std::string, std::shared_ptr<media::SessionShared>>> sessions;
      {
        std::lock_guard lock(hosting->sessions->mutex);
        for (const auto& [id, s] : hosting->sessions->map) sessions.emplace_back(id, s.shared);
      }
      for (const auto& [id, shared] : sessions) {
        say("moves " + id + " " + sinks->moves(id));
        say("kfr " + id + " " + std::to_string(shared ? shared->user_keyframe_requests.load() : 0));
        say("events " + id + " " + sinks->events(id));
      }
    }
    std::map<std::string, bool> now;
    {
      std::lock_guard lock(hosting->sessions->mutex);
      for (const auto& [id, s] : hosting->sessions->map) now[id] = true;
    }
    for (const auto& [id, _] : now) {
      if (!known.count(id)) {
        if (handoff) handoff->attach(id);
        say("live " + id);
        known[id] = 0;
        if (collab) collab->join(id);
      }
      const auto inputs = sinks->injected(id);
      if (inputs > 0 && inputs / 10 != known[id] / 10) say("inputs " + id + " " + std::to_string(inputs));
      known[id] = inputs;
    }
    for (auto it = known.begin(); it != known.end();) {
      if (!now.count(it->first)) {
        if (handoff) handoff->ended(it->first);
        say("ended " + it->first);
        it = known.erase(it);
      } else {
        ++it;
      }
    }
  }
  stop_host_loop(*hosting);
  // Sessions still running are ended the ordinary way, threads joined.
  std::vector<std::string> left;
  {
    std::lock_guard lock(hosting->sessions->mutex);
    for (const auto& [id, s] : hosting->sessions->map) left.push_back(id);
  }
  for (const auto& id : left) (void)engine.end_session(id);
  return 0;
}

std::shared_ptr<media::SessionShared> session_media(const HostingState& hosting, const std::string& session_id) {
  std::lock_guard lock(hosting.sessions->mutex);
  auto it = hosting.sessions->map.find(session_id);
  return it == hosting.sessions->map.end() ? nullptr : it->second.shared;
}

int run_view(Engine& engine, QuietEvents& events, const std::string& id, const std::string& code, std::uint64_t frames,
             std::chrono::seconds wait) {
  ConnectRequest request;
  request.device_id = id;
  request.secret = code;
  auto info = engine.connect(request);
  if (!info) {
    say("error " + info.error().text);
    return 2;
  }
  const std::string session = info->session_id;
  say("live " + session);
  auto sink = std::make_shared<CountingVideoSink>();
  auto attached = engine.attach_video_sink(session, sink);
  if (!attached) say("error " + attached.error().text);
  auto shared = session_media(*engine.hosting(), session);
  std::unique_ptr<CollabProbe> collab;
  if (collab_from_env()) {
    collab = std::make_unique<CollabProbe>(engine.hosting(), 3);
    collab->join(session);
    collab->say_hello();
  }
  // The session's sound, started and controlled the way the session window
  // and the audio commands do.
  auto controls = std::make_shared<tr::audio::AudioState>();
  std::optional<media::ThreadViewerAudioStarter> speaker;
  bool commands_open = false;
  if (std::getenv("TR_NODE_AUDIO")) {
    speaker.emplace(tr::audio::linux_audio_device_layer(),
                    [controls](const std::string& id) { return controls->playback_gain(id); });
    auto audio = engine.attach_viewer_audio(session, *speaker, nullptr);
    say(audio ? std::string("audio on") : "error audio " + audio.error());
    commands_open = true;
  }
  const auto control = [&](const std::string& line) {
    tr::audio::AudioCommand command{.lane = tr::audio::ControlLane::Host};
    if (line == "mute") {
      command.kind = tr::audio::AudioCommand::Kind::SetMuted;
      command.flag = true;
    } else if (line.rfind("volume ", 0) == 0) {
      command.kind = tr::audio::AudioCommand::Kind::SetVolume;
      command.volume = std::strtof(line.c_str() + 7, nullptr);
    } else {
      return;
    }
    controls->command(session, command, {});
    say("ok " + line);
  };
  const char* privacy_env = std::getenv("TR_NODE_PRIVACY");
  const bool ask_privacy = privacy_env && std::string(privacy_env) == "on";
  if (ask_privacy) {
    const bool asked = tr::display::ask_viewed_host_privacy(
        engine, session, proto::PrivacyAction::On, [](tr::base::Result<std::string, std::string> answer) {
          say(answer ? "privacy-answer " + *answer : "privacy-error " + answer.error());
        });
    if (!asked) say("privacy-error no viewed session " + session);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto next_input = std::chrono::steady_clock::now();
  std::uint16_t x = 0;
  auto until = deadline;
  bool over = false;
  while (attached && sink->frames() < frames && std::chrono::steady_clock::now() < until) {
    // Ended by the host: a second more of input, which must reach no one.
    if (!over && shared && shared->state.load() >= media::kPhaseEnded) {
      over = true;
      until = std::min(until, std::chrono::steady_clock::now() + 1s);
    }
    if (shared && std::chrono::steady_clock::now() >= next_input) {
      queue_pointer_move(*shared, x, static_cast<std::uint16_t>(x / 2));
      if (collab) collab->pointer(static_cast<float>(x) / 1920.0f);
      x = static_cast<std::uint16_t>((x + 7) % 1920);
      next_input += 100ms;
    }
    std::vector<std::string> lines;
    if (commands_open) {
      if (!stdin_open(20, lines)) break;  // the test is done listening
      for (const auto& line : lines) control(line);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Frames keep coming between two looks: a target reached is reported as such.
  say("frames " + std::to_string(std::min<std::uint64_t>(sink->frames(), frames)));
  say("picture " + events.picture(session));
  if (shared) {
    const media::ReceiverStatCounters stats = shared->receiver_stats.get();
    say("repairs " + std::to_string(stats[kRetransmitRepairsStat]) + " nacked " + std::to_string(stats[kNackedStat]));
  }
  if (ask_privacy) {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto future = answered->get_future();
    (void)tr::display::ask_viewed_host_privacy(engine, session, proto::PrivacyAction::Query,
                                               [answered](tr::base::Result<std::string, std::string> answer) {
                                                 answered->set_value(answer ? *answer : answer.error());
                                               });
    say("privacy-before-end " + (future.wait_for(10s) == std::future_status::ready ? future.get() : "no answer"));
  }
  say("ending");
  auto ended = engine.end_session(session);
  if (!ended) say("error " + ended.error().text);
  say("ended");
  return 0;
}

int run_flood(const std::string& rdv_url, const std::string& host_id, const std::string& code, std::size_t devices) {
  // The address every offer names: a socket here that never answers.
  tr::link::Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    say("error no socket for the flood's offers");
    return 1;
  }
  tr::testsupport::OfferFlood flood(rdv_url, std::strtoull(host_id.c_str(), nullptr, 10), code,
                                    {"198.51.100.7:" + std::to_string(ntohs(a.sin_port))});
  if (auto failed = flood.start(devices, 2); !failed.empty()) {
    say("error " + failed);
    return 1;
  }
  say("flooding");
  std::vector<std::string> lines;
  std::uint64_t said = 0;
  while (stdin_open(100, lines)) {
    const std::uint64_t made = flood.offers() / 100 * 100;
    if (made > said) say("offers " + std::to_string(said = made));
  }
  flood.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[3], "flood") == 0) {
    ::setenv("TR_RDV", argv[2], 1);
    return run_flood(argv[2], argv[4], argv[5], std::strtoull(argv[6], nullptr, 10));
  }
  if (argc < 4 || (std::strcmp(argv[3], "host") != 0 && (std::strcmp(argv[3], "view") != 0 || argc < 7))) {
    std::fprintf(stderr,
                 "usage: tr-engine-node DATA_DIR RDV_URL host [--screen] | view DEVICE_ID CODE FRAMES [WAIT_S] | "
                 "flood DEVICE_ID CODE DEVICES\n");
    return 64;
  }
  const bool host = std::strcmp(argv[3], "host") == 0;
  const bool screen = host && argc > 4 && std::strcmp(argv[4], "--screen") == 0;
  const std::filesystem::path data_dir = argv[1];
  ::setenv("TR_RDV", argv[2], 1);

  auto store = load_store(data_dir);
  if (!store) {
    say("error " + store.error().text);
    return 1;
  }
  const std::string name = store->data.device_name;
  auto worker = start_rdv_worker(data_dir, name);
  if (!worker) {
    say("error " + worker.error());
    return 1;
  }
  say("key " + tr::base::to_hex((*worker)->device_key().public_key()));
  auto events = std::make_shared<QuietEvents>();
  auto hosting = make_hosting_state(*worker, events);
  Engine engine(std::nullopt, events, std::move(*store), hosting, screen);
  if (host) return run_host(engine, hosting, screen, data_dir);
  const auto wait = std::chrono::seconds(argc > 7 ? std::strtoull(argv[7], nullptr, 10) : kDefaultViewWaitS);
  return run_view(engine, *events, argv[4], argv[5], std::strtoull(argv[6], nullptr, 10), wait);
}
