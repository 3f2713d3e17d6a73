/*
 * Switches hosting of this computer on and off and reports its state. Switching on builds the
 * admission chain, takes the claims under mu_ and starts the host loop; if a claim is held
 * elsewhere, a waiter thread keeps retrying. Switching off ends the waiter, refuses open
 * questions, stops the engine's hosting and only then drops the claims. Adapters translate
 * requests, answers and outcomes between the engine's types and those of the host service. mu_
 * guards the claims and the waiter's fields, and the waiter is joined without holding it.
 */
#include "tr/ipc/hosting_switch.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/log.hpp"
#include "tr/engine/gate.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/host_service/paths.hpp"
#include "tr/host_service/unattended_commands.hpp"
#include "tr/host_service/unattended_config.hpp"

namespace tr::ipc {
namespace {

namespace hs = host_service;

hs::IncomingRequest policy_request(const engine::IncomingRequest& r) {
  hs::IncomingRequest out;
  out.device_id = r.peer_device_id;
  out.name = r.peer_device_name;
  out.source = r.peer_address;
  out.password = r.password;
  out.code_verified = r.code_verified;
  return out;
}

// The command layer's pending-consent map as the prompter's wait list, so
// that `host_consent_answer` answers the prompts of the host loop.
class PendingWaitList final : public hs::ConsentWaitList {
 public:
  explicit PendingWaitList(std::shared_ptr<PendingConsents> pending) : pending_(std::move(pending)) {}
  const base::Clock& clock() const override { return base::MonotonicClock::instance(); }
  std::optional<hs::ConsentAnswer> enter_and_wait(const std::string& id, std::uint64_t deadline_us,
                                                  const std::function<bool()>& show) override {
    // Inserted before the question is shown, so that an answer given at once finds its entry; if
    // showing fails, the entry is taken out again.
    auto slot = pending_->insert(id);
    if (!show()) {
      (void)pending_->take(id);
      return std::nullopt;
    }
    // A deadline already past gives a wait of zero instead of wrapping to a huge one. The wait is
    // cut to whole milliseconds: 2,500,999 microseconds left become 2,500 ms.
    const std::uint64_t left_us = base::saturating_sub(deadline_us, clock().now_us());
    auto answer = slot->wait_for(std::chrono::milliseconds(left_us / 1000));
    // Gone already when it was answered; else the prompt gives up here.
    (void)pending_->take(id);
    if (!answer) return std::nullopt;
    switch (*answer) {
      case ConsentAnswer::Accept: return hs::ConsentAnswer::Allow;
      case ConsentAnswer::AcceptAndTrust: return hs::ConsentAnswer::AllowAndTrust;
      case ConsentAnswer::Refuse: return hs::ConsentAnswer::Deny;
    }
    // Reached only by a value outside the enum, which denies.
    return hs::ConsentAnswer::Deny;
  }

 private:
  std::shared_ptr<PendingConsents> pending_;
};

// Puts the consent question to the window as an event with a JSON payload. Without a sink, emit()
// returns an error rather than pretending that someone was asked; the raise callback may be empty.
class EventSurface final : public hs::ConsentSurface {
 public:
  EventSurface(std::shared_ptr<EventSink> events, std::function<void()> raise)
      : events_(std::move(events)), raise_(std::move(raise)) {}
  base::Result<void, std::string> emit(std::string_view event, const base::Json& payload) override {
    if (!events_) return base::Err{std::string("no window to ask")};
    return events_->emit(event, base::dump_json(payload));
  }
  void raise_main_window() override {
    if (raise_) raise_();
  }
  void set_tray_text(std::string_view, std::string_view) override {}

