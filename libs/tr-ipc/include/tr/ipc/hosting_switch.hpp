#pragma once
// The hosting switch (`host_set_enabled`): switching on builds the admission
// objects a new host loop uses (the verified access log, unattended.json, the
// access policy, the incoming-gate chain and the AI-agent slot around it, the
// consent prompter, the input-sink maker) and starts "tr-eng-host" with one
// atomic swap of the engine's run flag; switching off stops the loop first
// and reads no file, so a broken file can never keep a host admitting, then
// ends the sessions already hosted (their viewers hear that the person here
// ended them).
//
// The chain asks, in order: the incoming-connections switch ("incoming_off"
// while it is off), then the access policy; the AI-agent rules, filled in by
// their own component, wrap the chain.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/engine/remote.hpp"
#include "tr/host_service/access_policy.hpp"
#include "tr/host_service/agent_report.hpp"
#include "tr/host_service/consent.hpp"
#include "tr/host_service/credential_store.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/engine_types.hpp"
#include "tr/ipc/host_state.hpp"
#include "tr/ipc/hosting_claim.hpp"
#include "tr/media/session_media.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::ipc {

inline constexpr std::string_view kRendezvousUnavailableText = "Rendezvous unavailable.";

// Whether remote connections exist in this run and the service answers:
// "on"; "off" (TR_RDV=off); "unavailable" (its address was refused, or it
// answered at start with a refusal, so this run has no rendezvous
// connection); "unreachable" (it has not answered yet, or the last exchange
// with it failed; the program keeps trying).
enum class RemoteState : std::uint8_t { On, Off, Unavailable, Unreachable };
std::string_view remote_state_name(RemoteState state);
RemoteState remote_state(const Engine& engine);
// While `state` is "unreachable": what the last exchange with the service met.
std::optional<std::string> remote_error(const Engine& engine, RemoteState state);

// {hosting, inputInjection, screenCapturePermitted, remote, screenSource,
// hostedElsewhere, remoteError}, in this key order; the last four tell the
// page what a status line, Home and the hosting section need to say (no
// service, a test pattern instead of the screen, another process of this
// program hosting this computer: HostingHolder::text, or null; why the
// service is not reached, or null).
struct HostStatus {
  bool hosting = false;
  bool input_injection = false;
  bool screen_capture_permitted = false;
  RemoteState remote = RemoteState::Off;
  bool screen_source = false;
  std::optional<std::string> hosted_elsewhere;
  // In the program's words, the library's text after " Details: ".
  std::optional<std::string> remote_error;
  bool operator==(const HostStatus&) const = default;
};
base::Json host_status_json(const HostStatus& status);

// Where the AI-agent rules plug in; both empty until that component fills them.
struct AgentSlot {
  // The gate around the chain (rules for requests from AI agents, then the
  // chain's own answer); empty: the chain as it is. `report` takes each
  // verdict on an agent: its line on standard error and its access-log entry.
  std::function<std::shared_ptr<IncomingGate>(std::shared_ptr<IncomingGate> chain,
                                              host_service::AgentDecisionHook report)>
      wrap_gate;
  // The input-sink maker behind the agent-control hook; empty: the maker as it is.
  std::function<media::InputSinkProvider(media::InputSinkProvider maker)> wrap_input;
  // Refuses the gate's questions to the person, now and while on (as
  // PendingConsents::set_refusing); empty: the gate asks none.
  std::function<void(bool refusing)> refuse_prompts;
};

// Resolves a folder, or says why it cannot.
using ConfigDir = std::function<base::Result<std::filesystem::path, std::string>()>;

struct HostingSwitchConfig {
  // The folder of unattended.json and access.log; an error text when it
  // cannot be resolved.
  ConfigDir config_dir;
  std::shared_ptr<host_service::CredentialStore> credentials;
  std::shared_ptr<IncomingSwitch> incoming = incoming_switch();
  std::shared_ptr<HostPermissions> permissions;
  // The person at this computer; empty: an Ask is declined.
  std::shared_ptr<engine::ConsentPrompter> consent;
  // Its prompts waiting for an answer: refused while hosting goes off, so
  // that switching off (and closing the program) never waits for a person.
  std::shared_ptr<PendingConsents> consents = pending_consents();
  // Each admitted session's input sink (the injector when this process may
  // post events); empty or yielding nothing: input is only logged.
  media::InputSinkProvider make_input_sink;
  // The privacy screen viewers of hosted sessions may ask for; empty: none.
  std::shared_ptr<media::HostPrivacy> privacy;
  AgentSlot agent;
  host_service::ScheduleClock clock = host_service::local_schedule_clock;
  media::ThreadSpawner spawn = media::default_thread_spawner();
  std::optional<link::LinkEnv> link_env;  // from the environment unless a test sets it
  // Where the switch's last position is kept ({"enabled": bool}), so that
  // hosting comes back at the next start as the person left it; empty: not
  // kept.
  std::optional<std::filesystem::path> remembered_file;
  // How this process is named to another that finds it hosting (see
  // hosting_claim.hpp); the claim is kept beside the access log.
  std::string hosted_by{kHostedByWindow};
  // Where the claims of devices are kept, one folder per device key, which
  // a process hosting takes besides the one beside the access log; empty:
  // "hosting" in the user's state folder (host_service::app_state_dir).
  ConfigDir device_claims_dir;
};

inline constexpr std::string_view kHostingFileName = "hosting.json";

