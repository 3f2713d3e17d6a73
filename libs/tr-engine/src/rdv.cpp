/*
 * Keeps a device registered with the rendezvous service and fetches the one-time codes shown for
 * it. Starting a worker picks the address, loads the device key and launches a thread that
 * registers, retrying with growing pauses while the service cannot be reached. Callers can wait
 * for the first outcome or for a registration under way; both waits share a mutex and condition
 * variable with that thread. The device id, cached code and last error each have their own mutex,
 * so reading them does not wait on the retry state. A code can be fetched only after registration
 * has succeeded.
 */
#include "tr/engine/rdv.hpp"

#include <algorithm>
#include <cstdlib>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/base/utf8.hpp"
#include "tr/rdv_client/address.hpp"
#include "tr/rdv_client/operations.hpp"

namespace tr::engine {

RdvWorker::RdvWorker(std::shared_ptr<rdv_client::RdvClient> client, rdv_client::DeviceKey key)
    : client_(std::move(client)), key_(std::move(key)) {}

// Two signals are needed: retry_stop_ ends a pause between attempts and releases waiters, while
// keep_going_ is handed to the network calls of an attempt in progress. The join must finish
// before the members go, since the thread uses `this`.
RdvWorker::~RdvWorker() {
  {
    std::lock_guard lock(retry_mutex_);
    retry_stop_ = true;
  }
  keep_going_.store(false, std::memory_order_release);
  retry_wake_.notify_all();
  if (retry_thread_.joinable()) retry_thread_.join();
}

std::optional<std::string> RdvWorker::refusal() const {
  std::lock_guard lock(retry_mutex_);
  return refusal_;
}

void RdvWorker::await_first_answer() {
  std::unique_lock lock(retry_mutex_);
  // The last condition covers a worker whose thread was never started, which would otherwise be
  // waited on forever.
  retry_wake_.wait(lock, [this] { return first_answered_ || retry_stop_ || !retry_thread_.joinable(); });
}

bool RdvWorker::await_registration(std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool>* keep_going) {
  std::unique_lock lock(retry_mutex_);
  // Only an attempt under way is waited for: a service that has already
  // failed to answer is not answering yet.
  if (unreachable()) return registered();
  // Remembers the count so that only a failure after this point ends the wait; earlier failures
  // are already included in it.
  const std::uint64_t failed_before = failed_attempts_;
  const auto settled = [&] {
    return registered() || refusal_ || retry_stop_ || failed_attempts_ != failed_before || !retry_thread_.joinable();
  };
  const auto let_go = [&] { return keep_going != nullptr && !keep_going->load(std::memory_order_acquire); };
  // Woken by each outcome; a connect let go is seen within one slice.
  while (!settled() && !let_go() && std::chrono::steady_clock::now() < deadline)
    retry_wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kRegistrationWaitSlice));
  return registered();
}