 private:
  std::shared_ptr<EventSink> events_;
  std::function<void()> raise_;
};

class UiConsentPrompter final : public engine::ConsentPrompter {
 public:
  UiConsentPrompter(std::shared_ptr<EventSink> events, std::shared_ptr<PendingConsents> pending,
                    std::function<base::Result<std::filesystem::path, std::string>()> config_dir,
                    std::function<void()> raise)
      : surface_(std::move(events), std::move(raise)),
        waits_(std::move(pending)),
        prompter_(hs::HostConsentPrompter::Options{
            .surface = &surface_,
            .pending = &waits_,
            .config_path = [dir = std::move(config_dir)]() -> base::Result<std::filesystem::path, std::string> {
              // The folder is looked up when the prompter calls this, not when it is built, and a
              // failed lookup is passed on as its error. Without a callback the application's own
              // configuration folder is used.
              if (!dir) return hs::app_config_dir() / hs::kUnattendedFileName;
              auto d = dir();
              if (!d) return base::Err{d.error()};
              return *d / hs::kUnattendedFileName;
            },
            .wall_ms = {},
            .diag = {}}) {}

  ConsentAnswer ask_host_consent(const engine::IncomingRequest& request, const engine::Ask& ask) override {
    switch (prompter_.ask_host_consent(policy_request(request), hs::Ask{ask.timeout_s, 0})) {
      case hs::ConsentAnswer::Allow: return ConsentAnswer::Accept;
      case hs::ConsentAnswer::AllowAndTrust: return ConsentAnswer::AcceptAndTrust;
      case hs::ConsentAnswer::Deny: return ConsentAnswer::Refuse;
    }
    return ConsentAnswer::Refuse;
  }

