/*
 * Decides which key combinations are captured, remembers which captured keys are down, and builds
 * the event and error texts. The capture rule looks at presses; releases are judged by what the
 * tracker recorded at the press.
 */
#include "tr/gamepad/syskeys.hpp"

#include "tr/base/json.hpp"

namespace tr::gamepad {

bool syskey_down_captured(const CaptureGroups& g, std::uint8_t usage, std::uint8_t mods) {
  bool shift = mods & kModShift, control = mods & kModControl, option = mods & kModOption, command = mods & kModCommand;
  // With Shift, Control and Option held together nothing is captured, whatever the groups say and
  // whether or not Command is down too.
  if (shift && control && option) return false;
  using namespace hid;
  if (g.app_switching &&
      ((command && (usage == kTab || usage == kGrave)) || (option && (usage == kTab || usage == kEscape)))) {
    return true;
  }
  if (g.launcher && ((command && usage == kSpace) || (control && usage == kEscape) || usage == kLeftCommand ||
                     usage == kRightCommand)) {
    return true;
  }
  if (g.app_commands &&
      ((command && (usage == kD || usage == kH || usage == kM || usage == kQ)) || (option && usage == kF4))) {
    return true;
  }
  if (g.spaces && control && (usage == kLeft || usage == kRight || usage == kDown || usage == kUp)) return true;
  return false;
}

bool SyskeyTracker::on_key(std::uint8_t usage, bool down, std::uint8_t mods) {
  if (down) {
    if (!syskey_down_captured(groups_, usage, mods)) return false;
    held_.insert(usage);
    return true;
  }
  // A release ignores the modifiers: after Command+Tab, letting go of Command first still reports
  // the Tab release. A release whose press was not captured returns false.
  return held_.erase(usage) > 0;
}

std::string syskey_event(std::uint8_t usage, bool down, std::uint8_t mods) {
  base::Json j = base::Json::object();
  j["hid_usage"] = usage;
  j["down"] = down;
  j["modifiers"] = mods & 0x0F;
  return base::dump_json(j);
}

std::string SyskeyError::message() const {
  switch (kind) {
    case Kind::NoPermission:
      return "system-key capture needs access to the X display (set DISPLAY to an X11 session this user may use)";
    case Kind::Failed: return "system-key capture failed: " + text;
    case Kind::NotSupported: return "system-key capture is not supported on this platform";
  }
  return "system-key capture failed";
}

}  // namespace tr::gamepad
