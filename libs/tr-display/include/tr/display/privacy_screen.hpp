#pragma once
// The privacy screen: blanks every display through its gamma tables and locks
// the local keyboard and mouse, so a person at this computer sees nothing and
// cannot use it while the viewer works. It ends when switched off, when the
// local user presses Escape three times with at most 1.2 s between presses,
// or after eight hours of awake time. A watchdog thread checks the key and
// the limit every 50 ms.
//
// One mutex guards the record; the watchdog holds it for one check only, and
// nothing holds it across a wait: the input lock is started and stopped
// (which waits for its thread) outside it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/base/result.hpp"
#include "tr/display/gamma.hpp"

namespace tr::display {

struct PrivacyError {
  enum class Kind : std::uint8_t { Permission, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::string message() const { return kind == Kind::Permission ? "permission needed: " + text : text; }
};

enum class PrivacyEndReason : std::uint8_t { Hotkey, Deadline, Requested, Shutdown };
// "hotkey", "deadline", "requested", "shutdown".
const char* privacy_end_reason_json(PrivacyEndReason reason);
// "Hotkey", "Deadline", "Requested", "Shutdown".
const char* privacy_end_reason_log_name(PrivacyEndReason reason);

struct PrivacyState {
  bool active = false;
  std::optional<std::uint64_t> remaining_ms;
  std::optional<PrivacyEndReason> end_reason;
  bool input_locked = false;
  std::vector<std::string> shielded;
};
// {"active","remainingMs","endReason","inputLocked","shielded"} in this order.
std::string write_privacy_state(const PrivacyState& state);

// Times are microseconds of the monotonic clock (stands still in sleep).
struct PrivacyScreen {
  std::uint64_t press_window_us = 1'200'000;
  std::uint32_t hotkey = 0xFF1B;  // the Escape keysym
  std::uint8_t presses_to_end = 3;
  std::uint64_t max_duration_us = 28'800'000'000ULL;
  bool lock_input = true;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> last_press;
  std::map<std::string, SavedGamma> saved;
  bool key_down = false;
  std::optional<PrivacyEndReason> end_reason;
  std::uint8_t press_count = 0;
};

// Whether the hotkey is down on the local keyboard right now.
class KeyStateReader {
 public:
  virtual ~KeyStateReader() = default;
  virtual bool key_down(std::uint32_t keysym) = 0;
};

// The local input lock as the privacy screen uses it. Start waits for the
// lock's thread (bounded) and does nothing when the lock runs; stop waits for
// the thread to end and always succeeds.
class InputLockControl {
 public:
  virtual ~InputLockControl() = default;
  virtual base::Result<void, PrivacyError> start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

inline constexpr std::uint64_t kWatchdogPeriodUs = 50'000;

class PrivacyScreens {
 public:
  PrivacyScreens(std::shared_ptr<GammaBackend> gamma, std::shared_ptr<KeyStateReader> keys,
                 std::shared_ptr<InputLockControl> lock, const base::Clock& clock = base::MonotonicClock::instance());
  // Ends an active screen with Shutdown and stops the watchdog.
  ~PrivacyScreens();
  PrivacyScreens(const PrivacyScreens&) = delete;
  PrivacyScreens& operator=(const PrivacyScreens&) = delete;

  // display_privacy_set: the state after switching, or the reply's error text.
  base::Result<PrivacyState, std::string> set(bool on);
  // display_privacy_state.
  PrivacyState state();

  // One watchdog check (the thread runs it every 50 ms).
  void watchdog_tick();
  // Starts "tr-display-privacy-watchdog"; does nothing when it runs.
  base::Result<void, std::string> start_watchdog();

 private:
  base::Result<PrivacyState, std::string> switch_on();
  // Restores the saved displays and records the end; answers the first restore error.
  base::Result<void, std::string> end_privacy(PrivacyScreen& record, PrivacyEndReason reason);
  void restore_display_gamma(PrivacyScreen& record, const std::string& id);
  PrivacyState snapshot_locked();
  // Stops the input lock when the screen is off but the lock runs.
  void settle_lock();

  std::shared_ptr<GammaBackend> gamma_;
  std::shared_ptr<KeyStateReader> keys_;
  std::shared_ptr<InputLockControl> lock_;
  const base::Clock& clock_;
  std::mutex mutex_;
  std::optional<PrivacyScreen> record_;
  std::atomic<bool> stop_{false};
  std::thread watchdog_;
};

}  // namespace tr::display

namespace tr::display {

// The privacy screen of an X display ("" for $DISPLAY): RandR gamma, key
// state from every keyboard (the floated ones included) and the local input
// lock. The watchdog is started.
base::Result<std::unique_ptr<PrivacyScreens>, std::string> open_x11_privacy_screens(const std::string& display_name);

}  // namespace tr::display