 private:
  // Declared before prompter_, which is given pointers to both: members are built in this order
  // and destroyed in reverse, so the two outlive it.
  EventSurface surface_;
  PendingWaitList waits_;
  hs::HostConsentPrompter prompter_;
};

}  // namespace

std::string_view remote_state_name(RemoteState state) {
  switch (state) {
    case RemoteState::On: return "on";
    case RemoteState::Off: return "off";
    case RemoteState::Unavailable: return "unavailable";
    case RemoteState::Unreachable: return "unreachable";
  }
  return "off";
}

RemoteState remote_state(const Engine& engine) {
  // The reason text itself tells the two cases apart: exactly the disabled text means off, and any
  // other reason means unavailable. Changing that text on one side only would turn off into
  // unavailable.
  if (const auto& reason = engine.remote_unavailable())
    return *reason == engine::kRdvDisabledText ? RemoteState::Off : RemoteState::Unavailable;
  const auto& hosting = engine.hosting();
  // A worker that has not registered yet also counts as unreachable, not just one that has lost
  // the service.
  if (hosting && hosting->worker && (!hosting->worker->registered() || hosting->worker->unreachable()))
    return RemoteState::Unreachable;
  return RemoteState::On;
}

// The state must come from remote_state() for the same engine: it gives Unreachable only when a
// hosting state and a worker exist, which is what the dereference below relies on.
std::optional<std::string> remote_error(const Engine& engine, RemoteState state) {
  if (state != RemoteState::Unreachable) return std::nullopt;
  return engine.hosting()->worker->last_error();
}

base::Json host_status_json(const HostStatus& status) {
  base::Json j = base::Json::object();
  j["hosting"] = status.hosting;
  j["inputInjection"] = status.input_injection;
  j["screenCapturePermitted"] = status.screen_capture_permitted;
  j["remote"] = std::string(remote_state_name(status.remote));
  j["screenSource"] = status.screen_source;
  // Both optional texts are written as null when absent, so the keys are present in every status.
  j["hostedElsewhere"] = status.hosted_elsewhere ? base::Json(*status.hosted_elsewhere) : base::Json(nullptr);
  j["remoteError"] = status.remote_error ? base::Json(*status.remote_error) : base::Json(nullptr);
  return j;
}

// Asks the policy and translates its answer. A refusal returns before any record is added; an ask
// or a pass first adds the wait for its log entry, if there is one and the request collects
// records. An answer that is neither a refusal nor an ask passes.
engine::GateAnswer AccessPolicyGate::check(const engine::IncomingRequest& request) {
  const hs::AccessPolicy::Decision decision = policy_->decide(policy_request(request));
  const hs::GateAnswer& answer = decision.answer;
  if (const auto* refuse = std::get_if<hs::Refuse>(&answer)) return engine::Refuse{refuse->code};
  // A session may start on this answer: only once its entry is on disk.
  if (decision.entry && request.records)
    request.records->add([policy = policy_, entry = *decision.entry](engine::DecisionRecords::Deadline deadline) {
      auto written = policy->wait_recorded(entry, deadline);
      return written ? std::nullopt : std::optional<std::string>(written.error());
    });
  if (const auto* ask = std::get_if<hs::Ask>(&answer)) return engine::Ask{ask->seconds, 0};
  return engine::Pass{};
}

// Reports back to the policy how an admitted request ended, so that its record can tell a live
// session from one that was never reached or was refused later.
void AccessPolicyGate::admitted(const engine::IncomingRequest& request, const engine::Admitted& outcome) {
  switch (outcome.outcome) {
    case engine::Admitted::Outcome::Live: policy_->record_outcome(policy_request(request), hs::SessionLive{}); return;
    case engine::Admitted::Outcome::NeverReached:
      policy_->record_outcome(policy_request(request), hs::SessionNeverReached{});
      return;
    case engine::Admitted::Outcome::Refused:
      policy_->record_outcome(policy_request(request), hs::SessionRefused{outcome.refusal});
      return;
  }
}

// Gathers what the host loop needs to decide on connections, or returns the error of preparing the
// policy and its log. It neither takes a claim nor starts anything, so callers run it before
// locking mu_.
base::Result<HostAdmissionObjects, std::string> build_host_admission(const HostingSwitchConfig& config,
                                                                     std::optional<rdv_client::DeviceKey> log_key) {
  hs::UnattendedEnv env;
  if (config.config_dir) env.config_dir = config.config_dir;
  env.credentials = config.credentials;
  auto admission = hs::prepare_host_admission(env, config.clock, std::move(log_key));
  if (!admission) return base::Err{std::move(admission).error()};

  std::vector<std::shared_ptr<IncomingGate>> gates;
  // The incoming switch stands before the access policy in the chain. A configured switch replaces
  // the process-wide one.
  gates.push_back(incoming_switch_gate(config.incoming ? config.incoming : incoming_switch()));
  gates.push_back(std::make_shared<AccessPolicyGate>(admission->policy));
  std::shared_ptr<IncomingGate> chain = std::make_shared<engine::GateChain>(std::move(gates));

  HostAdmissionObjects out;
  out.gate = chain;
  if (config.agent.wrap_gate) {
    // A wrapper that returns null leaves the plain chain in place, so the gate is not lost.
    if (auto wrapped = config.agent.wrap_gate(chain, hs::make_agent_report_hook(admission->log, config.clock)))
      out.gate = std::move(wrapped);
  }
  out.input_sink_provider = config.make_input_sink;
  if (config.agent.wrap_input) out.input_sink_provider = config.agent.wrap_input(out.input_sink_provider);
  out.consent = config.consent;
  return out;
}

HostStatus HostingSwitch::status(const Engine& engine) const {
  HostStatus s;
  const auto& hosting = engine.hosting();
  // No hosting state at all counts as not hosting.
  s.hosting = hosting != nullptr && hosting->running.load(std::memory_order_acquire);
  if (config_.permissions) {
    s.input_injection = config_.permissions->input_injection();
    s.screen_capture_permitted = config_.permissions->screen_capture_permitted();
  }
  s.remote = remote_state(engine);
  s.remote_error = remote_error(engine, s.remote);
  s.screen_source = engine.screen_source();
  // Looked up only while this process is not hosting, so the field stays empty when hosting is
  // true.
  if (!s.hosting)
    s.hosted_elsewhere = hosted_elsewhere(config_.config_dir, device_claim_folder(engine, config_.device_claims_dir));
  return s;
}

// Empty only when the configured callback fails; without a callback the default folder is used.
std::optional<std::filesystem::path> hosting_folder(const ConfigDir& config_dir) {
  if (!config_dir) return hs::app_config_dir();
  auto folder = config_dir();
  if (!folder) return std::nullopt;
  return *folder;
}

// The folder is named after the device's public key in hex, so processes that use the same key and
// the same claims folder meet at the same lock. Without a worker there is no key, and so no device
// claim.
std::optional<std::filesystem::path> device_claim_folder(const Engine& engine, const ConfigDir& claims_dir) {
  const auto& hosting = engine.hosting();
  if (!hosting || !hosting->worker) return std::nullopt;
  std::filesystem::path claims;
  if (claims_dir) {
    auto folder = claims_dir();
    if (!folder) return std::nullopt;
    claims = *folder;
  } else {
    claims = hs::app_state_dir() / std::string(kDeviceClaimsFolder);
  }
  return claims / base::to_hex(hosting->worker->device_key().public_key());
}

// Looks at the configuration folder first and at the device folder only if no other holder was
// found there. A claim whose recorded process is this one does not count, as hosting_holder()
// leaves it out.
std::optional<std::string> hosted_elsewhere(const ConfigDir& config_dir,
                                            const std::optional<std::filesystem::path>& device_folder) {
  const auto folder = hosting_folder(config_dir);
  auto holder = folder ? hosting_holder(*folder) : std::nullopt;
  if (!holder && device_folder) holder = hosting_holder(*device_folder);
  if (!holder) return std::nullopt;
  return holder->text();
}

// Keeps the switch for restore(). A failed write is only logged, since hosting itself has already
// changed by then.
void HostingSwitch::remember(bool enabled) const {
  if (!config_.remembered_file) return;
  base::Json j = base::Json::object();
  j["enabled"] = enabled;
  (void)base::create_private_directories(config_.remembered_file->parent_path());
  auto written = base::write_file_atomic(*config_.remembered_file, base::dump_json(j));
  if (!written)
    base::diag("could not keep the hosting switch in " + config_.remembered_file->string() + ": " +
               written.error().message());
}

// Switches hosting on again if the remembered file says so. A missing or unreadable file, broken
// JSON, or anything but a true "enabled" leaves hosting off and still counts as success.
base::Result<void, std::string> HostingSwitch::restore(const std::shared_ptr<Engine>& engine) {
  if (!config_.remembered_file) return base::ok_result;
  auto text = base::read_file(*config_.remembered_file);
  if (!text) return base::ok_result;
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->is_object()) return base::ok_result;
  auto enabled = base::read_bool(*parsed, "enabled");
  if (!enabled || !*enabled) return base::ok_result;
  auto started = set_enabled(engine, true);
  if (started) return base::ok_result;
  {
    // Waiting (or, should it have been quick, done waiting): no failure.
    std::lock_guard lock(mu_);
    if (waiter_) {
      base::diag("hosting was left on and starts here once the other program stops: " + started.error());
      return base::ok_result;
    }
  }
  return base::Err{std::move(started).error()};
}

