/*
 * Asks at the host whether a device may connect and blocks the asking thread until an answer comes
 * or time runs out. ask_host_consent registers an id in PendingConsents, shows the request through
 * the surface and waits on that entry's slot; host_consent_answer finds the id from another thread
 * and wakes the waiter. The id map has one mutex and each slot its own, and the two are not held
 * together. A wait that ends without an answer counts as Deny.
 */
#include "tr/host_service/consent.hpp"

#include <algorithm>
#include <chrono>

#include "tr/base/log.hpp"
#include "tr/base/text.hpp"

namespace tr::host_service {
namespace {

// The wait re-reads the clock at least this often, so a clock that does not
// advance by itself (tests) is honoured too.
constexpr std::uint64_t kMaxWaitStepUs = 250'000;

// Ends the wait on a slot, either with an answer or, for nullopt, as dropped. The change is made
// under the slot's mutex so that a waiter between its check and its sleep cannot miss the wake-up.
void release(const std::shared_ptr<PendingConsents::Slot>& slot, std::optional<ConsentAnswer> answer) {
  {
    std::lock_guard lock(slot->mutex);
    if (answer)
      slot->answer = answer;
    else
      slot->dropped = true;
  }
  slot->cv.notify_all();
}

std::uint64_t system_wall_ms() {
  const auto ms = base::unix_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string_view consent_answer_name(ConsentAnswer answer) {
  switch (answer) {
    case ConsentAnswer::Allow: return "Allow";
    case ConsentAnswer::AllowAndTrust: return "AllowAndTrust";
    case ConsentAnswer::Deny: return "Deny";
  }
  return "Deny";
}

// Only two exact words allow; all other text, "Accept" with a capital included, is a refusal.
ConsentAnswer consent_answer_from_text(std::string_view text) {
  if (text == "accept") return ConsentAnswer::Allow;
  if (text == "acceptTrust") return ConsentAnswer::AllowAndTrust;
  return ConsentAnswer::Deny;
}

// If the id is already registered, the new slot takes its place and the earlier waiter is released
// as dropped instead of sleeping until its deadline.
std::shared_ptr<PendingConsents::Slot> PendingConsents::insert(const std::string& id, std::uint64_t deadline_us) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& e = entries_[id];
    replaced = std::move(e.slot);
    e = Entry{slot, deadline_us};
  }
  if (replaced) release(replaced, std::nullopt);
  return slot;
}

// The entry is taken out even when the answer is late, so the first answer settles an id and a
// second one gets kConsentTimedOut, just like an unknown id. A time equal to the deadline is
// already late, as in enter_and_wait.
base::Result<void, std::string> PendingConsents::answer(std::string_view id, ConsentAnswer a) {
  std::shared_ptr<Slot> slot;
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return base::Err{std::string(kConsentTimedOut)};
    late = clock_.now_us() >= it->second.deadline_us;
    slot = std::move(it->second.slot);
    entries_.erase(it);
  }
  if (late) {
    release(slot, std::nullopt);
    return base::Err{std::string(kConsentTimedOut)};
  }
  release(slot, a);
  return base::ok_result;
}

// The slot is compared because the id may have been registered again meanwhile, and a finished
// waiter must not erase the newer entry.
void PendingConsents::remove(const std::string& id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.slot == slot) entries_.erase(it);
}

std::size_t PendingConsents::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The slot is registered before show() runs, so an answer that comes while the prompt is still
// opening finds it. show() is called with no lock held; if it returns false there is no wait and
// the result is nullopt.
std::optional<ConsentAnswer> PendingConsents::enter_and_wait(const std::string& id, std::uint64_t deadline_us,
                                                             const std::function<bool()>& show) {
  auto slot = insert(id, deadline_us);
  std::optional<ConsentAnswer> answer;
  if (show()) {
    std::unique_lock lock(slot->mutex);
    for (;;) {
      // Checked before the deadline, so an answer accepted in time counts even if this thread
      // wakes late.
      if (slot->answer) {
        answer = slot->answer;
        break;
      }
      const std::uint64_t now = clock_.now_us();
      if (slot->dropped || now >= deadline_us) break;
      // With 600,000 us left, the waits are at most 250,000, 250,000 and 100,000 us; an early
      // wake-up only repeats the checks.
      const std::uint64_t step = std::min(deadline_us - now, kMaxWaitStepUs);
      slot->cv.wait_for(lock, std::chrono::microseconds(step));
    }
  }
  remove(id, slot);
  return answer;
}

