#pragma once
// The local input lock: while it runs, the host's own keyboards and pointing
// devices do nothing on the desktop, and the viewer's injected input still
// works. On X11 the physical slave devices are floated (detached from their
// master), so they no longer drive the desktop's pointer and keyboard, while
// the server's XTEST devices — where every injected event comes from — stay
// attached. Injected input is told apart by the device it comes from, which a
// local program cannot forge by setting a field.
//
// A thread, "tr-display-input-lock", holds the lock: it floats the devices,
// floats any device plugged in while it runs, and attaches every device back
// to its master when it stops. A floated keyboard still has key state, so the
// privacy screen's hotkey can be read from it (LocalKeyState).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tr/base/result.hpp"

namespace tr::input {

struct InputLockError {
  enum class Kind : std::uint8_t { Permission, Other };
  Kind kind = Kind::Other;
  std::string text;
  // "permission needed: " before a Permission text.
  std::string message() const;
};

inline constexpr int kInputLockStartWaitMs = 3000;
inline constexpr int kInputLockSliceMs = 250;

class LocalInputLock {
 public:
  // display_name "" is $DISPLAY.
  explicit LocalInputLock(std::string display_name = "");
  ~LocalInputLock();  // stops
  LocalInputLock(const LocalInputLock&) = delete;
  LocalInputLock& operator=(const LocalInputLock&) = delete;

  // Starts the lock, or does nothing when it runs. Waits at most 3 s for the
  // thread: it answers once the devices are floated, or with its failure.
  base::Result<void, InputLockError> input_lock_start();
  // Stops the lock when it runs: the thread is woken at once, attaches the
  // devices back and is joined. Always succeeds.
  void input_lock_stop();
  bool running() const;
  // Devices floated so far, across starts (the count no part of the system reports).
  std::uint64_t floated_devices() const { return floated_->load(); }

  struct Run;  // what the lock's thread shares with its owner

 private:
  std::string display_name_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> run_;
  std::thread thread_;
  // Read without the mutex, which a start holds while it waits for the thread.
  std::atomic<bool> running_{false};
  std::shared_ptr<std::atomic<std::uint64_t>> floated_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Whether a key is down on any keyboard of the X display, the floated
// physical ones included (the desktop's own key state no longer sees those).
class LocalKeyState {
 public:
  explicit LocalKeyState(std::string display_name = "");
  ~LocalKeyState();
  LocalKeyState(const LocalKeyState&) = delete;
  LocalKeyState& operator=(const LocalKeyState&) = delete;
  bool key_down(std::uint32_t keysym);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr::input