base::Result<void, std::string> RdvWorker::keep_registering(std::string device_name) {
  // Held across the spawn: the new thread takes the same mutex before its first attempt, so it
  // cannot get ahead of the assignment to retry_thread_.
  std::lock_guard lock(retry_mutex_);
  // A thread that has finished stays joinable until the destructor joins it, so calling this again
  // after a first-attempt refusal starts nothing new.
  if (registered() || retry_thread_.joinable()) return base::ok_result;
  // The thread only lives inside this worker's lifetime: the destructor
  // stops and joins it, so it may use `this`.
  auto thread = base::spawn_named("tr-rdv-register", [this, name = std::move(device_name)] {
    const std::string& address = client_->base();
    // Publishes the outcome under the mutex and notifies afterwards. A waiter is then either
    // asleep and woken, or still before its test and sees the new state; no wake-up falls between
    // the two.
    auto answered = [this](std::optional<std::string> refused) {
      {
        std::lock_guard lock(retry_mutex_);
        first_answered_ = true;
        refusal_ = std::move(refused);
      }
      retry_wake_.notify_all();
    };
    auto failed = [this] {
      {
        std::lock_guard lock(retry_mutex_);
        ++failed_attempts_;
      }
      retry_wake_.notify_all();
    };
    std::chrono::milliseconds pause{0};
    bool first = true;
    for (;;) {
      {
        std::unique_lock wait(retry_mutex_);
        // Serves as both the pause and the stop check. The first pause is zero, so the first
        // attempt starts at once unless a stop is already set.
        if (retry_wake_.wait_for(wait, pause, [this] { return retry_stop_; })) return;
      }
      const auto began = std::chrono::steady_clock::now();
      auto attempt = register_rdv_worker(*this, name, &keep_going_, kRegisterSilenceLimit);
      // An attempt cut short by the destructor says nothing about the service, so its result is
      // not published.
      if (!keep_going_.load(std::memory_order_acquire)) return;
      if (attempt) {
        if (!first) base::diag("rendezvous " + address + " answers now; registered");
        return answered(std::nullopt);
      }
      const rdv_client::RdvError& error = attempt.error();
      // True when the attempt itself used up the silence limit, as opposed to failing quickly, for
      // instance on a refused connection.
      const bool silent = error.kind == rdv_client::RdvError::Kind::Unreachable &&
                          std::chrono::steady_clock::now() - began >= kRegisterSilenceLimit;
      if (!first) {
        failed();
        // A silent attempt has already waited long, so the pause falls back to the shortest. Quick
        // failures double it up to the maximum: from a first pause F the pauses run F, 2F, 4F and
        // so on.
        pause = silent ? std::chrono::duration_cast<std::chrono::milliseconds>(kRegisterFirstRetry)
                       : std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kRegisterMaxRetry));
        continue;
      }
      // A service that refused this device or its request is not asked again
      // this run. Anything else (no answer, a service starting or overloaded,
      // a proxy's or a portal's page) may clear: it is asked again until the
      // service itself answers.
      if (error.refused_by_service()) {
        base::diag("rendezvous " + address + " unavailable, loopback only: " + error.message());
        return answered(error.message());
      }
      base::diag("rendezvous " + address + " not answering, retrying: " + error.message());
      // Counts as a first answer without a refusal, so start_rdv_worker() returns a working worker
      // that goes on trying in the background.
      answered(std::nullopt);
      failed();
      first = false;
      pause = std::chrono::duration_cast<std::chrono::milliseconds>(kRegisterFirstRetry);
    }
  });
  if (!thread) return base::Err{std::move(thread).error()};
  retry_thread_ = std::move(*thread);
  return base::ok_result;
}

// One attempt: a health check bounded by silence_limit, then the registration itself. Either
// failure is recorded on the worker before it is returned, and success stores the device id and
// clears the earlier error.
base::Result<void, rdv_client::RdvError> register_rdv_worker(RdvWorker& worker, std::string_view device_name,
                                                             const std::atomic<bool>* keep_going,
                                                             std::chrono::seconds silence_limit) {
  auto fail = [&](rdv_client::RdvError error) {
    set_rdv_error(worker, error);
    return base::Err{std::move(error)};
  };
  if (auto healthy =
          rdv_client::rdv_check_health(worker.client(), keep_going, static_cast<long>(silence_limit.count()));
      !healthy)
    return fail(std::move(healthy).error());
  auto registered = rdv_client::rdv_register(worker.client(), worker.device_key(), device_name,
                                             rdv_client::kThisPlatform, keep_going);
  if (!registered) return fail(std::move(registered).error());
  worker.set_device_id(registered->device_id);
  clear_rdv_error(worker);
  return base::ok_result;
}

std::optional<std::uint64_t> RdvWorker::device_id() const {
  std::lock_guard lock(id_mutex_);
  return device_id_;
}
void RdvWorker::set_device_id(std::uint64_t id) {
  std::lock_guard lock(id_mutex_);
  device_id_ = id;
}
std::optional<CachedCode> RdvWorker::code_cache() const {
  std::lock_guard lock(code_mutex_);
  return code_cache_;
}
void RdvWorker::set_code_cache(CachedCode code) {
  std::lock_guard lock(code_mutex_);
  code_cache_ = std::move(code);
}
std::optional<std::string> RdvWorker::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}
void RdvWorker::set_last_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}
void RdvWorker::clear_last_error() {
  std::lock_guard lock(error_mutex_);
  last_error_.reset();
}

std::optional<std::uint64_t> rdv_device_id(const RdvWorker& worker) { return worker.device_id(); }
std::optional<std::string> rdv_last_error(const RdvWorker& worker) { return worker.last_error(); }
void set_rdv_error(RdvWorker& worker, const rdv_client::RdvError& error) {
  worker.set_last_error(error.message());
  // What is not the service's own answer counts as none.
  worker.set_unreachable(!error.refused_by_service());
}
void clear_rdv_error(RdvWorker& worker) {
  worker.clear_last_error();
  worker.set_unreachable(false);
}
// Drops only the unreachable mark; the last error text stays, unlike in clear_rdv_error().
void note_rdv_reached(RdvWorker& worker) { worker.set_unreachable(false); }
std::string not_registered_text(const RdvWorker& worker) {
  return worker.last_error().value_or(std::string(kNotRegisteredText));
}

