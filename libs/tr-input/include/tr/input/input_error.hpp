#pragma once
// The injector's error. On this platform "allowed to inject" means: the X
// display opens and offers the XTEST extension; PermissionDenied names which
// of the two failed.

#include <cstdint>
#include <string>

namespace tr::input {

struct InputError {
  enum class Kind : std::uint8_t { InvalidLayout, PermissionDenied, Backend, Unsupported };
  Kind kind = Kind::Backend;
  std::string text;  // PermissionDenied: the failed condition; Backend: what failed

  static InputError invalid_layout() { return {Kind::InvalidLayout, {}}; }
  static InputError permission_denied(std::string why) { return {Kind::PermissionDenied, std::move(why)}; }
  static InputError backend(std::string what) { return {Kind::Backend, std::move(what)}; }
  static InputError unsupported() { return {Kind::Unsupported, {}}; }

  std::string message() const;
  bool operator==(const InputError&) const = default;
};

// Backend texts.
inline constexpr const char* kNoMoveEvent = "could not create mouse move event";
inline constexpr const char* kNoMouseEvent = "could not create mouse event";
inline constexpr const char* kNoScrollEvent = "could not create scroll event";
inline constexpr const char* kNoKeyEvent = "could not create key event";

// "unsupported HID usage 0x46": lower-case hex, at least two digits.
std::string unsupported_usage_text(std::uint16_t usage);

}  // namespace tr::input
