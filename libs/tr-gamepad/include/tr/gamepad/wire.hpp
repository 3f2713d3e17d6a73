#pragma once
// The pad-state wire format: one message per datagram, a 10-byte header
// (version 1, type 1..7, the sender's uptime clock in microseconds) and a
// payload whose length the type fixes. Every multi-byte field is
// little-endian. Decoding never reads past the datagram and checks, in this
// order: length, version, type, payload length, then the ranges of the type's
// checked fields in offset order.
//
// The receiver rules (which states are stale, the shared relative-move /
// pointer-lock generation, the touch mask) live here too, in PadReceiver.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::gamepad {

inline constexpr std::uint8_t kWireVersion = 1;
inline constexpr std::size_t kHeaderBytes = 10;
inline constexpr std::uint32_t kButtonsLimit = 1u << 21;  // bits 0-20

enum class PadKind : std::uint8_t { Xbox360 = 1, DualShock4 = 2, DualSense = 3, Generic = 4 };
// "xbox360", "dual_shock4", "dual_sense", "generic"; "" for a code outside 1..4.
std::string_view pad_kind_text(std::uint8_t code);

// One controller's filtered input; the payload of message type 1.
struct PadState {
  std::uint8_t pad = 0;
  std::uint16_t seq = 0;
  std::uint8_t kind = static_cast<std::uint8_t>(PadKind::Generic);
  std::uint32_t buttons = 0;
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  std::uint16_t lt = 0, rt = 0;
  bool operator==(const PadState&) const = default;
};

struct PadDetached {
  std::uint8_t pad = 0;
  bool operator==(const PadDetached&) const = default;
};

struct Rumble {
  std::uint8_t pad = 0;
  std::uint16_t strong = 0, weak = 0, duration_ms = 0;
  bool operator==(const Rumble&) const = default;
};

// Relative pointer motion as running totals since the generation began.
struct RelativeMove {
  std::uint16_t generation = 0;
  std::uint16_t seq = 0;
  std::int32_t x = 0, y = 0;
  bool operator==(const RelativeMove&) const = default;
};

struct PointerLock {
  std::uint16_t generation = 0;
  bool locked = false;
  bool operator==(const PointerLock&) const = default;
};

// Pen and touch phases share one set of six values; a touch allows 1..4.
inline constexpr std::uint8_t kPhaseCount = 6;

struct Pen {
  std::uint8_t phase = 0;  // < 6
  std::uint16_t x = 0, y = 0, pressure = 0;
  std::int8_t tilt_x = 0, tilt_y = 0;  // -90..90 degrees
  std::uint16_t twist = 0;             // 0..359 degrees
  std::uint16_t tangential_pressure = 0;
  std::uint8_t buttons = 0;
  bool operator==(const Pen&) const = default;
};

enum class TouchPhase : std::uint8_t { Begin = 1, Move = 2, End = 3, Cancel = 4 };

struct Touch {
  std::uint8_t id = 0;     // 0..31
  std::uint8_t phase = 1;  // TouchPhase
  std::uint16_t x = 0, y = 0, major = 0, minor = 0, pressure = 0;
  bool operator==(const Touch&) const = default;
};

using PadBody = std::variant<PadState, PadDetached, Rumble, RelativeMove, PointerLock, Pen, Touch>;

struct PadMessage {
  std::uint64_t sent_us = 0;
  PadBody body;
  bool operator==(const PadMessage&) const = default;
};

// The message type of a body (1..7) and the payload length of a type (0 when unknown).
std::uint8_t message_type(const PadBody& body);
std::size_t payload_length(std::uint8_t type);

struct PadWireError {
  enum class Kind : std::uint8_t { TooShort, BadVersion, UnknownType, LengthMismatch, OutOfRange };
  Kind kind = Kind::TooShort;
  std::size_t length = 0;    // TooShort: the datagram length
  std::uint8_t byte = 0;     // BadVersion, UnknownType: the offending byte; LengthMismatch: the type
  std::size_t received = 0;  // LengthMismatch: payload bytes received
  std::size_t expected = 0;  // LengthMismatch: payload bytes the type has
  std::string field;         // OutOfRange: "pad kind", "buttons", "locked", "phase", "tilt", ...
  std::uint32_t value = 0;   // OutOfRange: the value as read (sign-extended for tilt)
  bool operator==(const PadWireError&) const = default;
  // For logs and test output; the receiver drops a bad datagram silently.
  std::string to_string() const;
};

std::vector<std::uint8_t> encode_pad_message(const PadBody& body, std::uint64_t sent_us);
base::Result<PadMessage, PadWireError> decode_pad_message(std::span<const std::uint8_t> datagram);

// s2 is newer than s1 when (s2 - s1) as a signed 16-bit number is above 0.
constexpr bool seq_newer(std::uint16_t s2, std::uint16_t s1) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(s2 - s1)) > 0;
}

// What a receiver keeps between messages, and whether each message was taken.
class PadReceiver {
 public:
  static constexpr std::size_t kPads = 256;

  // True when the state is newer than the pad's last accepted one (or the first);
  // the caller then applies it and calls accept_state.
  bool state_is_fresh(const PadState& state) const;
  void accept_state(const PadState& state);
  void forget_pad(std::uint8_t pad);

  // Relative motion and pointer lock: true when the message was accepted.
  bool on_relative_move(const RelativeMove& move);
  bool on_pointer_lock(const PointerLock& lock);
  void on_touch(const Touch& touch);

  bool has_generation() const { return has_generation_; }
  std::uint16_t generation() const { return generation_; }
  bool locked() const { return locked_; }
  std::int32_t total_x() const { return x_; }
  std::int32_t total_y() const { return y_; }
  std::uint32_t touch_mask() const { return touch_mask_; }

 private:
  std::array<bool, kPads> has_seq_{};
  std::array<std::uint16_t, kPads> seq_{};
  bool has_generation_ = false;
  std::uint16_t generation_ = 0;
  bool locked_ = false;
  bool has_move_seq_ = false;
  std::uint16_t move_seq_ = 0;
  std::int32_t x_ = 0, y_ = 0;
  std::uint32_t touch_mask_ = 0;
};

}  // namespace tr::gamepad
