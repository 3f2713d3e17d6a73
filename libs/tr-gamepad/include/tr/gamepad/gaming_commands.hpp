#pragma once
// The gaming commands and the state they share. One mutex guards the
// controller capture and the system-key hook; it is taken before the
// pad-list mutex. The capture and hook threads never take it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/gamepad/bench.hpp"
#include "tr/gamepad/capture.hpp"
#include "tr/gamepad/syskeys.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::gamepad {

inline constexpr std::string_view kNoCaptureRunning = "no controller capture running";
inline constexpr std::string_view kVirtualPadUnavailable = "virtual gamepads are not available on this host: ";

// What the commands reach of the platform; tests swap parts of it.
struct GamingEnv {
  EventEmitter emit;
  PadSourceFactory pad_source = open_sdl_pads;
  std::function<bool()> syskeys_permitted = gamepad::syskeys_permitted;
  std::function<base::Result<SyskeyHook, std::string>(EventEmitter)> start_syskeys = [](EventEmitter e) {
    return start_syskey_hook(std::move(e));
  };
  std::function<base::Result<std::shared_ptr<PadDeviceFactory>, std::string>()> virtual_pads = open_uinput_pads;
};

struct GamingState {
  std::mutex mutex;
  std::optional<ControllerCapture> capture;
  std::optional<SyskeyHook> syskeys;
  // Bumped by every gaming_set_syskeys: a start that finishes after a later
  // call was made stops its own hook instead of installing it.
  std::uint64_t syskeys_generation = 0;
  // The input-latency bench under way, if any: gaming_stop asks it to stop.
  std::optional<std::stop_source> bench;
};

// Starts the capture unless one is registered; "controller capture unavailable: {}" on failure.
base::Result<void, std::string> start_controller_capture(GamingState& state, const GamingEnv& env);
// With the state's lock held: takes the capture out and tells its pump to stop.
void stop_controller_capture(GamingState& state);
base::Result<void, std::string> send_rumble(GamingState& state, std::uint8_t pad, std::uint16_t strong,
                                            std::uint16_t weak, std::uint16_t duration_ms);

// One command by name, its arguments in table order as the dispatcher read
// them; the error is the text the caller sees.
base::Result<base::Json, std::string> run_gaming_command(GamingState& state, const GamingEnv& env,
                                                         std::string_view command, const std::vector<base::Json>& args);

// The dispatcher's owner of the six gaming commands, emitting through `sink`.
std::shared_ptr<ipc::CommandOwner> make_gaming_commands(std::shared_ptr<ipc::EventSink> sink);

}  // namespace tr::gamepad
