#include "tr/engine/remote.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/engine/refusals.hpp"
#include "tr/input/input_sink_factory.hpp"
#include "tr/link/asking.hpp"
#include "tr/link/refusal.hpp"
#include "tr/rdv_client/operations.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::engine {

namespace {

constexpr std::string_view kReasonPolicyError = "policy_error";
constexpr std::string_view kReasonDeclined = "declined";

class WorkerAccess final : public RdvAccess {
 public:
  explicit WorkerAccess(std::shared_ptr<RdvWorker> worker) : worker_(std::move(worker)) {}
  std::optional<std::uint64_t> device_id() const override { return rdv_device_id(*worker_); }
  base::Result<Identity, std::string> fetch_code(std::string_view device_name, bool force) override {
    return rdv_fetch_code(*worker_, device_name, force);
  }

 private:
  std::shared_ptr<RdvWorker> worker_;
};

// Both kinds of release run here, outside the map's mutex: joining a
// session's threads while holding it would stall (or deadlock with) any
// thread that looks a session up meanwhile.
void release_sessions(std::vector<HostSession> sessions) {
  for (auto& s : sessions) {
    stop_host_session(s);
    drop_host_session(std::move(s));
  }
}

// Where a datagram for the peer goes: its candidates and every relay, each
// relay bound first so that it forwards what this socket sends.
std::vector<link::SocketAddr> peer_targets(int socket, const link::LinkParams& params) {
  std::vector<link::SocketAddr> targets = params.candidates;
  std::vector<link::SocketAddr> relays;
  if (params.primary_relay) relays.push_back(*params.primary_relay);
  relays.insert(relays.end(), params.other_relays.begin(), params.other_relays.end());
  for (const auto& relay : relays) {
    const auto bind = rdv_client::relay_bind_message(params.relay_token, *params.device_key,
                                                     params.timestamp ? params.timestamp() : 0);
    (void)link::send_to(socket, relay, bind);
    targets.push_back(relay);
  }
  return targets;
}

// The host's side of an offer's link; the switches from the environment
// unless given.
base::Result<link::LinkParams, std::string> prepare_host_link(const std::shared_ptr<RdvWorker>& worker,
                                                              const rdv_client::SessionOffer& offer,
                                                              const std::optional<link::LinkEnv>& env) {
  if (env)
    return link::prepare_link(worker->device_key(), transport::kRoleHost, offer, request_ts_source(worker), *env);
  return link::prepare_link(worker->device_key(), transport::kRoleHost, offer, request_ts_source(worker));
}

link::SessionIdBytes session_id_bytes(const link::LinkParams& params) {
  link::SessionIdBytes id{};
  std::copy(params.session_id.begin(), params.session_id.end(), id.begin());
  return id;
}

// Sessions this computer hosts, and those admitted whose viewer has answered
// and whose link is being finished, counted together against the bounds.
// Lock order: this mutex, then the sessions map's.
class SessionSlots {
 public:
  SessionSlots(std::shared_ptr<HostSessions> sessions, std::size_t most, std::size_t most_per_device)
      : sessions_(std::move(sessions)), most_(most), most_per_device_(most_per_device) {}

  // The refusal code when `device` may not have one more session now.
  std::optional<std::string> full(const std::string& device) {
    std::lock_guard lock(mutex_);
    return full_locked(device);
  }
  // full() and, when there is room, a slot held for `device` until release().
  std::optional<std::string> reserve(const std::string& device) {
    std::lock_guard lock(mutex_);
    if (auto reason = full_locked(device)) return reason;
    ++reserved_;
    ++by_device_[device];
    return std::nullopt;
  }
  void release(const std::string& device) {
    std::lock_guard lock(mutex_);
    --reserved_;
    if (--by_device_[device] == 0) by_device_.erase(device);
  }

