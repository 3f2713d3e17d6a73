#pragma once
// The host loop "tr-eng-host": while hosting is on it keeps a session socket
// ready, advertises its candidates to the rendezvous service (heartbeat),
// long-polls for session offers and hands each to a thread of its own,
// "tr-eng-offer", which decides it (the session bound, the admission gate,
// then the local user), refuses it or builds the link and starts the hosted
// session; between polls it removes hosted sessions that have ended. An offer
// that finds kMaxOffersAtOnce being decided, or one of its own device's being
// decided, is told the host is busy. Every refusal goes out from one thread,
// "tr-eng-deny" (refusals.hpp).
//
// A session's picture and input flow only once its admission is on disk: its
// offer's thread waits for the gates' records (the access log's entry) once
// the viewer has answered and before anything is confirmed to it, at most
// record_wait; one not kept by then is refused with "not_recorded", and the
// person here is told why (EngineEvents::host_notice).
//
// Lock order: the session slots' mutex, then the remote-session mutex; no
// session is released (its threads joined) while either is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tr/base/result.hpp"
#include "tr/engine/engine.hpp"
#include "tr/engine/gate.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/link/link.hpp"
#include "tr/media/session_media.hpp"

namespace tr::engine {

inline constexpr std::uint32_t kPollWaitS = 5;
inline constexpr std::chrono::seconds kPollFailurePause{3};
// How often a loop whose device is not registered yet looks again.
inline constexpr std::chrono::milliseconds kUnregisteredPause{250};
// An offer whose viewer says nothing of it for this long is let go.
inline constexpr std::uint64_t kViewerSilenceLimitUs = 3'000'000;
// Offers decided at once (each on a thread of its own, refused ones too). A
// viewer that never answers holds one for at most kViewerSilenceLimitUs, so
// a host takes about 16 such offers a second before a real viewer is told it
// is busy.
inline constexpr std::size_t kMaxOffersAtOnce = 48;
// How long an admitted session waits for its admission to be on disk. The
// viewer, which has answered, waits for the host's confirmation far longer.
inline constexpr std::chrono::milliseconds kAdmissionRecordWait{3000};
// The person here is told that requests are refused as busy once, and again
// only after this long without such a refusal.
inline constexpr std::chrono::seconds kBusyNoticeQuiet{60};
// Sessions this computer hosts at once (each encodes and sends on threads of
// its own, about 40 MB), and at once to one viewer device.
inline constexpr std::size_t kMaxHostedSessions = 8;
inline constexpr std::size_t kMaxHostedSessionsPerDevice = 2;
// The access log's word for an admitted session whose threads did not start.
inline constexpr std::string_view kSessionNotStarted = "session_not_started";
inline constexpr std::string_view kHostedDisplayName = "This screen";
// How often "tr-eng-reap" looks for hosted sessions whose media ended.
inline constexpr std::chrono::milliseconds kReapPeriod{100};

// What the loop needs beyond the hosting state; built when hosting is switched on.
struct HostLoopContext {
  std::shared_ptr<HostingState> hosting;
  std::shared_ptr<IncomingGate> gate;
  std::shared_ptr<ConsentPrompter> consent;  // absent: an Ask is declined
  // Makes each admitted session's input sink; absent or yielding nothing:
  // the XTest injector, or the log-only sink when X input cannot be posted.
  media::InputSinkProvider input_sink_provider;
  // The privacy screen hosted sessions' viewers may ask for; nothing: none.
  std::shared_ptr<media::HostPrivacy> privacy;
  session::Quality quality = session::Quality::Balanced;
  bool screen_source = false;  // hosted sessions show the screen, else the test pattern
  // Hosted sessions' sound: the system's (or none) unless a test asks for
  // the tone; nothing sends no sound.
  std::optional<media::HostAudioMode> host_audio = media::HostAudioMode::SystemOnly;
  // The link switches; from the environment unless a test sets them.
  std::optional<link::LinkEnv> link_env;
  // How "tr-eng-host" is started; tests pass one that fails.
  media::ThreadSpawner spawn = media::default_thread_spawner();
  // The bounds of offers and sessions, and the wait for an admission to be
  // on disk; tests lower them.
  std::chrono::milliseconds record_wait = kAdmissionRecordWait;
  std::size_t max_offers_at_once = kMaxOffersAtOnce;
  std::size_t max_sessions = kMaxHostedSessions;
  std::size_t max_sessions_per_device = kMaxHostedSessionsPerDevice;
};

// The rendezvous access the engine's identity operations use, over a worker.
std::shared_ptr<RdvAccess> rdv_access(std::shared_ptr<RdvWorker> worker);
// A hosting state over a registered worker.
std::shared_ptr<HostingState> make_hosting_state(std::shared_ptr<RdvWorker> worker,
                                                 std::shared_ptr<session::EngineEvents> events);

// Next signed-request timestamp of the worker's client, for prepare_link.
std::function<std::uint64_t()> request_ts_source(std::shared_ptr<RdvWorker> worker);

// The thread body; returns when `running` is found false at a cycle start.
void run_host_loop(HostLoopContext context);

// Sets `running` and starts "tr-eng-host" and "tr-eng-reap"; does nothing
// while they already run. A host thread that cannot start leaves `running`
// clear and fails with "Could not start the session thread: <system error>";
// without the reaper the host loop still reaps between its polls.
base::Result<void, std::string> start_host_loop(HostLoopContext context);
// Clears `running`, wakes the reaper and waits for both threads.
void stop_host_loop(HostingState& hosting);

// While the person here is asked, the viewer is told so: "tr-eng-asking"
// sends the signed "still asking" signal, numbered from 1 and with the
// seconds the prompt still waits, to the peer's candidates and (after
// binding) its relays every kAskingRepeatGap, until the object goes.
inline constexpr std::chrono::milliseconds kAskingRepeatGap{1000};
class AskingSignal {
 public:
  AskingSignal(int socket, const link::LinkParams& params, std::uint64_t timeout_s);
  ~AskingSignal();
  AskingSignal(const AskingSignal&) = delete;
  AskingSignal& operator=(const AskingSignal&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::optional<std::thread> thread_;
};

// A consent prompter that keeps the viewer informed while `inner` asks.
class SignallingConsent final : public ConsentPrompter {
 public:
  SignallingConsent(ConsentPrompter& inner, int socket, const link::LinkParams& params)
      : inner_(inner), socket_(socket), params_(params) {}
  ConsentAnswer ask_host_consent(const IncomingRequest& request, const Ask& prompt) override;

 private:
  ConsentPrompter& inner_;
  int socket_;
  const link::LinkParams& params_;
};

// The admission decision for one request: the gate, then the local user.
// Returns nothing to accept, or the refusal reason.
std::optional<std::string> decide_incoming(IncomingGate& gate, ConsentPrompter* consent,
                                           const IncomingRequest& request);
IncomingRequest incoming_request_from(const rdv_client::PeerInfo& peer);

// Inserts under the map's mutex and releases a replaced session after unlocking.
void insert_host_session(HostSessions& sessions, HostSession session);
// Removes the hosted sessions whose media ended and releases them after
// unlocking; sessions this device views stay. Each one removed is handed to
// `keep` (the recent connections) when given, then reported ended (with its
// reason) to `events` when given: its statistics thread, stopped here, may
// not have reported it yet. Returns how many went.
std::size_t reap_host_sessions(HostSessions& sessions, session::EngineEvents* events = nullptr,
                               const std::function<void(const session::SessionInfo&)>& keep = {});

}  // namespace tr::engine
