#pragma once
// System-key capture: while it runs, a fixed set of desktop shortcuts
// (application switching, the launcher, hide/minimise/quit, workspace
// navigation) typed on this computer no longer reach the desktop; each
// captured press and release goes to the user interface as "gaming://syskey"
// with its USB HID usage, so the page can send it to the remote computer.
//
// Command is the Super key and Option the Alt key. On X11 the keys are taken
// with passive grabs on the root window (each combination also with Caps
// Lock and Num Lock), so nothing else is touched. Holding Shift, Control and
// Alt together always lets a combination through.
//
// Threads: "tr-syskeys-owner" starts "tr-syskeys" (the grab thread, which
// polls its X connection and an eventfd that stops it), reports the start
// result once and waits for its stop channel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/gamepad/capture.hpp"
#include "tr/gamepad/channel.hpp"

namespace tr::gamepad {

// The 4 modifier bits of a "gaming://syskey" event (the left-hand bits of the
// remote-input modifier mask).
inline constexpr std::uint8_t kModShift = 1, kModControl = 2, kModOption = 4, kModCommand = 8;

// HID usages of the keys that can be captured; every other key passes.
namespace hid {
inline constexpr std::uint8_t kD = 0x07, kH = 0x0B, kQ = 0x14, kM = 0x10, kTab = 0x2B, kSpace = 0x2C, kGrave = 0x35,
                              kEscape = 0x29, kRightCommand = 0xE7, kLeftCommand = 0xE3, kF4 = 0x3D, kLeft = 0x50,
                              kRight = 0x4F, kDown = 0x51, kUp = 0x52;
}

struct CaptureGroups {
  bool app_switching = true;  // Command+Tab, Command+`, Option+Tab, Option+Escape
  bool launcher = true;       // Command+Space, Control+Escape, either Command key itself
  bool app_commands = true;   // Command+D/H/M/Q, Option+F4
  bool spaces = true;         // Control+arrows
};

// Whether a key-down of `usage` with `mods` is captured (the Shift+Control+Option override included).
bool syskey_down_captured(const CaptureGroups& groups, std::uint8_t usage, std::uint8_t mods);

// The captured-key set: a release is captured only when its press was.
class SyskeyTracker {
 public:
  explicit SyskeyTracker(CaptureGroups groups = {}) : groups_(groups) {}
  bool on_key(std::uint8_t usage, bool down, std::uint8_t mods);
  const std::set<std::uint8_t>& held() const { return held_; }

 private:
  CaptureGroups groups_;
  std::set<std::uint8_t> held_;
};

std::string syskey_event(std::uint8_t usage, bool down, std::uint8_t mods);

struct SyskeyError {
  enum class Kind { NoPermission, Failed, NotSupported };
  Kind kind = Kind::Failed;
  std::string text;  // Failed
  std::string message() const;
};

// The start result the owner thread stores once: success, or the error's text.
struct SyskeyHookState {
  std::mutex mutex;
  bool started = false;
  std::optional<std::string> error;
};

struct SyskeyHook {
  Channel<bool>::Sender stop;  // one message, or dropping it, stops the capture
  std::shared_ptr<SyskeyHookState> state;
  std::shared_ptr<ThreadsAlive> threads;
};

inline constexpr std::chrono::seconds kSyskeyStartWait{3};
inline constexpr std::string_view kHookDidNotStart = "system-key hook did not start";

// True when an X display can be reached (DISPLAY set and accepting us).
bool syskeys_permitted();

// Starts the owner thread and waits up to `wait` for its start result. A hook
// that did not start is stopped before this returns its error text.
base::Result<SyskeyHook, std::string> start_syskey_hook(EventEmitter emit,
                                                        std::chrono::milliseconds wait = kSyskeyStartWait);

}  // namespace tr::gamepad