 private:
  std::optional<std::string> full_locked(const std::string& device) {
    std::size_t total = reserved_;
    const auto held = by_device_.find(device);
    std::size_t of_device = held == by_device_.end() ? 0 : held->second;
    {
      std::lock_guard lock(sessions_->mutex);
      for (const auto& [id, s] : sessions_->map) {
        if (s.viewer || !s.shared) continue;
        if (s.shared->state.load(std::memory_order_acquire) >= static_cast<std::uint8_t>(session::SessionPhase::Ended))
          continue;
        ++total;
        if (s.info.peer.id == device) ++of_device;
      }
    }
    if (of_device >= most_per_device_) return std::string(link::kRefusalDeviceSessionLimit);
    if (total >= most_) return std::string(link::kRefusalSessionLimit);
    return std::nullopt;
  }

  std::shared_ptr<HostSessions> sessions_;
  const std::size_t most_;
  const std::size_t most_per_device_;
  std::mutex mutex_;
  std::size_t reserved_ = 0;
  std::map<std::string, std::size_t> by_device_;
};

class HostLoop {
 public:
  explicit HostLoop(HostLoopContext context)
      : c_(std::move(context)),
        worker_(c_.hosting->worker),
        slots_(c_.hosting->sessions, c_.max_sessions, c_.max_sessions_per_device),
        refusals_(c_.spawn ? c_.spawn : media::default_thread_spawner()) {}

  void run() {
    while (c_.hosting->running.load(std::memory_order_acquire)) cycle();
    stop_offers();
    withdraw();
  }

 private:
  // One offer being decided, on its own thread "tr-eng-offer".
  struct InFlight {
    std::string device;
    std::uint64_t number = 0;  // this loop's numbering of offers
    std::shared_ptr<std::atomic<bool>> keep_going = std::make_shared<std::atomic<bool>>(true);
    // Waiting for its viewer, which has not answered yet: a newer offer of
    // the same device (its viewer asked again) takes its place.
    std::atomic<bool> unheard{false};
    // Decided and refused: its refusal is handed over and its thread ends,
    // so a new offer of the same device (its person trying again at once)
    // is not held back by it.
    std::atomic<bool> refused{false};
    std::atomic<bool> done{false};
    std::optional<std::thread> thread;
  };

  void cycle() {
    // Until the service has answered once, this device has no id to poll
    // with; the worker's own thread keeps asking. Short naps: switching
    // hosting off waits for this loop.
    if (!worker_->registered()) {
      std::this_thread::sleep_for(kUnregisteredPause);
      return;
    }
    ensure_socket();
    if (socket_) heartbeat();
    // Stopping drops the poll in flight rather than waiting out its hold.
    auto polled =
        rdv_client::rdv_poll(worker_->client(), worker_->device_key(), device_id(), kPollWaitS, &c_.hosting->running);
    if (!running()) return;
    if (!polled) {
      set_rdv_error(*worker_, polled.error());
      base::diag("rendezvous poll failed: " + polled.error().message());
      pause_unless_stopped(kPollFailurePause);
      return;
    }
    note_rdv_reached(*worker_);
    const auto& offers = polled->offers;
    for (std::size_t i = 0; i < offers.size(); ++i) {
      // A viewer that heard nothing asks again with a new offer; its earlier
      // one leads to a socket it has closed.
      const auto later_from_same = [&](const rdv_client::SessionOffer& o) {
        return o.peer.device_id == offers[i].peer.device_id;
      };
      if (std::any_of(offers.begin() + static_cast<std::ptrdiff_t>(i) + 1, offers.end(), later_from_same)) continue;
      dispatch(offers[i]);
    }
    join_finished();
    reap_host_sessions(*c_.hosting->sessions, c_.hosting->events.get(), c_.hosting->keep_ended);
  }

  std::uint64_t device_id() const { return rdv_device_id(*worker_).value_or(0); }
  bool running() const { return c_.hosting->running.load(std::memory_order_acquire); }

  // stop_host_loop wakes the reaper's condition; it wakes this pause too.
  void pause_unless_stopped(std::chrono::milliseconds pause) {
    std::unique_lock lock(c_.hosting->reap_mutex);
    c_.hosting->reap_wake.wait_for(lock, pause, [this] { return !running(); });
  }