// The access policy as a gate of the engine's admission chain. A request it
// lets through carries the wait for its decision's entry in the access log.
class AccessPolicyGate final : public IncomingGate {
 public:
  explicit AccessPolicyGate(std::shared_ptr<host_service::AccessPolicy> policy) : policy_(std::move(policy)) {}
  engine::GateAnswer check(const engine::IncomingRequest& request) override;
  // The policy's second entry for the request: live, never reached, refused.
  void admitted(const engine::IncomingRequest& request, const engine::Admitted& outcome) override;

 private:
  std::shared_ptr<host_service::AccessPolicy> policy_;
};

// What one switching-on builds and a started loop keeps.
struct HostAdmissionObjects {
  std::shared_ptr<IncomingGate> gate;  // the agent slot around the chain
  std::shared_ptr<engine::ConsentPrompter> consent;
  media::InputSinkProvider input_sink_provider;
};
// `log_key`: the device key that signs the access log's head (none: the log
// is kept unsigned, as where no rendezvous worker holds a key).
base::Result<HostAdmissionObjects, std::string> build_host_admission(
    const HostingSwitchConfig& config, std::optional<rdv_client::DeviceKey> log_key = std::nullopt);

// How often a process refused the claim looks again: soon at first, then
// twice as long each time up to the longest wait.
inline constexpr std::chrono::milliseconds kClaimRetryFirst{250};
inline constexpr std::chrono::milliseconds kClaimRetryLongest{2000};

class HostingSwitch {
 public:
  explicit HostingSwitch(HostingSwitchConfig config) : config_(std::move(config)) {}
  // Stops waiting for the claim (see set_enabled).
  ~HostingSwitch();
  HostingSwitch(const HostingSwitch&) = delete;
  HostingSwitch& operator=(const HostingSwitch&) = delete;

  // Errors: "Could not verify the access log: …" and "Could not read the
  // unattended-access settings: …" (on only), the
  // engine's reason for having no rendezvous connection (or "Rendezvous
  // unavailable."), the hosting claim's refusal when another process of this
  // program hosts ("This computer is already hosted by …"), "Could not start
  // the session thread: …". Switching on holds the claim until switching off.
  // Refused the claim, this process waits for it on "tr-host-claim" and hosts
  // once the other has stopped (and keeps the switch on then); switching off
  // or stop_waiting ends the wait.
  base::Result<HostStatus, std::string> set_enabled(const std::shared_ptr<Engine>& engine, bool enabled);
  HostStatus status(const Engine& engine) const;
  // The program is closing: off as set_enabled(false) is, but each hosted
  // session's viewer is told that the program here was closed.
  void stop_for_exit(Engine& engine);

  // Keeps `enabled` in the remembered file; a failure is a line on standard
  // error (the switch itself has already changed).
  void remember(bool enabled) const;
  // Start-up: switches hosting on when the remembered file says it was on.
  // Nothing when it was off, missing or unreadable; an error of switching on.
  // Another process hosting is no error: this one waits for it (said on
  // standard error).
  base::Result<void, std::string> restore(const std::shared_ptr<Engine>& engine);
  // Ends a wait for the claim and gives its thread back; hosting that has
  // started stays on.
  void stop_waiting();

 private:
  // `why`: what each hosted session's viewer is told (proto::kSessionEnd…).
  base::Result<HostStatus, std::string> switch_off(Engine& engine, std::uint8_t why);
  // The questions the host loop asks the person here: refused while on.
  void refuse_questions(bool refusing) const;
  // Under mu_: takes the claim unless held and starts the host loop with
  // `admission`. Held: another process hosts; System: any other failure.
  base::Result<void, ClaimError> host_locked(Engine& engine, HostAdmissionObjects admission);
  // Under mu_: starts the wait unless one runs; a wait that has ended is
  // handed back in `ended`, to be joined once mu_ is let go.
  void start_waiting_locked(const std::shared_ptr<Engine>& engine, std::optional<std::thread>& ended);
  // Body of "tr-host-claim".
  void wait_for_claim(const std::shared_ptr<Engine>& engine);

  HostingSwitchConfig config_;
  // Guards the claim and the wait; held while the claim is taken and the
  // loop started, never across a join.
  mutable std::mutex mu_;
  std::optional<HostingClaim> claim_;         // while this process hosts
  std::optional<HostingClaim> device_claim_;  // the same, for the device's key
  std::condition_variable wait_cv_;
  std::optional<std::thread> waiter_;  // "tr-host-claim", until joined
  bool waiter_ended_ = false;
  bool stop_waiting_ = false;
};

// The folder the hosting claim is kept in, as the hosting switch resolves it
// (empty `config_dir`: the unattended-access settings' folder); nothing when
// it cannot be resolved.
std::optional<std::filesystem::path> hosting_folder(const ConfigDir& config_dir);
inline constexpr std::string_view kDeviceClaimsFolder = "hosting";
// The folder of the claim of the engine's device (`claims_dir` as the
// hosting switch's config has it); nothing when the engine has no device key
// (no rendezvous worker), and so cannot host.
std::optional<std::filesystem::path> device_claim_folder(const Engine& engine, const ConfigDir& claims_dir = {});
// Who else hosts this computer, for the status of a process that does not:
// the holder's text, or nothing. The claim in the folder of the access log,
// then the device's.
std::optional<std::string> hosted_elsewhere(const ConfigDir& config_dir = {},
                                            const std::optional<std::filesystem::path>& device_folder = std::nullopt);

// The consent prompt of the user interface: the "host://consent" event, the
// answer through `host_consent_answer` into `pending`, "host://consent-done".
std::shared_ptr<engine::ConsentPrompter> ui_consent_prompter(
    std::shared_ptr<EventSink> events, std::shared_ptr<PendingConsents> pending,
    std::function<base::Result<std::filesystem::path, std::string>()> config_dir,
    std::function<void()> raise_main_window = {});

}  // namespace tr::ipc