namespace {

// Why this process cannot host without a rendezvous service.
std::string no_rendezvous(const Engine& engine) {
  return engine.remote_unavailable().value_or(std::string(kRendezvousUnavailableText));
}

// The access log's head is signed with the key that proves this device to
// the rendezvous service, so that entries cut from its end are found.
std::optional<rdv_client::DeviceKey> log_key(const Engine& engine) {
  const auto& hosting = engine.hosting();
  if (hosting && hosting->worker) return hosting->worker->device_key();
  return std::nullopt;
}

}  // namespace

// Takes the claims if they are not held yet, then starts the loop. The caller must hold mu_. When
// claim_ is already set, nothing is claimed again, so switching on twice does not collide with
// this process's own lock.
base::Result<void, ClaimError> HostingSwitch::host_locked(Engine& engine, HostAdmissionObjects admission) {
  bool claimed_now = false;
  if (!claim_) {
    auto folder = hosting_folder(config_.config_dir);
    if (!folder)
      return base::Err{
          ClaimError{ClaimError::Kind::System, "Could not read the unattended-access settings: no data folder"}};
    auto claim = HostingClaim::take(*folder, config_.hosted_by);
    // The claim stays in a local until the device's claim is had too: if the second one fails,
    // returning releases the first, and a half-taken pair is never stored.
    if (!claim) return base::Err{std::move(claim).error()};
    // The device's claim as well, kept where no rename of the configuration
    // folder moves it: a process that finds a folder of its own there (the
    // old one renamed away) is still the same device as the one that hosts.
    if (auto device = device_claim_folder(engine, config_.device_claims_dir)) {
      auto device_claim = HostingClaim::take(*device, config_.hosted_by);
      if (!device_claim) return base::Err{std::move(device_claim).error()};
      device_claim_.emplace(std::move(*device_claim));
    }
    claim_.emplace(std::move(*claim));
    claimed_now = true;
  }

  engine::HostLoopContext context;
  context.hosting = engine.hosting();
  context.gate = std::move(admission.gate);
  context.consent = std::move(admission.consent);
  context.input_sink_provider = std::move(admission.input_sink_provider);
  context.privacy = config_.privacy;
  // Unreadable settings do not prevent hosting; the context then keeps its default quality.
  if (auto settings = engine.get_settings()) context.quality = settings->quality;
  context.screen_source = engine.screen_source();
  context.link_env = config_.link_env;
  context.spawn = config_.spawn;
  // One atomic swap of the run flag inside: a loop already running keeps the
  // objects it started with, and those built here are released.
  auto started = engine::start_host_loop(std::move(context));
  if (!started) {
    // Only claims taken by this call are given back. Those held from before may belong to a loop
    // that is still running, and dropping them would let another process host beside it.
    if (claimed_now) {
      claim_.reset();
      device_claim_.reset();
    }
    return base::Err{ClaimError{ClaimError::Kind::System, std::move(started).error()}};
  }
  return base::ok_result;
}