  void ensure_socket() {
    if (socket_) return;
    auto opened = link::open_session_socket();
    if (opened) socket_ = std::move(*opened);
  }

  void heartbeat() {
    auto sent = rdv_client::rdv_heartbeat(worker_->client(), worker_->device_key(), device_id(), socket_->candidates);
    if (!sent) set_rdv_error(*worker_, sent.error());
    announced_ = announced_ || sent.ok();
  }

  // Hosting stops (switched off, or the program quits): the addresses this
  // loop announced are taken back, so that the service's answer to a viewer
  // says at once that no one answers here any more, instead of sending it
  // to knock for 10 s at a socket that has closed.
  void withdraw() {
    if (!announced_) return;
    auto sent = rdv_client::rdv_heartbeat(worker_->client(), worker_->device_key(), device_id(), {});
    if (!sent) base::diag("the rendezvous service keeps this computer's addresses: " + sent.error().message());
  }

  // Every offer is decided on a thread of its own, so that a viewer that
  // never answers (or a person who takes their time) holds up only its own
  // offer: the next viewer is answered within its offer's wait. Every such
  // thread counts against the bound until it ends, a refused one too; its
  // refusal goes out from "tr-eng-deny".
  void dispatch(const rdv_client::SessionOffer& offer) {
    join_finished();
    const std::string device = std::to_string(offer.peer.device_id);
    const std::uint64_t number = ++offers_;
    bool room = true;
    std::size_t deciding = 0;
    for (const auto& f : in_flight_) {
      if (f->done.load(std::memory_order_acquire) || !f->keep_going->load(std::memory_order_acquire)) continue;
      ++deciding;
      if (f->device != device || f->refused.load(std::memory_order_acquire)) continue;
      // Its viewer asked again: the offer it gave up on goes (within one
      // receive wait). One that answers, or is being decided, stays, and
      // this one is told to wait.
      if (f->unheard.load(std::memory_order_acquire)) {
        f->keep_going->store(false, std::memory_order_release);
        --deciding;
        continue;
      }
      room = false;
    }
    const bool full = deciding >= c_.max_offers_at_once;
    if (!room || full) {
      refuse_busy(offer, number,
                  full ? std::to_string(deciding) + " connection requests are being answered"
                       : "an earlier request of that device is being answered");
      if (full) say_busy(deciding);
      return;
    }
    // What is left of a refusal of this device's earlier offer is moot.
    refusals_.replaced(device, number);
    ensure_socket();
    if (!socket_) {
      base::diag("an offer of device " + device + " could not be answered: no socket could be opened");
      return;
    }
    link::SessionSocket socket = std::move(*socket_);
    socket_.reset();
    auto flight = std::make_shared<InFlight>();
    flight->device = device;
    flight->number = number;
    auto started = (c_.spawn ? c_.spawn : media::default_thread_spawner())(
        "tr-eng-offer", [this, flight, offer, socket = std::make_shared<link::SessionSocket>(std::move(socket))] {
          handle_offer(*flight, offer, std::move(*socket));
          flight->done.store(true, std::memory_order_release);
        });
    if (!started) {
      refuse_busy(offer, number, "no thread to answer it: " + started.error());
      return;
    }
    flight->thread = std::move(*started);
    in_flight_.push_back(std::move(flight));
  }

  // Tells the viewer that this computer cannot take its request now; the
  // refusal is made (and signed) on "tr-eng-deny" when its turn comes.
  void refuse_busy(const rdv_client::SessionOffer& offer, std::uint64_t number, const std::string& why) {
    const std::string device = std::to_string(offer.peer.device_id);
    base::diag("refused device " + device + ": " + std::string(link::kRefusalHostBusy) + " (" + why + ")");
    refusals_.refuse(device, number, [worker = worker_, env = c_.link_env, offer]() -> std::optional<Refusal> {
      auto params = prepare_host_link(worker, offer, env);
      if (!params) return std::nullopt;
      return make_refusal(offer, *params, link::kRefusalHostBusy, RefusalKind::Busy);
    });
  }

