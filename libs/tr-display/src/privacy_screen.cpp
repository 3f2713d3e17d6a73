/*
 * Blacks out the attached displays for a limited time by saving their gamma tables and writing
 * black ones, and restores them on request, on repeated hotkey presses, at the deadline or on
 * destruction. The session lives in record_, shared by callers and the watchdog thread under
 * mutex_; it is on while started_at is set. All four ways out go through end_privacy. The optional
 * input lock is started and stopped outside the mutex, and settle_lock brings it back in line with
 * the record. Hotkey and deadline work only once start_watchdog has run.
 */
#include "tr/display/privacy_screen.hpp"

#include <time.h>

#include "tr/base/json.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"

namespace tr::display {

using base::Err;
using base::Result;

// Shutdown leaves the switch and shares the final return; with no default label, compilers can
// warn about a reason that lacks a case.
const char* privacy_end_reason_json(PrivacyEndReason reason) {
  switch (reason) {
    case PrivacyEndReason::Hotkey: return "hotkey";
    case PrivacyEndReason::Deadline: return "deadline";
    case PrivacyEndReason::Requested: return "requested";
    case PrivacyEndReason::Shutdown: break;
  }
  return "shutdown";
}

const char* privacy_end_reason_log_name(PrivacyEndReason reason) {
  switch (reason) {
    case PrivacyEndReason::Hotkey: return "Hotkey";
    case PrivacyEndReason::Deadline: return "Deadline";
    case PrivacyEndReason::Requested: return "Requested";
    case PrivacyEndReason::Shutdown: break;
  }
  return "Shutdown";
}

std::string write_privacy_state(const PrivacyState& state) {
  base::Json j = base::Json::object();
  j["active"] = state.active;
  // The key is written even when there is no value: null means the screen is off.
  j["remainingMs"] = state.remaining_ms ? base::Json(*state.remaining_ms) : base::Json(nullptr);
  j["endReason"] = state.end_reason ? base::Json(privacy_end_reason_json(*state.end_reason)) : base::Json(nullptr);
  j["inputLocked"] = state.input_locked;
  j["shielded"] = base::Json::array();
  for (const std::string& id : state.shielded) j["shielded"].push_back(id);
  return base::dump_json(j);
}

PrivacyScreens::PrivacyScreens(std::shared_ptr<GammaBackend> gamma, std::shared_ptr<KeyStateReader> keys,
                               std::shared_ptr<InputLockControl> lock, const base::Clock& clock)
    : gamma_(std::move(gamma)), keys_(std::move(keys)), lock_(std::move(lock)), clock_(clock) {}

// The watchdog is joined before the mutex is taken, because a running tick may need that mutex to
// finish. Only then are the displays restored, with no tick left to interfere.
PrivacyScreens::~PrivacyScreens() {
  stop_.store(true);
  if (watchdog_.joinable()) watchdog_.join();
  {
    std::lock_guard guard(mutex_);
    if (record_ && record_->started_at) (void)end_privacy(*record_, PrivacyEndReason::Shutdown);
  }
  if (lock_) lock_->stop();
}

Result<PrivacyState, std::string> PrivacyScreens::set(bool on) {
  if (on) return switch_on();
  Result<void, std::string> ended = base::ok_result;
  {
    std::lock_guard guard(mutex_);
    if (record_) ended = end_privacy(*record_, PrivacyEndReason::Requested);
  }
  settle_lock();
  if (!ended) return Err{std::move(ended).error()};
  return state();
}

Result<PrivacyState, std::string> PrivacyScreens::switch_on() {
  auto displays = gamma_->list_displays();
  if (!displays) return Err{std::move(displays).error()};
  bool start_lock = false;
  {
    std::lock_guard guard(mutex_);
    if (!record_) record_.emplace();
    PrivacyScreen& r = *record_;
    // Already on: the deadline keeps running from the first start. state() would lock the mutex
    // again, so the snapshot is taken directly.
    if (r.started_at) return snapshot_locked();
    std::vector<std::string> handled;
    std::optional<std::string> failure;
    for (const std::string& id : *displays) {
      // A display with saved tables is already black; reading it again would store black as its
      // original.
      if (r.saved.contains(id)) {
        handled.push_back(id);
        continue;
      }
      auto tables = gamma_->read_gamma(id);
      if (!tables) {
        failure = "read gamma of display " + id + " failed (" + tables.error() + ")";
        break;
      }
      if (auto blanked = gamma_->blank(id); !blanked) {
        failure = "blank display " + id + " failed (" + blanked.error() + ")";
        break;
      }
      // Saved only after blanking worked, so a rollback touches just the displays that were
      // changed.
      r.saved.emplace(id, std::move(*tables));
      handled.push_back(id);
    }
    if (failure) {
      // All or nothing: if the third display fails, the second and then the first get their tables
      // back and started_at stays unset.
      for (auto it = handled.rbegin(); it != handled.rend(); ++it) restore_display_gamma(r, *it);
      return Err{*failure};
    }
    r.started_at = clock_.now_us();
    r.end_reason.reset();
    r.press_count = 0;
    r.last_press.reset();
    start_lock = r.lock_input && lock_ && !lock_->running();
  }
  // Starting the lock waits for its thread: never under the record's mutex,
  // so the watchdog keeps its 50 ms beat.
  if (start_lock) {
    if (auto started = lock_->start(); !started) {
      base::diag_with_prefix("tr-display: ",
                             "privacy input lock failed (" + started.error().message() + "); screen still shielded");
    }
  }
  settle_lock();  // switched off again while the lock was starting
  return state();
}

// Needs mutex_ held. Restores every saved display, and records the reason only if the screen was
// on, so switching off twice keeps an earlier "hotkey" or "deadline".
Result<void, std::string> PrivacyScreens::end_privacy(PrivacyScreen& record, PrivacyEndReason reason) {
  const bool was_on = record.started_at.has_value();
  record.started_at.reset();
  // Copied first because restore_display_gamma erases from saved, which would break a loop over
  // it.
  std::vector<std::string> ids;
  for (const auto& [id, _] : record.saved) ids.push_back(id);
  for (const std::string& id : ids) restore_display_gamma(record, id);
  if (was_on) record.end_reason = reason;
  record.press_count = 0;
  record.last_press.reset();
  // The input lock is stopped by the caller once the mutex is released.
  return base::ok_result;
}

// Erases the entry before writing, so id must not refer to the key inside saved. If the tables
// can't be written back, the display gets a linear ramp and doesn't stay black.
void PrivacyScreens::restore_display_gamma(PrivacyScreen& record, const std::string& id) {
  auto it = record.saved.find(id);
  if (it == record.saved.end()) return;
  const SavedGamma tables = std::move(it->second);
  record.saved.erase(it);
  if (!gamma_->write_gamma(id, tables)) gamma_->reset_gamma(id);
}

void PrivacyScreens::settle_lock() {
  bool active = false;
  {
    std::lock_guard guard(mutex_);
    active = record_ && record_->started_at;
  }
  if (!active && lock_ && lock_->running()) lock_->stop();
}

PrivacyState PrivacyScreens::state() {
  std::lock_guard guard(mutex_);
  return snapshot_locked();
}

// Needs mutex_ held by the caller.
PrivacyState PrivacyScreens::snapshot_locked() {
  PrivacyState s;
  if (!record_) return s;
  const PrivacyScreen& r = *record_;
  s.active = r.started_at.has_value();
  if (r.started_at) {
    const std::uint64_t elapsed = base::saturating_sub(clock_.now_us(), *r.started_at);
    // With a limit of 60000000 us and 12345678 us elapsed, 47654322 us remain, reported as 47654
    // ms. Past the limit it stays at 0 and doesn't wrap.
    s.remaining_ms = base::saturating_sub(r.max_duration_us, elapsed) / 1000;
  }
  s.end_reason = r.end_reason;
  s.input_locked = lock_ && lock_->running();
  for (const auto& [id, _] : r.saved) s.shielded.push_back(id);
  return s;
}

void PrivacyScreens::watchdog_tick() {
  std::optional<PrivacyEndReason> ended;
  {
    std::lock_guard guard(mutex_);
    if (!record_ || !record_->started_at) return;
    PrivacyScreen& r = *record_;
    const std::uint64_t now = clock_.now_us();
    // Only the change from up to down counts as a press, so holding the key counts once.
    if (!keys_->key_down(r.hotkey)) {
      r.key_down = false;
    } else if (!r.key_down) {
      r.key_down = true;
      // The window runs from the previous press, not the first: with a 1 s window, presses at 0,
      // 0.9 and 1.8 s count 1, 2, 3. A later press starts again at 1.
      if (r.last_press && now - *r.last_press <= r.press_window_us) {
        if (r.press_count < 255) ++r.press_count;
      } else {
        r.press_count = 1;
      }
      r.last_press = now;
      if (r.press_count >= r.presses_to_end) {
        (void)end_privacy(r, PrivacyEndReason::Hotkey);
        ended = PrivacyEndReason::Hotkey;
      }
    }
    // ended is tested first because end_privacy has cleared started_at by then, and reading it
    // would be undefined.
    if (!ended && now - *r.started_at >= r.max_duration_us) {
      (void)end_privacy(r, PrivacyEndReason::Deadline);
      ended = PrivacyEndReason::Deadline;
    }
  }
  if (ended) {
    base::diag(std::string("privacy screen ended (") + privacy_end_reason_log_name(*ended) + ")");
    // Called after the guard is released, as settle_lock takes mutex_ itself.
    settle_lock();
  }
}

Result<void, std::string> PrivacyScreens::start_watchdog() {
  if (watchdog_.joinable()) return base::ok_result;
  auto spawned = base::spawn_named("tr-display-privacy-watchdog", [this] {
    while (!stop_.load()) {
      // The period goes into the nanosecond field, which nanosleep accepts only below one second.
      // A signal leaves the unslept time in pause, so the inner loop sleeps just the rest.
      timespec pause{0, static_cast<long>(kWatchdogPeriodUs * 1000)};
      while (nanosleep(&pause, &pause) != 0 && !stop_.load()) {}
      if (stop_.load()) break;
      watchdog_tick();
    }
  });
  if (!spawned) return Err{std::move(spawned).error()};
  watchdog_ = std::move(*spawned);
  return base::ok_result;
}

}  // namespace tr::display
