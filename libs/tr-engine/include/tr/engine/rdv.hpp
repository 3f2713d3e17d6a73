#pragma once
// The engine's rendezvous state: the connected client, the device key, the
// device id the service assigned, the one-time code last fetched from the
// service and the text of the latest rendezvous failure. Every request runs
// on the thread of the operation that needs it, but for the health check and
// the registration: those run on the worker's one thread of its own,
// "tr-rdv-register", so that no start waits for a service that does not
// answer. It asks at once and, while the service does not answer, again and
// again; it ends once the device is registered, or once the first answer was
// the service's own refusal (the engine then runs without hosting, as when
// the service is off). An answer that is not the service's (an overloaded or
// starting service, a proxy's or portal's page) counts as no answer.
//
// Its mutexes (device id, code cache, last error, registration) are taken one
// at a time, only to copy or replace a value, and never during a request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tr/base/result.hpp"
#include "tr/engine/store.hpp"
#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/rdv_client/error.hpp"

namespace tr::engine {

inline constexpr std::string_view kRdvDisabledText = "Remote connections are disabled in this build (TR_RDV=off).";
inline constexpr std::string_view kDeviceKeyFileName = "device.key";
inline constexpr std::string_view kNotRegisteredText = "The rendezvous service is not answering yet.";
// A cached code is reused only while it has more than this many seconds left.
inline constexpr std::uint64_t kCodeReuseMarginS = 5;
// A service that did not answer at first is asked again after 1 s, then
// after twice the last wait, at most every 30 s.
inline constexpr std::chrono::seconds kRegisterFirstRetry{1};
inline constexpr std::chrono::seconds kRegisterMaxRetry{30};
// The registration's health check gives up on a service that has taken it
// and said nothing for this long (the service answers it at once). A silent
// service is asked again after the first pause, not a growing one: the
// silence already spaces the attempts, and one that answers again is then
// registered with within seconds rather than after the client's time-out.
inline constexpr std::chrono::seconds kRegisterSilenceLimit{3};
// How often a wait for the registration looks whether its caller let go.
inline constexpr std::chrono::milliseconds kRegistrationWaitSlice{100};

struct CachedCode {
  std::string code;
  std::uint64_t expires_at_s = 0;  // service clock
};

class RdvWorker {
 public:
  RdvWorker(std::shared_ptr<rdv_client::RdvClient> client, rdv_client::DeviceKey key);
  // Stops the registration retries and waits for the one under way.
  ~RdvWorker();
  RdvWorker(const RdvWorker&) = delete;
  RdvWorker& operator=(const RdvWorker&) = delete;

  rdv_client::RdvClient& client() const { return *client_; }
  const std::shared_ptr<rdv_client::RdvClient>& client_ref() const { return client_; }
  const rdv_client::DeviceKey& device_key() const { return key_; }

  std::optional<std::uint64_t> device_id() const;
  void set_device_id(std::uint64_t id);
  std::optional<CachedCode> code_cache() const;
  void set_code_cache(CachedCode code);
  std::optional<std::string> last_error() const;
  void set_last_error(std::string text);
  void clear_last_error();
  // Whether the last exchange with the service failed to reach it (as
  // opposed to an answer that refused something).
  bool unreachable() const { return unreachable_.load(std::memory_order_acquire); }
  void set_unreachable(bool value) { unreachable_.store(value, std::memory_order_release); }
  // Registered with the service (it has assigned a device id).
  bool registered() const { return device_id().has_value(); }
  // The display text of the service's first answer when that refused the
  // health check or the registration: this run has no rendezvous connection.
  std::optional<std::string> refusal() const;

  // Health check and registration under `device_name` on a thread of their
  // own: at once, then, while the service does not answer, again and again
  // with growing pauses until it does. A first answer that refuses is kept
  // (`refusal`) and not asked again. Nothing when already started.
  base::Result<void, std::string> keep_registering(std::string device_name);
  // Waits until the first attempt has its outcome (registered, refused, or
  // no answer and asking again), or the worker is going.
  void await_first_answer();
  // Waits for the registration attempt under way until it ends, `deadline`
  // passes or `keep_going` turns false; true when the device is registered.
  // A service that failed to answer the last attempt is not waited for.
  bool await_registration(std::chrono::steady_clock::time_point deadline,
                          const std::atomic<bool>* keep_going = nullptr);

