/*
 * Fixes the byte layout of the gamepad datagrams and the rules by which a receiver takes or drops
 * them. The encoder and decoder are tested by round trips, by single byte offsets and by a table
 * of broken datagrams with the exact error for each. PadReceiver is then fed decoded messages
 * directly, to check how it orders them by sequence number and generation and which state it
 * keeps.
 */
#include "tr/gamepad/wire.hpp"

#include <gtest/gtest.h>

namespace tr::gamepad {
namespace {

using Kind = PadWireError::Kind;

// Builds a zero-filled datagram with only version and type set, so a test need write just the
// bytes it cares about. The payload size is free and may be wrong on purpose.
std::vector<std::uint8_t> header(std::uint8_t type, std::size_t payload, std::uint8_t version = 1) {
  std::vector<std::uint8_t> d(kHeaderBytes + payload, 0);
  d[0] = version;
  d[1] = type;
  return d;
}

TEST(PadWire, EveryTypeRoundTripsWithItsDatagramSize) {
  struct Case {
    const char* name;
    PadBody body;
    std::size_t bytes;
  };
  // Sizes include the 10 header bytes, so a pad state of 30 has a 20-byte payload. Values sit at
  // the ends of their types to catch lost signs or cut-off bits. The lowest 32-bit number is
  // written as a subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {"pad state, extremes", PadState{3, 65535, 4, 0x1FFFFF, -32768, 32767, -1, 1, 0, 65535}, 30},
      {"pad detached", PadDetached{255}, 11},
      {"rumble", Rumble{1, 65535, 2, 3000}, 17},
      {"relative move, negative totals", RelativeMove{65535, 7, -2147483647 - 1, 2147483647}, 22},
      {"pointer lock", PointerLock{9, true}, 13},
      {"pen at the tilt limits", Pen{5, 1, 2, 3, -90, 90, 359, 4, 255}, 24},
      {"touch", Touch{31, 4, 1, 2, 3, 4, 5}, 22},
  };
  for (const auto& c : cases) {
    auto bytes = encode_pad_message(c.body, 0x0102030405060708ull);
    EXPECT_EQ(bytes.size(), c.bytes) << c.name;
    // The time's lowest byte is 0x08 and has to come first, right after version and type.
    EXPECT_EQ(bytes[2], 0x08) << c.name << ": sentUs is little-endian";
    auto decoded = decode_pad_message(bytes);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->sent_us, 0x0102030405060708ull) << c.name;
    EXPECT_EQ(decoded->body, c.body) << c.name;
  }
}

TEST(PadWire, PadStateFieldsSitAtTheirOffsets) {
  // Pad at 10, sequence at 11 and 12, kind at 13, buttons from 14 to 17, first axis at 18 and 19,
  // last trigger at 28 and 29. Low bytes come first, so -2, which is 0xFFFE, gives FE FF. These
  // buttons are above what the decoder takes, so the bytes are only looked at and not decoded.
  auto d = encode_pad_message(PadState{2, 0x1234, 1, 0x00ABCDEF, -2, 0, 0, 0, 0, 0x8001}, 0);
  EXPECT_EQ(d[10], 2);
  EXPECT_EQ(d[11], 0x34);
  EXPECT_EQ(d[12], 0x12);
  EXPECT_EQ(d[13], 1);
  EXPECT_EQ(d[14], 0xEF);
  EXPECT_EQ(d[17], 0x00);
  EXPECT_EQ(d[18], 0xFE);
  EXPECT_EQ(d[19], 0xFF);
  EXPECT_EQ(d[28], 0x01);
  EXPECT_EQ(d[29], 0x80);
}

PadWireError out_of_range(const char* field, std::uint32_t value) {
  PadWireError e;
  e.kind = Kind::OutOfRange;
  e.field = field;
  e.value = value;
  return e;
}