  // The person here hears once that requests are being refused as busy, as
  // it begins, and again only after kBusyNoticeQuiet without such a refusal.
  void say_busy(std::size_t answering) {
    const auto now = std::chrono::steady_clock::now();
    const bool begins = !last_busy_ || now - *last_busy_ >= kBusyNoticeQuiet;
    last_busy_ = now;
    if (!begins || !c_.hosting->events) return;
    session::HostNoticeEvent notice;
    notice.kind = session::HostNoticeEvent::Kind::RefusingBusy;
    notice.answering = static_cast<std::uint32_t>(answering);
    c_.hosting->events->host_notice(notice);
  }

  void join_finished() {
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if ((*it)->done.load(std::memory_order_acquire)) {
        if ((*it)->thread && (*it)->thread->joinable()) (*it)->thread->join();
        it = in_flight_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Hosting stops: every offer still waiting for its viewer gives up within
  // one receive wait; one waiting for the person here is refused by the
  // hosting switch.
  void stop_offers() {
    for (const auto& f : in_flight_) f->keep_going->store(false, std::memory_order_release);
    for (const auto& f : in_flight_)
      if (f->thread && f->thread->joinable()) f->thread->join();
    in_flight_.clear();
  }

  void handle_offer(InFlight& flight, const rdv_client::SessionOffer& offer, link::SessionSocket socket) {
    auto params = prepare_host_link(worker_, offer, c_.link_env);
    if (!params) return;
    IncomingRequest request = incoming_request_from(offer.peer);
    request.records = std::make_shared<DecisionRecords>();
    const std::string device = std::to_string(offer.peer.device_id);
    // As many sessions as this computer takes: said before anyone is asked.
    std::optional<std::string> reason = slots_.full(device);
    if (!reason) {
      std::optional<SignallingConsent> consent;
      if (c_.consent) consent.emplace(*c_.consent, socket.socket.get(), *params);
      reason = decide_incoming(*c_.gate, consent ? &*consent : nullptr, request);
    }
    if (reason) {
      flight.refused.store(true, std::memory_order_release);
      say_refused(offer, *reason);
      refusals_.refuse(
          device, flight.number,
          [refusal = make_refusal(offer, *params, *reason, RefusalKind::Decided)]() -> std::optional<Refusal> {
            return refusal;
          },
          std::move(socket));
      return;
    }
    // A viewer that is there answers this side's first hellos; one that has
    // given up on this offer (and asked again) would hold a thread for the
    // whole handshake time.
    params->silence_limit_us = kViewerSilenceLimitUs;
    params->keep_going = flight.keep_going;
    // Once the viewer has answered, before anything is confirmed to it: the
    // bound is checked again and a place held (offers decided at once cannot
    // take more sessions between them), and the session goes on only once
    // its admission is on disk, waiting for that on this offer's thread.
    std::optional<std::string> turned_away;
    std::string unrecorded;
    bool reserved = false;
    params->admit_peer = [&]() -> std::optional<std::string> {
      flight.unheard.store(false, std::memory_order_release);
      turned_away = slots_.reserve(device);
      if (turned_away) return turned_away;
      if (auto missing = request.records->wait_kept(std::chrono::steady_clock::now() + c_.record_wait)) {
        slots_.release(device);
        unrecorded = *missing;
        turned_away = std::string(link::kRefusalNotRecorded);
        return turned_away;
      }
      reserved = true;
      return std::nullopt;
    };
    flight.unheard.store(true, std::memory_order_release);
    auto link = link::establish_link(std::move(socket), *params, &link::log_link_state);
    flight.unheard.store(false, std::memory_order_release);
    if (!link) {
      if (reserved) slots_.release(device);
      if (turned_away) {
        say_refused(offer, *turned_away, unrecorded);
        if (!unrecorded.empty()) say_not_recorded(offer, unrecorded);
        c_.gate->admitted(request, Admitted{Admitted::Outcome::Refused, *turned_away});
      } else {
        base::diag("incoming session failed: " + link.error());
        c_.gate->admitted(request, Admitted{Admitted::Outcome::NeverReached, {}});
      }
      return;
    }
    const bool started = start_session(offer, std::move(*link));
    slots_.release(device);
    c_.gate->admitted(request, started ? Admitted{Admitted::Outcome::Live, {}}
                                       : Admitted{Admitted::Outcome::Refused, std::string(kSessionNotStarted)});
  }

  // The person here is told of a session that did not start because its
  // admission could not be recorded.
  void say_not_recorded(const rdv_client::SessionOffer& offer, const std::string& why) const {
    if (!c_.hosting->events) return;
    session::HostNoticeEvent notice;
    notice.kind = session::HostNoticeEvent::Kind::NotRecorded;
    notice.device_id = std::to_string(offer.peer.device_id);
    notice.device_name = offer.peer.name;
    notice.why = why;
    c_.hosting->events->host_notice(notice);
  }

  // The refusal line, with the host's own words for the refusals it makes
  // itself.
  void say_refused(const rdv_client::SessionOffer& offer, const std::string& reason,
                   const std::string& unrecorded = {}) const {
    std::string line = "refused device " + std::to_string(offer.peer.device_id) + ": " + reason;
    if (reason == link::kRefusalSessionLimit)
      line += " (at most " + std::to_string(c_.max_sessions) + " sessions at once, and this computer hosts them)";
    if (reason == link::kRefusalDeviceSessionLimit)
      line += " (at most " + std::to_string(c_.max_sessions_per_device) +
              " sessions from one device at once, and that device has them)";
    if (reason == link::kRefusalNotRecorded)
      line += " (its admission was not on disk within " + std::to_string(c_.record_wait.count()) +
              " ms: " + unrecorded + ")";
    base::diag(line);
  }

  bool start_session(const rdv_client::SessionOffer& offer, link::LinkHandle link) {
    session::SessionInfo info = session_info_new(offer.session_id, offer.peer, c_.quality, kHostedDisplayName);
    std::shared_ptr<session::InputSink> input = c_.input_sink_provider ? c_.input_sink_provider(info) : nullptr;
    // XTest when the X display opens and offers it, else the log-only sink.
    if (!input) input = input::make_input_sink();
    auto shared = media::host_session_shared_new(c_.quality);
    link::LinkHandle session_link = link;
    // The end goes with the encode thread; if that thread never runs, the
    // end is let go here and the hook still hears it.
    auto session_end = session::report_host_session_start(info);
    auto threads = media::start_hosted_media(media::HostedMediaStart{.session_id = offer.session_id,
                                                                     .shared = shared,
                                                                     .link = std::move(link),
                                                                     .input = std::move(input),
                                                                     .events = c_.hosting->events,
                                                                     .real_screen = c_.screen_source,
                                                                     .audio = c_.host_audio,
                                                                     .session_end = std::move(session_end),
                                                                     .privacy = c_.privacy});
    if (!threads) {
      base::diag("incoming session failed: " + threads.error());
      return false;
    }
    HostSession session;
    session.info = clone_session_info(info);
    session.threads = std::move(*threads);
    session.shared = std::move(shared);
    session.link = std::move(session_link);
    session.viewer = false;
    insert_host_session(*c_.hosting->sessions, std::move(session));
    return true;
  }

  HostLoopContext c_;
  std::shared_ptr<RdvWorker> worker_;
  std::optional<link::SessionSocket> socket_;
  bool announced_ = false;  // a heartbeat with this loop's addresses went through
  SessionSlots slots_;
  std::list<std::shared_ptr<InFlight>> in_flight_;                  // only this loop's thread touches the list
  std::uint64_t offers_ = 0;                                        // offers seen, numbered from 1
  std::optional<std::chrono::steady_clock::time_point> last_busy_;  // the last busy refusal for want of room
  // "tr-eng-deny": every refusal of this loop goes out from it.
  RefusalSender refusals_;
};

}  // namespace

std::shared_ptr<RdvAccess> rdv_access(std::shared_ptr<RdvWorker> worker) {
  return std::make_shared<WorkerAccess>(std::move(worker));
}

std::shared_ptr<HostingState> make_hosting_state(std::shared_ptr<RdvWorker> worker,
                                                 std::shared_ptr<session::EngineEvents> events) {
  auto hosting = std::make_shared<HostingState>();
  hosting->rdv = rdv_access(worker);
  hosting->worker = std::move(worker);
  hosting->events = std::move(events);
  return hosting;
}

std::function<std::uint64_t()> request_ts_source(std::shared_ptr<RdvWorker> worker) {
  return [worker = std::move(worker)] { return rdv_client::rdv_next_ts(worker->client()); };
}

IncomingRequest incoming_request_from(const rdv_client::PeerInfo& peer) {
  IncomingRequest r;
  r.peer_device_id = std::to_string(peer.device_id);
  r.peer_device_name = peer.name;
  r.peer_device_key = peer.pubkey;
  r.peer_address = peer.observed_ip.value_or("");
  // The service let the peer through only with this device's current code,
  // and the key exchange then proves the peer holds the key of the offer.
  r.code_verified = true;
  return r;
}

std::optional<std::string> decide_incoming(IncomingGate& gate, ConsentPrompter* consent,
                                           const IncomingRequest& request) {
  GateAnswer answer;
  try {
    answer = gate.check(request);
  } catch (...) {
    return std::string(kReasonPolicyError);
  }
  if (const auto* refuse = std::get_if<Refuse>(&answer)) return refuse->reason;
  if (std::holds_alternative<Pass>(answer)) return std::nullopt;
  const Ask& ask = std::get<Ask>(answer);
  if (consent == nullptr) return std::string(kReasonDeclined);
  ConsentAnswer reply = ConsentAnswer::Refuse;
  try {
    reply = consent->ask_host_consent(request, ask);
  } catch (...) {
    reply = ConsentAnswer::Refuse;
  }
  if (reply == ConsentAnswer::Refuse) return std::string(kReasonDeclined);
  return std::nullopt;
}

AskingSignal::AskingSignal(int socket, const link::LinkParams& params, std::uint64_t timeout_s) {
  if (params.device_key == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<link::SocketAddr> targets = peer_targets(socket, params);
  auto body = [this, socket, deadline, targets = std::move(targets), key = params.device_key,
               id = session_id_bytes(params)] {
    std::unique_lock lock(mutex_);
    std::uint32_t sequence = 0;
    while (!stop_) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      const base::Bytes signal = link::encode_session_asking(
          *key, id, ++sequence, static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
      lock.unlock();
      for (const auto& t : targets) (void)link::send_to(socket, t, signal);
      lock.lock();
      wake_.wait_for(lock, kAskingRepeatGap, [this] { return stop_; });
    }
  };
  auto thread = base::spawn_named("tr-eng-asking", std::move(body));
  if (!thread) {
    base::diag("the viewer is not told that this computer asks its person: " + thread.error());
    return;
  }
  thread_ = std::move(*thread);
}

AskingSignal::~AskingSignal() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

ConsentAnswer SignallingConsent::ask_host_consent(const IncomingRequest& request, const Ask& prompt) {
  AskingSignal signal(socket_, params_, prompt.timeout_s);
  return inner_.ask_host_consent(request, prompt);
}

void insert_host_session(HostSessions& sessions, HostSession session) {
  std::optional<HostSession> replaced;
  {
    std::lock_guard lock(sessions.mutex);
    const std::string id = session.info.session_id;
    replaced = host_sessions_insert(sessions.map, id, std::move(session));
  }
  if (replaced) {
    std::vector<HostSession> list;
    list.push_back(std::move(*replaced));
    release_sessions(std::move(list));
  }
}

std::size_t reap_host_sessions(HostSessions& sessions, session::EngineEvents* events,
                               const std::function<void(const session::SessionInfo&)>& keep) {
  std::vector<HostSession> ended;
  {
    std::lock_guard lock(sessions.mutex);
    for (auto it = sessions.map.begin(); it != sessions.map.end();) {
      const auto& s = it->second;
      const bool over = s.shared && s.shared->state.load(std::memory_order_acquire) >=
                                        static_cast<std::uint8_t>(session::SessionPhase::Ended);
      if (over && !s.viewer) {
        ended.push_back(std::move(it->second));
        it = sessions.map.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::size_t count = ended.size();
  if (keep)
    for (const auto& s : ended) keep(s.info);
  std::vector<session::SessionStateEvent> reports;
  for (const auto& s : ended)
    reports.push_back(
        session::SessionStateEvent{s.info.session_id, session::SessionPhase::Ended, s.shared->end_reason(), false});
  release_sessions(std::move(ended));
  if (events)
    for (const auto& r : reports) events->session_state(r);
  return count;
}

namespace {

// Reaps every kReapPeriod until hosting stops: a session the viewer ended is
// gone from the map (and its hook has heard the end) within that period
// instead of after the host loop's long poll.
void run_reaper(std::shared_ptr<HostingState> hosting) {
  std::unique_lock lock(hosting->reap_mutex);
  while (hosting->running.load(std::memory_order_acquire)) {
    hosting->reap_wake.wait_for(lock, kReapPeriod, [&] { return !hosting->running.load(std::memory_order_acquire); });
    lock.unlock();
    reap_host_sessions(*hosting->sessions, hosting->events.get(), hosting->keep_ended);
    lock.lock();
  }
}

}  // namespace

void run_host_loop(HostLoopContext context) {
  if (!context.hosting || !context.hosting->worker || !context.gate) return;
  HostLoop loop(std::move(context));
  loop.run();
}

base::Result<void, std::string> start_host_loop(HostLoopContext context) {
  HostingState& hosting = *context.hosting;
  std::lock_guard lock(hosting.host_thread_mutex);
  if (hosting.running.exchange(true, std::memory_order_acq_rel) && hosting.host_thread) return base::ok_result;
  const media::ThreadSpawner spawn = context.spawn ? context.spawn : media::default_thread_spawner();
  std::shared_ptr<HostingState> shared_hosting = context.hosting;
  auto thread = spawn("tr-eng-host", [context = std::move(context)]() mutable { run_host_loop(std::move(context)); });
  if (!thread) {
    hosting.running.store(false, std::memory_order_release);
    return base::Err{std::string(media::kThreadStartFailedPrefix) + thread.error()};
  }
  if (hosting.host_thread && hosting.host_thread->joinable()) hosting.host_thread->detach();
  hosting.host_thread = std::move(*thread);
  auto reaper = spawn("tr-eng-reap", [shared_hosting] { run_reaper(shared_hosting); });
  if (!reaper) {
    base::diag("hosted sessions are reaped between polls only: " + reaper.error());
  } else {
    if (hosting.reap_thread && hosting.reap_thread->joinable()) hosting.reap_thread->detach();
    hosting.reap_thread = std::move(*reaper);
  }
  return base::ok_result;
}

void stop_host_loop(HostingState& hosting) {
  {
    // Under the reaper's mutex: it cannot miss the wake between its check
    // of `running` and its wait.
    std::lock_guard lock(hosting.reap_mutex);
    hosting.running.store(false, std::memory_order_release);
  }
  hosting.reap_wake.notify_all();
  std::optional<std::thread> thread;
  std::optional<std::thread> reaper;
  {
    std::lock_guard lock(hosting.host_thread_mutex);
    thread.swap(hosting.host_thread);
    reaper.swap(hosting.reap_thread);
  }
  if (reaper && reaper->joinable()) reaper->join();
  if (thread && thread->joinable()) thread->join();
}

}  // namespace tr::engine