// Returns the cached code while it has enough life left, otherwise asks for a new one and caches
// it. A failed request leaves the old cache entry in place.
base::Result<Identity, std::string> rdv_fetch_code(RdvWorker& worker, std::string_view device_name, bool force) {
  // No id to ask with until the service has answered once.
  if (!worker.registered()) return base::Err{not_registered_text(worker)};
  std::uint64_t device_id = worker.device_id().value_or(0);
  std::uint64_t now_s = rdv_client::rdv_next_ts(worker.client()) / 1000;

  std::optional<CachedCode> code = worker.code_cache();
  // A code that expires exactly at the margin is renewed too, so that a code handed out has more
  // than kCodeReuseMarginS seconds left.
  if (force || !code || code->expires_at_s <= now_s + kCodeReuseMarginS) {
    auto reply = rdv_client::rdv_code(worker.client(), worker.device_key(), device_id);
    if (!reply) {
      set_rdv_error(worker, reply.error());
      return base::Err{reply.error().message()};
    }
    clear_rdv_error(worker);
    code = CachedCode{reply->code, reply->expires_at};
    worker.set_code_cache(*code);
  }

  // Expiry is carried over to the local clock as a duration. With 60 s left the code expires at
  // local_now + 60000; if the lifetime were 300000 ms, it would count as issued at local_now -
  // 240000. The saturating subtractions give zero instead of wrapping when the expiry has passed
  // or more than a lifetime remains.
  std::uint64_t remaining_ms = base::saturating_sub(code->expires_at_s, now_s) * 1000;
  std::uint64_t local_now = worker.client().local_now_ms();
  Identity id;
  id.device_id = std::to_string(device_id);
  id.device_name = std::string(device_name);
  id.one_time_code = code->code;
  id.code_issued_at = base::saturating_sub(local_now, base::saturating_sub(kCodeLifetimeMs, remaining_ms));
  id.code_expires_at = local_now + remaining_ms;
  return id;
}

std::optional<std::string> rdv_address_from_env() {
  const char* value = std::getenv("TR_RDV");
  // An unset variable, or one that is not valid UTF-8, selects the default address. Set but empty,
  // or "off", switches the service off.
  if (value == nullptr || base::utf8_lossy(value) != value)
    return rdv_client::strip_trailing_slashes(rdv_client::kDefaultRdvBaseUrl);
  std::string_view text(value);
  if (text.empty() || text == "off") return std::nullopt;
  return rdv_client::strip_trailing_slashes(text);
}

// Err means no worker: the service is switched off, the address is not allowed, the thread could
// not start or, with FirstAnswer::Await, the service refused. Without Await, a refusal has to be
// read later from the worker.
base::Result<std::shared_ptr<RdvWorker>, std::string> start_rdv_worker(const std::filesystem::path& data_dir,
                                                                       std::string_view device_name,
                                                                       rdv_client::RdvClientOptions client_options,
                                                                       FirstAnswer first) {
  auto base_address = rdv_address_from_env();
  if (!base_address) return base::Err{std::string(kRdvDisabledText)};
  auto key = rdv_client::load_device_key(data_dir / kDeviceKeyFileName);

  auto unavailable = [&](const std::string& text) {
    base::diag("rendezvous " + *base_address + " unavailable, loopback only: " + text);
    return base::Err{text};
  };
  // An address that is refused stays refused: no client, no retries.
  if (auto allowed = rdv_client::check_rdv_address(*base_address); !allowed)
    return unavailable(rdv_client::RdvError::unreachable(allowed.error()).message());

  auto client = std::make_shared<rdv_client::RdvClient>(*base_address, std::move(client_options));
  auto worker = std::make_shared<RdvWorker>(std::move(client), std::move(key));
  if (auto asking = worker->keep_registering(std::string(device_name)); !asking)
    return unavailable("could not start asking the rendezvous server: " + asking.error());
  if (first == FirstAnswer::Await) {
    worker->await_first_answer();
    // Returning here releases the only reference held here, and the worker's destructor joins the
    // thread, which ends after a refusal.
    if (auto refused = worker->refusal()) return base::Err{std::move(*refused)};
  }
  return worker;
}

}  // namespace tr::engine