// Starts the waiter unless one is still at work. The caller holds mu_, so a finished thread is not
// joined here but handed out through `ended`, to be joined once the lock is released.
void HostingSwitch::start_waiting_locked(const std::shared_ptr<Engine>& engine, std::optional<std::thread>& ended) {
  if (waiter_ && !waiter_ended_) return;
  ended = std::move(waiter_);
  waiter_.reset();
  waiter_ended_ = false;
  // stop_waiting() leaves this flag set; without clearing it a new waiter would end at its first
  // pause.
  stop_waiting_ = false;
  auto spawned = config_.spawn("tr-host-claim", [this, engine] { wait_for_claim(engine); });
  if (!spawned) {
    base::diag("hosting cannot wait for the other program to stop: " + spawned.error());
    return;
  }
  waiter_.emplace(std::move(*spawned));
}

// Runs on the waiter thread until hosting starts here, fails for a reason other than a held claim,
// or is told to stop. Each way out sets waiter_ended_ under mu_, which lets start_waiting_locked()
// replace the thread.
void HostingSwitch::wait_for_claim(const std::shared_ptr<Engine>& engine) {
  auto finish = [this] {
    std::lock_guard lock(mu_);
    waiter_ended_ = true;
  };
  std::chrono::milliseconds pause = kClaimRetryFirst;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The pause can be cut short: a stop request wakes it, and the predicate also catches one
      // made before the wait began.
      if (wait_cv_.wait_for(lock, pause, [this] { return stop_waiting_; })) {
        waiter_ended_ = true;
        return;
      }
    }
    // Doubles up to the longest pause: a first pause p is followed by 2p, then 4p, until the limit
    // holds.
    pause = std::min(pause * 2, kClaimRetryLongest);
    // Still held: looked at without reading the settings and the log again.
    if (hosted_elsewhere(config_.config_dir, device_claim_folder(*engine, config_.device_claims_dir))) continue;
    auto admission = build_host_admission(config_, log_key(*engine));
    if (!admission) {
      base::diag("hosting could not start once this computer was free: " + admission.error());
      return finish();
    }
    std::unique_lock lock(mu_);
    // Checked again, because mu_ was free while the admission was built and a switch-off may have
    // come in that time. Starting now would undo it.
    if (stop_waiting_) {
      waiter_ended_ = true;
      return;
    }
    auto started = host_locked(*engine, std::move(*admission));
    if (!started && started.error().kind == ClaimError::Kind::Held) continue;  // another was quicker
    waiter_ended_ = true;
    // Released before logging or writing the file, so that neither holds up other users of mu_.
    lock.unlock();
    if (!started) {
      base::diag("hosting could not start once this computer was free: " + started.error().text);
      return;
    }
    // The switch is on here now, whatever switched it on.
    remember(true);
    return;
  }
}

// Covers both places where a question can wait: the consent map and the agent's own prompts.
// Whoever turns refusing on must turn it off again, or later questions in the map are refused at
// once.
void HostingSwitch::refuse_questions(bool refusing) const {
  if (config_.consents) config_.consents->set_refusing(refusing);
  if (config_.agent.refuse_prompts) config_.agent.refuse_prompts(refusing);
}

