/*
 * Checks the small unsealed datagrams of the link, ping, pong and relay acknowledgement, and the
 * figures worked out from a pong. The parsers must accept exactly their own format and give
 * nothing for a wrong length or magic. The arithmetic is checked on plain values with the current
 * time passed in, so no socket or real clock takes part.
 */
#include <gtest/gtest.h>

#include <limits>

#include "link_wire.hpp"

namespace tr::link {
namespace {

base::Bytes bytes(std::initializer_list<int> v) {
  base::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(LinkWire, PingAndPongRoundTrip) {
  auto ping = encode_ping(0x0102030405060708ULL);
  EXPECT_EQ(parse_ping(ping), 0x0102030405060708ULL);
  // The clock follows four bytes of magic, and its lowest byte, 0x08, comes first.
  EXPECT_EQ(ping[4], 0x08) << "little-endian clock";
  auto pong = encode_pong(7, 9);
  auto parsed = parse_pong(pong);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sent_us, 7u);
  EXPECT_EQ(parsed->replier_us, 9u);
}

TEST(LinkWire, ShortOrForeignDatagramsAreNotPingsOrPongs) {
  auto ping = encode_ping(5);
  auto pong = encode_pong(5, 6);
  // A ping has 4 + 8 = 12 bytes and a pong 4 + 8 + 8 = 20, so both views are one byte short.
  EXPECT_FALSE(parse_ping(base::ByteView(ping).first(11)));
  EXPECT_FALSE(parse_pong(base::ByteView(pong).first(19)));
  EXPECT_FALSE(parse_ping(pong)) << "a pong is no ping";
  EXPECT_FALSE(parse_pong(ping));
}

TEST(LinkWire, RelayAck) {
  struct Case {
    const char* name;
    base::Bytes datagram;
    std::optional<RelayAck> expected;
  };
  const Case cases[] = {
      {"bound", bytes({'T', 'R', 'B', 'A', 1}), RelayAck::Bound},
      {"not bound", bytes({'T', 'R', 'B', 'A', 0}), RelayAck::NotBound},
      {"other status ignored", bytes({'T', 'R', 'B', 'A', 2}), std::nullopt},
      {"four bytes", bytes({'T', 'R', 'B', 'A'}), std::nullopt},
      {"six bytes", bytes({'T', 'R', 'B', 'A', 1, 0}), std::nullopt},
      {"other magic", bytes({'T', 'R', 'B', 'B', 1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_ack(c.datagram), c.expected) << c.name;
}

TEST(LinkWire, PongFigures) {
  constexpr std::uint64_t s = 1'000'000;
  struct Case {
    const char* name;
    KeepaliveFigures before;
    Pong pong;
    std::uint64_t now;
    bool applied;
    std::uint64_t min_rtt;
    std::int64_t offset;
  };
  // The offset is the peer's clock minus the send time and half the round trip: 500 s - (100 s +
  // 10'000 us) in the first case. A minimum set at 95 s is about 5 s old and stays, while one from
  // 69 s is about 31 s old and gives way. In the wrapping case, 2^63 + 1 - 1'001 = 2^63 - 1'000,
  // which is the signed maximum minus 999.
  const Case cases[] = {
      {"first sample sets minimum and offset",
       {},
       {100 * s, 500 * s},
       100 * s + 20'000,
       true,
       20'000,
       static_cast<std::int64_t>(400 * s - 10'000)},
      {"send time zero ignored", {}, {0, 5}, 10 * s, false, 0, 0},
      {"send time in the future ignored", {}, {11 * s, 5}, 10 * s, false, 0, 0},
      {"slower sample keeps a fresh minimum",
       {10'000, 10'000, 95 * s, 77, true},
       {100 * s, 1},
       100 * s + 20'000,
       true,
       10'000,
       77},
      {"slower sample replaces a minimum older than 30 s",
       {10'000, 10'000, 69 * s, 77, true},
       {100 * s, 100 * s},
       100 * s + 20'000,
       true,
       20'000,
       -10'000},
      {"zero round trip stores a minimum of 1", {}, {5 * s, 5 * s}, 5 * s, true, 1, 0},
      {"peer clock behind gives a negative offset",
       {},
       {50 * s, 10 * s},
       50 * s + 2'000,
       true,
       2'000,
       -static_cast<std::int64_t>(40 * s) - 1'000},
      {"a wild peer clock wraps instead of overflowing",
       {},
       {1, 0x8000000000000001ULL},
       2'001,
       true,
       2'000,
       std::numeric_limits<std::int64_t>::max() - 999},
  };
  for (const auto& c : cases) {
    // apply_pong changes the figures in place, so each case works on a copy. For a refused pong,
    // the zeros expected below show that nothing was written.
    KeepaliveFigures f = c.before;
    EXPECT_EQ(apply_pong(f, c.pong, c.now), c.applied) << c.name;
    EXPECT_EQ(f.min_rtt_us, c.min_rtt) << c.name;
    EXPECT_EQ(f.clock_offset_us, c.offset) << c.name;
  }
}

}  // namespace
}  // namespace tr::link