TEST(PadWire, DecodeErrorsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    PadWireError expected;
  };
  // Takes the datagram by value and returns the changed copy. Positions count from the start of
  // the datagram, header included, and must lie inside it, as nothing is checked here.
  auto with = [](std::vector<std::uint8_t> d, std::size_t at, std::vector<std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) d[at + i] = bytes[i];
    return d;
  };
  // Writing starts at the kind, with the buttons after it: {1, 0, 0, 0x20, 0} is kind 1 and
  // buttons 0x200000, one above the highest value allowed.
  auto pad = [&](std::vector<std::uint8_t> bytes_at_13) { return with(header(1, 20), 13, bytes_at_13); };
  auto touch = [&](std::uint8_t id, std::uint8_t phase) { return with(header(7, 12), 10, {id, phase}); };
  // Phase is at 10, the two signed tilt bytes at 17 and 18, and twist at 19 and 20. Byte 0xA5 is
  // 165, read as 165 - 256 = -91, and 0x68, 0x01 is 0x0168 = 360.
  auto pen = [&](std::uint8_t phase, std::uint8_t tx, std::uint8_t ty, std::uint8_t tw0, std::uint8_t tw1) {
    auto d = with(header(6, 14), 10, {phase});
    return with(d, 17, {tx, ty, tw0, tw1});
  };
  PadWireError too_short{Kind::TooShort, 9};
  PadWireError empty{Kind::TooShort, 0};
  PadWireError bad_version{Kind::BadVersion, 0, 2};
  PadWireError unknown0{Kind::UnknownType, 0, 0};
  PadWireError unknown8{Kind::UnknownType, 0, 8};
  // For a wrong length the last three numbers are the type, the payload size found and the size
  // expected, both without the header.
  PadWireError short_state{Kind::LengthMismatch, 0, 1, 19, 20};
  PadWireError long_lock{Kind::LengthMismatch, 0, 5, 4, 3};
  // Some datagrams are wrong in two ways, to fix which error wins: total length before version,
  // payload length before field values, and earlier fields before later ones. Touch phases are
  // checked twice: 6 is no phase at all and gives `phase`, whereas 0 and 5 are phases that a touch
  // may not have and give `touch phase`. A negative tilt is reported as its unsigned 32-bit form.
  const Case cases[] = {
      {"empty datagram", {}, empty},
      {"9 bytes with a bad version is still too short", {9, 9, 9, 9, 9, 9, 9, 9, 9}, too_short},
      {"version 2", header(1, 20, 2), bad_version},
      {"type 0", header(0, 20), unknown0},
      {"type 8", header(8, 0), unknown8},
      {"29-byte pad state", header(1, 19), short_state},
      {"pointer lock one byte long, with a bad flag", with(header(5, 4), 12, {7}), long_lock},
      {"pad kind 0", pad({0}), out_of_range("pad kind", 0)},
      {"pad kind 5 before bad buttons", pad({5, 0, 0, 0x20, 0}), out_of_range("pad kind", 5)},
      {"buttons 0x200000", pad({1, 0, 0, 0x20, 0}), out_of_range("buttons", 0x200000)},
      {"locked 2", with(header(5, 3), 12, {2}), out_of_range("locked", 2)},
      {"pen phase 6", pen(6, 0, 0, 0, 0), out_of_range("phase", 6)},
      {"pen tilt -91", pen(0, 0xA5, 0, 0, 0), out_of_range("tilt", static_cast<std::uint32_t>(-91))},
      {"pen tilt Y 91", pen(0, 0, 91, 0, 0), out_of_range("tilt", 91)},
      {"pen twist 360", pen(0, 0, 0, 0x68, 0x01), out_of_range("twist", 360)},
      {"touch id 32", touch(32, 1), out_of_range("touch id", 32)},
      {"touch phase 0", touch(0, 0), out_of_range("touch phase", 0)},
      {"touch phase 5", touch(0, 5), out_of_range("touch phase", 5)},
      {"touch phase 6 is a phase error", touch(0, 6), out_of_range("phase", 6)},
      {"touch id 40 reported before phase 0", touch(40, 0), out_of_range("touch id", 40)},
  };
  for (const auto& c : cases) {
    auto r = decode_pad_message(c.datagram);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": got " << r.error().to_string();
  }
}

// The other side of the limits above: each number here is the last one accepted, next to one that
// is refused, such as twist 359 beside 360 or tilt -90 beside -91.
TEST(PadWire, RangeLimitsThatPass) {
  struct Case {
    const char* name;
    PadBody body;
  };
  const Case cases[] = {
      {"buttons 0x1FFFFF", PadState{0, 0, 1, 0x1FFFFF}},
      {"pen tilt -90 (byte 0xA6) and twist 359", Pen{0, 0, 0, 0, -90, -90, 359}},
      {"touch phase 1", Touch{0, 1}},
      {"pointer lock 0", PointerLock{0, false}},
  };
  for (const auto& c : cases) EXPECT_TRUE(decode_pad_message(encode_pad_message(c.body, 0))) << c.name;
}

