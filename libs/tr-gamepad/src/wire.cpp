/*
 * Turns pad, pointer, pen and touch messages into little-endian datagrams and back, and tracks on
 * the receiving side which of them are still current. A datagram starts with a version byte, a
 * type byte and an 8-byte send time, followed by a payload whose length is fixed by its type.
 * Decoding checks size, version, type, payload length and field ranges in that order before it
 * builds a body. PadReceiver then keeps sequence numbers, the pointer-lock generation and the
 * touches that are down.
 */
#include "tr/gamepad/wire.hpp"

#include <cstring>
#include <optional>

namespace tr::gamepad {
namespace {

// Payload bytes by message type; entry 0 belongs to no type. Type 1, for example, is 1 + 2 + 1 + 4
// + 4 * 2 + 2 * 2 = 20. A changed field has to be changed here, in encode_pad_message, and at the
// offsets in check_ranges and read_body.
constexpr std::array<std::size_t, 8> kPayload = {0, 20, 1, 7, 12, 3, 14, 12};

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  // Low byte first: 0x1234 is written as 34 12.
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads at fixed offsets of a datagram whose length was already checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  std::uint8_t u8(std::size_t at) const { return d_[at]; }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(d_[at] | (static_cast<unsigned>(d_[at + 1]) << 8));
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    // Starts at the highest byte and shifts it up, which undoes the low-byte-first order of
    // Writer.
    for (int i = 3; i >= 0; --i) v = (v << 8) | d_[at + static_cast<std::size_t>(i)];
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d_[at + static_cast<std::size_t>(i)];
    return v;
  }
  std::int8_t i8(std::size_t at) const { return static_cast<std::int8_t>(d_[at]); }
  // Signed values travel as their two's complement bits, so FF FF reads back as -1.
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }

 private:
  std::span<const std::uint8_t> d_;
};

PadWireError out_of_range(std::string_view field, std::uint32_t value) {
  PadWireError e;
  e.kind = PadWireError::Kind::OutOfRange;
  e.field = std::string(field);
  e.value = value;
  return e;
}

// Step 5 of decoding: the first checked field outside its range, in offset order.
std::optional<PadWireError> check_ranges(std::uint8_t type, const Reader& r) {
  switch (type) {
    case 1: {
      std::uint8_t kind = r.u8(13);
      if (kind < 1 || kind > 4) return out_of_range("pad kind", kind);
      std::uint32_t buttons = r.u32(14);
      if (buttons >= kButtonsLimit) return out_of_range("buttons", buttons);
      return std::nullopt;
    }
    case 5:
      // Allowing just 0 and 1 means the comparison with 1 in read_body loses nothing.
      if (r.u8(12) > 1) return out_of_range("locked", r.u8(12));
      return std::nullopt;
    case 6: {
      if (r.u8(10) >= kPhaseCount) return out_of_range("phase", r.u8(10));
      for (std::size_t at : {std::size_t{17}, std::size_t{18}}) {
        std::int8_t tilt = r.i8(at);
        // The error value is unsigned, so a tilt of -91 is stored as 4294967205.
        if (tilt < -90 || tilt > 90) return out_of_range("tilt", static_cast<std::uint32_t>(std::int32_t{tilt}));
      }
      if (r.u16(19) > 359) return out_of_range("twist", r.u16(19));
      return std::nullopt;
    }
    case 7: {
      if (r.u8(10) > 31) return out_of_range("touch id", r.u8(10));
      std::uint8_t phase = r.u8(11);
      // Two tests give two errors: a code outside the known phases is a bad "phase", while a known
      // one that touches do not use is a bad "touch phase".
      if (phase >= kPhaseCount) return out_of_range("phase", phase);
      if (phase < 1 || phase > 4) return out_of_range("touch phase", phase);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Offsets count from the start of the datagram, so payloads begin at 10. The default case stands
// for type 7, since decode_pad_message has already refused types outside 1 to 7.
PadBody read_body(std::uint8_t type, const Reader& r) {
  switch (type) {
    case 1:
      return PadState{r.u8(10),  r.u16(11), r.u8(13),  r.u32(14), r.i16(18),
                      r.i16(20), r.i16(22), r.i16(24), r.u16(26), r.u16(28)};
    case 2: return PadDetached{r.u8(10)};
    case 3: return Rumble{r.u8(10), r.u16(11), r.u16(13), r.u16(15)};
    case 4: return RelativeMove{r.u16(10), r.u16(12), r.i32(14), r.i32(18)};
    case 5: return PointerLock{r.u16(10), r.u8(12) == 1};
    case 6: return Pen{r.u8(10), r.u16(11), r.u16(13), r.u16(15), r.i8(17), r.i8(18), r.u16(19), r.u16(21), r.u8(23)};
    default: return Touch{r.u8(10), r.u8(11), r.u16(12), r.u16(14), r.u16(16), r.u16(18), r.u16(20)};
  }
}

}  // namespace

std::string_view pad_kind_text(std::uint8_t code) {
  switch (code) {
    case 1: return "xbox360";
    case 2: return "dual_shock4";
    case 3: return "dual_sense";
    case 4: return "generic";
    default: return "";
  }
}

// The order of alternatives in PadBody sets the wire type: index 0 is sent as type 1. Reordering
// them would change the format and put kPayload and read_body out of step.
std::uint8_t message_type(const PadBody& body) { return static_cast<std::uint8_t>(body.index() + 1); }

std::size_t payload_length(std::uint8_t type) { return type < kPayload.size() ? kPayload[type] : 0; }

std::string PadWireError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return "datagram of " + std::to_string(length) + " bytes is shorter than the header";
    case Kind::BadVersion: return "unknown version " + std::to_string(byte);
    case Kind::UnknownType: return "unknown message type " + std::to_string(byte);
    case Kind::LengthMismatch:
      return "message type " + std::to_string(byte) + " has " + std::to_string(received) + " payload bytes, expected " +
             std::to_string(expected);
    case Kind::OutOfRange: return field + " out of range: " + std::to_string(value);
  }
  return "bad datagram";
}