PendingConsents& process_pending_consents() {
  static PendingConsents pending;
  return pending;
}

base::Result<void, std::string> host_consent_answer(PendingConsents& pending, std::string_view caller_window,
                                                    std::string_view id, std::string_view answer) {
  if (caller_window != kMainWindowLabel) return base::Err{std::string(kConsentNotFromMain)};
  return pending.answer(id, consent_answer_from_text(answer));
}

HostConsentPrompter::HostConsentPrompter(Options options) : o_(std::move(options)) {
  if (!o_.pending) o_.pending = &process_pending_consents();
  if (!o_.wall_ms) o_.wall_ms = system_wall_ms;
  if (!o_.diag) o_.diag = [](std::string_view line) { base::diag(line); };
  if (!o_.config_path)
    o_.config_path = []() -> base::Result<std::filesystem::path, std::string> {
      return app_config_dir() / kUnattendedFileName;
    };
}

std::string HostConsentPrompter::displayed_name(const IncomingRequest& request) {
  return request.name.empty() ? "Device " + request.device_id : request.name;
}

ConsentAnswer HostConsentPrompter::ask_host_consent(const IncomingRequest& request, const Ask& timeout) {
  ConsentWaitList& pending = *o_.pending;
  const base::Clock& clock = pending.clock();
  const std::uint64_t start_us = clock.now_us();
  const std::string id = "consent-" + request.device_id + "-" + std::to_string(start_us);
  // Bounded so that the sum cannot wrap; the policy never asks for more than minutes.
  const std::uint64_t timeout_us = std::min<std::uint64_t>(timeout.seconds, 86'400) * 1'000'000 + timeout.nanos / 1'000;
  // A timeout of 30 s and 500,000 ns gives 30,000,500 us after the start, plus the grace period.
  const std::uint64_t deadline_us = start_us + timeout_us + kConsentGraceUs;

  const std::string shown = displayed_name(request);

  base::Json payload = base::Json::object();
  payload["id"] = id;
  payload["deviceId"] = request.device_id;
  payload["deviceName"] = shown;
  payload["trusted"] = false;
  payload["timeoutS"] = timeout.seconds;

  // Without a surface, or when the event cannot be sent, nobody could answer, so the request is
  // denied at once.
  const auto got = pending.enter_and_wait(id, deadline_us, [&] {
    if (o_.surface == nullptr || !o_.surface->emit(kConsentEvent, payload).ok()) return false;
    o_.surface->raise_main_window();
    const std::string ask = "Allow " + base::escape_display_text(shown) + "?";
    o_.surface->set_tray_text(ask, ask);
    return true;
  });
  const ConsentAnswer answer = got.value_or(ConsentAnswer::Deny);

  // Done after a timeout as well, so that the tray text does not outlive the request.
  if (o_.surface != nullptr) {
    o_.surface->set_tray_text(kTrayIdleTooltip, "");
    (void)o_.surface->emit(kConsentDoneEvent, base::Json(id));
  }
  if (answer == ConsentAnswer::AllowAndTrust) trust_device(request);
  // The name and id come from the peer: escaped so that they cannot forge lines.
  o_.diag("consent for device " + base::escape_display_text(request.device_id) + " (" +
          base::escape_display_text(shown) + "): " + std::string(consent_answer_name(answer)));
  return answer;
}

// Reads the whole config, appends the device and writes it back. A device already listed leaves
// the file untouched, its stored name and time included. Failures only reach the diagnostics; the
// connection stays allowed.
void HostConsentPrompter::trust_device(const IncomingRequest& request) {
  auto fail = [&](const std::string& why) {
    o_.diag("could not save trusted device " + base::escape_display_text(request.device_id) + ": " + why);
  };
  auto path = o_.config_path();
  if (!path) return fail(path.error());
  auto config = parse_unattended_config(*path);
  if (!config) return fail(config.error().text);
  const bool known = std::any_of(config->trusted.begin(), config->trusted.end(),
                                 [&](const TrustedDevice& t) { return t.device_id == request.device_id; });
  if (known) return;
  config->trusted.push_back(TrustedDevice{request.device_id, request.name, o_.wall_ms(), false});
  auto written = write_unattended_config(*path, *config);
  if (!written) fail(written.error().text);
}

}  // namespace tr::host_service