TEST(PadReceiver, SequenceNumbersAcrossTheWrap) {
  struct Case {
    std::uint16_t last, next;
    bool newer;
  };
  // A number is newer if it lies 1 to 32767 steps ahead, counted modulo 65536. From 65535 to 0 is
  // one step and passes; from 0 to 32768 is exactly half the circle and does not.
  const Case cases[] = {
      {0, 1, true},     {65535, 0, true}, {0, 65535, false}, {5, 5, false},
      {100, 99, false}, {0, 32767, true}, {0, 32768, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seq_newer(c.next, c.last), c.newer) << c.last << " -> " << c.next;
    PadReceiver r;
    r.accept_state(PadState{1, c.last});
    EXPECT_EQ(r.state_is_fresh(PadState{1, c.next}), c.newer) << c.last << " -> " << c.next;
    EXPECT_TRUE(r.state_is_fresh(PadState{2, c.next})) << "another pad keeps its own sequence";
  }
  PadReceiver r;
  r.accept_state(PadState{0, 10});
  r.forget_pad(0);
  // 3 would be old after 10; it passes only because forget_pad dropped the stored number.
  EXPECT_TRUE(r.state_is_fresh(PadState{0, 3})) << "a detached pad starts over";
}

TEST(PadReceiver, RelativeMoveAndPointerLockShareOneGeneration) {
  PadReceiver r;
  // The first message of all starts generation 5, locked.
  EXPECT_TRUE(r.on_relative_move({5, 1, 10, -10}));
  EXPECT_EQ(r.total_x(), 10);
  EXPECT_FALSE(r.on_relative_move({5, 1, 99, 99})) << "same seq";
  EXPECT_FALSE(r.on_relative_move({4, 9, 99, 99})) << "older generation";
  EXPECT_TRUE(r.on_relative_move({5, 2, 20, -20}));
  EXPECT_TRUE(r.on_pointer_lock({5, false}));
  EXPECT_FALSE(r.on_relative_move({5, 3, 30, -30})) << "unlocked";
  // Moves carry running totals, not steps: after 10 and then 20 the total is 20, not 30. A lost
  // message is therefore made good by the next one, and the refused 30 has left no trace.
  EXPECT_EQ(r.total_x(), 20);
  EXPECT_TRUE(r.on_pointer_lock({5, true}));
  // The same sequence number 3 was refused while unlocked. It passes now, so a refused move must
  // not use up its number.
  EXPECT_TRUE(r.on_relative_move({5, 3, 30, -30}));
  // A newer lock generation starts with its own flag, no seq and zero totals.
  EXPECT_TRUE(r.on_pointer_lock({6, true}));
  // Totals from generation 5 must not leak into generation 6, whose sender counts from zero again.
  EXPECT_EQ(r.total_x(), 0);
  EXPECT_TRUE(r.on_relative_move({6, 1, 1, 1})) << "seq 1 is fine in a new generation";
  EXPECT_FALSE(r.on_pointer_lock({5, false})) << "older generation";
  EXPECT_TRUE(r.locked());
  // Generations wrap like sequence numbers.
  for (std::uint16_t g : {20000, 40000, 65535}) EXPECT_TRUE(r.on_pointer_lock({g, false})) << g;
  EXPECT_TRUE(r.on_relative_move({0, 1, 4, 4})) << "generation 0 after 65535 is newer, and starts locked";
  EXPECT_EQ(r.generation(), 0);
  EXPECT_TRUE(r.locked());

  // With a lock message first, the generation takes its flag from that message, so the move that
  // follows is refused instead of starting out locked.
  PadReceiver first_lock;
  EXPECT_TRUE(first_lock.on_pointer_lock({3, false}));
  EXPECT_FALSE(first_lock.on_relative_move({3, 1, 1, 1}));
}

TEST(PadReceiver, TouchMaskFollowsPhases) {
  PadReceiver r;
  r.on_touch({0, 1});
  r.on_touch({31, 2});
  // One bit per touch id: id 0 sets bit 0 and id 31 sets bit 31. Phases 1 and 2 set the bit, even
  // if 2 comes without a 1 before it; 3 and 4 clear it.
  EXPECT_EQ(r.touch_mask(), 0x80000001u);
  r.on_touch({0, 3});
  EXPECT_EQ(r.touch_mask(), 0x80000000u);
  r.on_touch({31, 4});
  EXPECT_EQ(r.touch_mask(), 0u);
}

}  // namespace
}  // namespace tr::gamepad