// The flag is set under mu_, so the waiter cannot miss it between its check and its sleep. The
// thread is moved out and joined after unlocking, because it needs mu_ to finish. With no waiter
// this does nothing more than set the flag.
void HostingSwitch::stop_waiting() {
  std::optional<std::thread> waiter;
  {
    std::lock_guard lock(mu_);
    stop_waiting_ = true;
    waiter = std::move(waiter_);
    waiter_.reset();
  }
  wait_cv_.notify_all();
  if (waiter && waiter->joinable()) waiter->join();
}

// The waiter uses this object through a captured pointer, so it must have ended before the members
// go.
HostingSwitch::~HostingSwitch() { stop_waiting(); }

base::Result<HostStatus, std::string> HostingSwitch::switch_off(Engine& engine, std::uint8_t why) {
  // Off reads no file: a broken access log or settings file must not keep
  // this computer admitting connections.
  if (!engine.hosting()) return base::Err{no_rendezvous(engine)};
  // Before the loop is stopped: a waiter still running could otherwise take the claim and start
  // hosting again afterwards.
  stop_waiting();
  // The loop may be waiting for the person here to answer a request: it
  // is refused, so that the loop stops at once.
  refuse_questions(true);
  // Off means no one else holds this computer any more: the sessions
  // already admitted end too.
  if (auto ended = engine.stop_hosting(why); !ended)
    base::diag("hosting is off, but the end of a hosted session was not kept: " + ended.error().text);
  refuse_questions(false);
  {
    // After the loop has withdrawn this computer's addresses.
    std::lock_guard lock(mu_);
    // Held until now so that another process cannot start hosting while this one is still
    // stopping. If the stop reported an error, it was only logged and the claims go all the same.
    claim_.reset();
    device_claim_.reset();
  }
  return status(engine);
}

// Takes the same path as switching off by hand, but gives the closing program as the reason the
// sessions end.
void HostingSwitch::stop_for_exit(Engine& engine) { (void)switch_off(engine, proto::kSessionEndProgramClosed); }

// Switches hosting on or off and returns the new status. When a claim is held elsewhere, switching
// on returns that as an error even though a waiter may now be trying; restore() is the caller that
// treats this as success. The remembered file is not written here.
base::Result<HostStatus, std::string> HostingSwitch::set_enabled(const std::shared_ptr<Engine>& engine_ptr,
                                                                 bool enabled) {
  Engine& engine = *engine_ptr;
  // Switched off here, it is the person here who ends what is hosted.
  if (!enabled) return switch_off(engine, proto::kSessionEndByPerson);
  auto admission = build_host_admission(config_, log_key(engine));
  if (!admission) return base::Err{std::move(admission).error()};
  if (!engine.hosting() || engine.remote_unavailable()) return base::Err{no_rendezvous(engine)};

  // One process hosts this computer: the claim is taken before the loop
  // starts and kept while it runs.
  std::optional<std::thread> ended;
  base::Result<void, ClaimError> started = base::ok_result;
  {
    std::lock_guard lock(mu_);
    started = host_locked(engine, std::move(*admission));
    if (!started && started.error().kind == ClaimError::Kind::Held) start_waiting_locked(engine_ptr, ended);
  }
  // Joined outside mu_: the old waiter has already set waiter_ended_, but may still be logging or
  // writing the remembered file.
  if (ended && ended->joinable()) ended->join();
  if (!started) return base::Err{std::move(started).error().text};
  return status(engine);
}

std::shared_ptr<engine::ConsentPrompter> ui_consent_prompter(
    std::shared_ptr<EventSink> events, std::shared_ptr<PendingConsents> pending,
    std::function<base::Result<std::filesystem::path, std::string>()> config_dir,
    std::function<void()> raise_main_window) {
  // Without a map of its own, the prompter shares the process-wide one, where answers given
  // through pending_consents() reach its questions.
  return std::make_shared<UiConsentPrompter>(std::move(events), pending ? std::move(pending) : pending_consents(),
                                             std::move(config_dir), std::move(raise_main_window));
}

}  // namespace tr::ipc