std::vector<std::uint8_t> encode_pad_message(const PadBody& body, std::uint64_t sent_us) {
  std::vector<std::uint8_t> out;
  std::uint8_t type = message_type(body);
  out.reserve(kHeaderBytes + payload_length(type));
  Writer w(out);
  w.u8(kWireVersion);
  w.u8(type);
  w.u64(sent_us);
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Fields are written in exactly the order read_body expects. The last branch takes
        // whatever type is not named before it, so a new message needs its own branch above that
        // one.
        if constexpr (std::is_same_v<T, PadState>) {
          w.u8(m.pad), w.u16(m.seq), w.u8(m.kind), w.u32(m.buttons);
          w.u16(static_cast<std::uint16_t>(m.lx)), w.u16(static_cast<std::uint16_t>(m.ly));
          w.u16(static_cast<std::uint16_t>(m.rx)), w.u16(static_cast<std::uint16_t>(m.ry));
          w.u16(m.lt), w.u16(m.rt);
        } else if constexpr (std::is_same_v<T, PadDetached>) {
          w.u8(m.pad);
        } else if constexpr (std::is_same_v<T, Rumble>) {
          w.u8(m.pad), w.u16(m.strong), w.u16(m.weak), w.u16(m.duration_ms);
        } else if constexpr (std::is_same_v<T, RelativeMove>) {
          w.u16(m.generation), w.u16(m.seq);
          w.u32(static_cast<std::uint32_t>(m.x)), w.u32(static_cast<std::uint32_t>(m.y));
        } else if constexpr (std::is_same_v<T, PointerLock>) {
          w.u16(m.generation), w.u8(m.locked ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Pen>) {
          w.u8(m.phase), w.u16(m.x), w.u16(m.y), w.u16(m.pressure);
          w.u8(static_cast<std::uint8_t>(m.tilt_x)), w.u8(static_cast<std::uint8_t>(m.tilt_y));
          w.u16(m.twist), w.u16(m.tangential_pressure), w.u8(m.buttons);
        } else {
          w.u8(m.id), w.u8(m.phase), w.u16(m.x), w.u16(m.y), w.u16(m.major), w.u16(m.minor), w.u16(m.pressure);
        }
      },
      body);
  return out;
}