 private:
  std::shared_ptr<rdv_client::RdvClient> client_;
  rdv_client::DeviceKey key_;  // its destructor wipes the secret
  mutable std::mutex id_mutex_;
  std::optional<std::uint64_t> device_id_;
  mutable std::mutex code_mutex_;
  std::optional<CachedCode> code_cache_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
  std::atomic<bool> unreachable_{false};
  // Guards the fields below; the registration thread never holds it during a request.
  mutable std::mutex retry_mutex_;
  std::condition_variable retry_wake_;
  bool retry_stop_ = false;
  bool first_answered_ = false;
  std::uint64_t failed_attempts_ = 0;
  std::optional<std::string> refusal_;
  std::thread retry_thread_;
  // Cleared when the worker goes: drops a request under way.
  std::atomic<bool> keep_going_{true};
};

// Health check and registration through the worker's client; the device id
// is kept and the last error cleared on success, the error kept on failure.
// A `keep_going` that turns false drops the request under way.
// A `silence_limit` above 0 gives up on a health check left unanswered that long.
base::Result<void, rdv_client::RdvError> register_rdv_worker(RdvWorker& worker, std::string_view device_name,
                                                             const std::atomic<bool>* keep_going = nullptr,
                                                             std::chrono::seconds silence_limit = {});

std::optional<std::uint64_t> rdv_device_id(const RdvWorker& worker);
std::optional<std::string> rdv_last_error(const RdvWorker& worker);
// Keeps the error's display text as the last rendezvous error.
void set_rdv_error(RdvWorker& worker, const rdv_client::RdvError& error);
void clear_rdv_error(RdvWorker& worker);
// An exchange that the service answered: it is reachable again.
void note_rdv_reached(RdvWorker& worker);
// Why a device that has not registered yet cannot ask the service anything:
// what the last attempt met (no answer, no such address, refused, not the
// service's answer), in the words it is said in once registered, or, before
// any attempt has ended, that the service is not answering yet.
std::string not_registered_text(const RdvWorker& worker);

// The identity with the service's one-time code: from the cache while it has
// more than 5 s left (unless `force`), else from POST /v1/code. Issue and
// expiry are carried over to the local clock. A failure is recorded as the
// last rendezvous error and returned as its display text.
base::Result<Identity, std::string> rdv_fetch_code(RdvWorker& worker, std::string_view device_name, bool force);

// The rendezvous base address from `TR_RDV`: nullopt when remote connections
// are off ("off" or empty); the built-in default when unset or not UTF-8;
// never with a trailing '/'.
std::optional<std::string> rdv_address_from_env();

// How start_rdv_worker meets the service's first answer.
enum class FirstAnswer : std::uint8_t {
  // Waits for it: a refusal is returned as the error, a worker that returns
  // is registered or still asking a service that did not answer.
  Await,
  // Returns at once (the program's start): the answer comes on the worker's
  // thread, a refusal as the worker's `refusal`.
  Background,
};

// Start-up: `TR_RDV`, the device key in `data_dir`, then the health check and
// the registration under `device_name` on the worker's thread
// (`keep_registering`). Returns the worker; or the text the engine keeps as
// its `remote_unavailable` (remote connections off, an address refused, and,
// when the first answer is awaited, an answer that refuses). A failed check
// or registration at first is also reported on standard error.
base::Result<std::shared_ptr<RdvWorker>, std::string> start_rdv_worker(const std::filesystem::path& data_dir,
                                                                       std::string_view device_name,
                                                                       rdv_client::RdvClientOptions client_options = {},
                                                                       FirstAnswer first = FirstAnswer::Await);

}  // namespace tr::engine
