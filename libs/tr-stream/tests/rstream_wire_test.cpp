/*
 * Feeds the stream header and ack parsers datagrams built whole, then cut or altered. A damaged
 * header refuses the datagram, while a damaged or overlong range list only limits how many ranges
 * are reported.
 */
#include <gtest/gtest.h>

#include "rstream_support.hpp"

namespace tr::stream {
namespace {

using testing::ack_dgram;
using tr::base::Bytes;

TEST(StreamHeader, RejectsShortForeignAndOtherVersions) {
  Bytes good;
  write_stream_header(good, StreamKind::Ack, 0, 42, 7);
  struct Case {
    const char* name;
    Bytes datagram;
    bool accepted;
  };
  // Each bad copy differs from the good header in one respect, so a refusal has one cause.
  Bytes short_one(good.begin(), good.end() - 1);
  Bytes other_magic = good;
  other_magic[1] = 'X';
  Bytes version2 = good;
  version2[2] = 2;
  const Case cases[] = {
      {"full header", good, true},
      {"16 bytes", short_one, false},
      {"foreign magic", other_magic, false},
      {"version 2", version2, false},
  };
  for (const Case& c : cases) {
    auto h = parse_stream_header(c.datagram);
    EXPECT_EQ(h.has_value(), c.accepted) << c.name;
  }
  auto h = parse_stream_header(good);
  ASSERT_TRUE(h);
  // The literal pins the wire number of StreamKind::Ack; renumbering the enum fails here.
  EXPECT_EQ(h->kind, 2);
  EXPECT_EQ(h->connection_id, 42u);
  EXPECT_EQ(h->stream_id, 7u);
}

TEST(AckFrame, TakesOnlyRangesWhollyInside) {
  std::vector<AckRange> twenty;
  // Twenty ranges, {0, 5} to {190, 195}: four over the cap, which must not refuse the ack.
  for (std::uint64_t i = 0; i < 20; ++i) twenty.push_back({i * 10, i * 10 + 5});
  Bytes three_claimed_two_present = ack_dgram(1, 5, 9, {{1, 2}, {3, 4}, {5, 6}});
  // The count still claims three, but the last range lacks its final byte.
  three_claimed_two_present.resize(three_claimed_two_present.size() - 1);
  Bytes bare = ack_dgram(1, 5, 9);
  bare.resize(kAckMinLen);
  struct Case {
    const char* name;
    Bytes datagram;
    bool parsed;
    std::size_t ranges;
  };
  const Case cases[] = {
      {"32 bytes is too short", Bytes(bare.begin(), bare.end() - 1), false, 0},
      {"33 bytes has no count byte", bare, true, 0},
      {"third range cut short", three_claimed_two_present, true, 2},
      {"at most sixteen ranges", ack_dgram(1, 5, 9, twenty), true, 16},
  };
  for (const Case& c : cases) {
    auto a = parse_ack(c.datagram);
    ASSERT_EQ(a.has_value(), c.parsed) << c.name;
    // A refused datagram has no fields to compare.
    if (!a) continue;
    EXPECT_EQ(a->cumulative, 5u) << c.name;
    EXPECT_EQ(a->window_limit, 9u) << c.name;
    EXPECT_EQ(a->range_count, c.ranges) << c.name;
  }
}

}  // namespace
}  // namespace tr::stream
