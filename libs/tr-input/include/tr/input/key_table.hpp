#pragma once
// USB HID keyboard usages as X keysyms. The X server's own keymap turns a
// keysym into the key code it posts (XKeysymToKeycode), so the viewer's keys
// land on the right key whatever keyboard model the host uses.

#include <array>
#include <cstdint>
#include <optional>

namespace tr::input {

// The keysym of a keyboard-page usage, or nothing for a usage this system
// does not post (Print Screen, Scroll Lock, Pause, non-US keys, Power, ...).
std::optional<std::uint32_t> hid_usage_to_keysym(std::uint16_t usage);

// Modifier usages are 0xE0-0xE7.
constexpr bool is_modifier_usage(std::uint16_t usage) { return usage >= 0xE0 && usage <= 0xE7; }

// The modifier mask's bits 0 to 7 and the usage each stands for: left Shift,
// left Control, left Alt, left GUI, right Shift, right Control, right Alt,
// right GUI.
inline constexpr std::array<std::uint16_t, 8> kModifierBitUsages = {0xE1, 0xE0, 0xE2, 0xE3, 0xE5, 0xE4, 0xE6, 0xE7};

}  // namespace tr::input