base::Result<PadMessage, PadWireError> decode_pad_message(std::span<const std::uint8_t> datagram) {
  PadWireError e;
  // This has to come first, because the version and type bytes are read next.
  if (datagram.size() < kHeaderBytes) {
    e.kind = PadWireError::Kind::TooShort;
    e.length = datagram.size();
    return base::Err{e};
  }
  if (datagram[0] != kWireVersion) {
    e.kind = PadWireError::Kind::BadVersion;
    e.byte = datagram[0];
    return base::Err{e};
  }
  std::uint8_t type = datagram[1];
  if (type < 1 || type > 7) {
    e.kind = PadWireError::Kind::UnknownType;
    e.byte = type;
    return base::Err{e};
  }
  std::size_t received = datagram.size() - kHeaderBytes;
  // The length must match exactly, so extra bytes are refused as well as missing ones. This is
  // what keeps the fixed offsets of Reader inside the datagram: type 2 must be 10 + 1 = 11 bytes
  // long.
  if (received != payload_length(type)) {
    e.kind = PadWireError::Kind::LengthMismatch;
    e.byte = type;
    e.received = received;
    e.expected = payload_length(type);
    return base::Err{e};
  }
  Reader r(datagram);
  if (auto bad = check_ranges(type, r)) return base::Err{std::move(*bad)};
  return PadMessage{r.u64(2), read_body(type, r)};
}

// Changes nothing itself; accept_state records the number that later states are compared with. A
// pad with no recorded number takes any state.
bool PadReceiver::state_is_fresh(const PadState& state) const {
  return !has_seq_[state.pad] || seq_newer(state.seq, seq_[state.pad]);
}

void PadReceiver::accept_state(const PadState& state) {
  has_seq_[state.pad] = true;
  seq_[state.pad] = state.seq;
}

// The old number stays stored but no longer counts, so a pad that comes back may start its
// sequence anywhere.
void PadReceiver::forget_pad(std::uint8_t pad) { has_seq_[pad] = false; }

bool PadReceiver::on_relative_move(const RelativeMove& move) {
  // A move may overtake the lock message of its generation, so a newer generation starts here as
  // locked, without comparing against the old move sequence.
  if (!has_generation_ || seq_newer(move.generation, generation_)) {
    has_generation_ = true;
    generation_ = move.generation;
    locked_ = true;
  } else if (move.generation != generation_) {
    return false;  // an older generation
  } else if (!locked_ || (has_move_seq_ && !seq_newer(move.seq, move_seq_))) {
    return false;
  }
  has_move_seq_ = true;
  move_seq_ = move.seq;
  // The new values replace the earlier ones rather than being added to them.
  x_ = move.x;
  y_ = move.y;
  return true;
}

bool PadReceiver::on_pointer_lock(const PointerLock& lock) {
  // A new generation clears the position and the move sequence, so its first move is taken
  // whatever its number.
  if (!has_generation_ || seq_newer(lock.generation, generation_)) {
    has_generation_ = true;
    generation_ = lock.generation;
    locked_ = lock.locked;
    has_move_seq_ = false;
    x_ = y_ = 0;
    return true;
  }
  if (lock.generation != generation_) return false;
  // For the current generation just the lock flag changes. If a move of generation 5 came before
  // its lock message, the position and sequence it set are kept.
  locked_ = lock.locked;
  return true;
}

void PadReceiver::on_touch(const Touch& touch) {
  // One bit per touch id: id 3 is 0x8. The mask keeps the shift below 32.
  std::uint32_t bit = 1u << (touch.id & 31u);
  if (touch.phase == static_cast<std::uint8_t>(TouchPhase::Begin) ||
      touch.phase == static_cast<std::uint8_t>(TouchPhase::Move)) {
    // Move sets the bit as well as Begin, so a touch whose Begin was lost is still counted as down
    // from its next Move. The other phases clear it, which does no harm if it was not set.
    touch_mask_ |= bit;
  } else {
    touch_mask_ &= ~bit;
  }
}

}  // namespace tr::gamepad
