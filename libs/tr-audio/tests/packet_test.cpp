/*
 * Fixes the byte layout of audio packets and the rules for writing and reading them, then the two
 * special payloads, parity blocks and receiver reports, and last the error texts. Packets are
 * built in memory, encoded, checked at fixed offsets and decoded again; malformed input is laid
 * out by hand, because the encoder cannot be made to write it. Writing is stricter than reading:
 * the encoder enforces size limits that the decoder does not. The error cases compare full
 * messages, so they also fix which check runs first when several would fail.
 */
#include "tr/audio/packet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tr::audio {
namespace {

using base::Bytes;

// Builds a packet from part sizes alone, with a different fill byte per part so that mixed-up
// parts would show. FLAG_FEC is set whether or not there is an FEC part, and the encoder accepts
// that.
AudioPacket packet_with(std::size_t payload, std::optional<std::size_t> red = std::nullopt,
                        std::optional<std::size_t> fec = std::nullopt) {
  AudioPacket p;
  p.payload.assign(payload, 0x11);
  // A size of 0 gives a part that is present but empty, which is not the same as passing nullopt.
  if (red) p.red.emplace(*red, 0x22);
  if (fec) p.fec.emplace(*fec, 0x33);
  p.index = 7;
  p.timestamp = 0xDEADBEEF;
  p.flags = FLAG_FEC;
  return p;
}

TEST(AudioPacket, WritingLimits) {
  struct Case {
    const char* name;
    AudioPacket packet;
    std::optional<std::size_t> size;  // encoded size when it fits
    std::string error;
  };
  // The 16-byte header and 1184 bytes of parts make 1200. Payload, red and fec are first held to
  // 1184 each, in that order, and only then is the total checked: 10 + 1185 bytes also breaks the
  // total, but the error names red.
  const Case cases[] = {
      {"full payload alone fits", packet_with(1184), 1200, ""},
      {"one red byte more is too much", packet_with(1184, 1), std::nullopt,
       "malformed packet: packet of 1201 bytes exceeds 1200"},
      {"payload over the part limit", packet_with(1185), std::nullopt,
       "malformed packet: payload of 1185 bytes exceeds 1184"},
      {"red over the part limit before the total", packet_with(10, 1185), std::nullopt,
       "malformed packet: red of 1185 bytes exceeds 1184"},
      {"fec over the part limit", packet_with(0, std::nullopt, 1185), std::nullopt,
       "malformed packet: fec of 1185 bytes exceeds 1184"},
      {"payload checked before red", packet_with(1185, 1185), std::nullopt,
       "malformed packet: payload of 1185 bytes exceeds 1184"},
      {"three parts summing to the limit", packet_with(400, 400, 384), 1200, ""},
      {"empty packet is a bare header", packet_with(0), 16, ""},
  };
  for (const Case& c : cases) {
    auto encoded = audio_packet_encode(c.packet);
    if (c.size) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(encoded.ok()) << c.name << ": " << encoded.error().message();
      EXPECT_EQ(encoded->size(), *c.size) << c.name;
    } else {
      ASSERT_FALSE(encoded.ok()) << c.name;
      EXPECT_EQ(encoded.error().message(), c.error) << c.name;
      EXPECT_EQ(encoded.error().kind, AudioError::Kind::Packet) << c.name;
    }
  }
}

TEST(AudioPacket, RoundTripKeepsEveryFieldAndPart) {
  AudioPacket p = packet_with(100, 50, 3);
  p.flags = static_cast<std::uint8_t>(FLAG_RED | FLAG_FEC | red_distance_bits(3));
  p.duration = 24;
  p.format = 2;
  auto bytes = audio_packet_encode(p);
  ASSERT_TRUE(bytes.ok());
  // Offsets on the wire: magic at 0, flags at 1, red length at 2, fec length at 4, duration at 6,
  // index at 8 and timestamp at 12, with multi-byte values in little-endian order. The format
  // field is covered only by the comparison of the whole packet below.
  EXPECT_EQ((*bytes)[0], 0xA5);
  EXPECT_EQ((*bytes)[1], 0x23);
  EXPECT_EQ(base::get_u16le(*bytes, 2), 50);
  EXPECT_EQ(base::get_u16le(*bytes, 4), 3);
  EXPECT_EQ((*bytes)[6], 24);
  EXPECT_EQ(base::get_u32le(*bytes, 8), 7u);
  EXPECT_EQ(base::get_u32le(*bytes, 12), 0xDEADBEEFu);
  auto back = audio_packet_decode(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  EXPECT_EQ(red_distance_of(back->flags), 3u);
}

TEST(AudioPacket, EmptyRedPartReadsBackAbsentWithFlagsAsWritten) {
  AudioPacket p = packet_with(20, 0);
  p.flags = FLAG_RED;
  auto bytes = audio_packet_encode(p);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(base::get_u16le(*bytes, 2), 0);
  auto back = audio_packet_decode(*bytes);
  ASSERT_TRUE(back.ok());
  // On the wire a zero length is the only sign of a missing part, so an empty part cannot be told
  // from none. The flag survives, so readers must test the part itself and not FLAG_RED.
  EXPECT_FALSE(back->red.has_value());
  EXPECT_EQ(back->flags, FLAG_RED);
  EXPECT_EQ(back->payload.size(), 20u);
}

// Lays out a raw datagram without any checks, so it can hold a wrong magic or part lengths that do
// not fit. Flags, index, timestamp and body stay zero.
Bytes header(std::uint8_t magic, std::uint8_t duration, std::uint16_t red, std::uint16_t fec, std::size_t body) {
  Bytes b(16 + body, 0);
  b[0] = magic;
  b[6] = duration;
  base::store_le(b.data() + 2, red);
  base::store_le(b.data() + 4, fec);
  return b;
}

TEST(AudioPacket, ReadingChecksInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: decodes
  };
  // The checks run in the order length, magic, duration, part lengths. Fifteen bytes of valid
  // magic still fail on length, and magic 0xA6 with a zero duration reports the magic. The payload
  // has no length field: it is what red and fec leave of the body, so 3 + 1 in a body of 4 leaves
  // it empty.
  const Case cases[] = {
      {"15 bytes", Bytes(15, 0xA5), "malformed packet: 15 bytes is shorter than the header"},
      {"empty", Bytes{}, "malformed packet: 0 bytes is shorter than the header"},
      {"bad magic shown with two digits", header(0x05, 8, 0, 0, 0), "malformed packet: bad magic 0x05"},
      {"bad magic before duration", header(0xA6, 0, 0, 0, 0), "malformed packet: bad magic 0xa6"},
      {"zero duration", header(0xA5, 0, 0, 0, 0), "malformed packet: zero frame duration"},
      {"parts longer than the body", header(0xA5, 8, 3, 2, 4), "malformed packet: body 4 bytes cannot hold 5"},
      {"parts exactly the body", header(0xA5, 8, 3, 1, 4), ""},
      {"bare header", header(0xA5, 8, 0, 0, 0), ""},
      {"over the writing limit is still read", header(0xA5, 8, 0, 0, 2000), ""},
  };
  for (const Case& c : cases) {
    auto p = audio_packet_decode(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
    }
  }
}

TEST(AudioPacket, BareHeaderDecodesToAnEmptyPayload) {
  auto p = audio_packet_decode(header(0xA5, 8, 0, 0, 0));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->payload.empty());
  EXPECT_FALSE(p->red);
  EXPECT_FALSE(p->fec);
}

TEST(ParityBlock, BuildsLengthsAndXorOfTheGroup) {
  const Bytes a = {0x01, 0x02, 0x03};
  const Bytes b = {0xF0};
  const Bytes c = {0x10, 0x20};
  const Bytes group[] = {a, b, c};
  AudioPacket p = build_parity_packet(30, 1234, 8, group);
  EXPECT_EQ(p.flags, FLAG_PARITY);
  EXPECT_EQ(p.index, 30u);
  EXPECT_EQ(p.timestamp, 1234u);
  EXPECT_FALSE(p.red);
  // The count 3, then the lengths 3, 1, 2 as 16-bit little-endian values, then the XOR of the
  // group with shorter members padded by zeros. The lengths are needed to cut a rebuilt member to
  // size: if b is lost, 0xE1 ^ 0x01 ^ 0x10 gives back 0xF0, and its length of 1 drops the padding.
  const Bytes expected = {3, 3, 0, 1, 0, 2, 0, 0x01 ^ 0xF0 ^ 0x10, 0x02 ^ 0x20, 0x03};
  EXPECT_EQ(p.payload, expected);

  auto block = parse_parity_block(30, p.payload);
  ASSERT_TRUE(block);
  // The first index comes from the argument, as the payload does not carry it.
  EXPECT_EQ(block->first, 30u);
  EXPECT_EQ(block->lengths, (std::vector<std::uint16_t>{3, 1, 2}));
  EXPECT_EQ(block->xor_bytes, (Bytes{0xE1, 0x22, 0x03}));
}

TEST(ParityBlock, MalformedBlocksAreRefused) {
  struct Case {
    const char* name;
    Bytes payload;
    bool valid;
  };
  // A block covering n frames needs more than 2n bytes: {2, 1, 0} has 3 where at least 5 are
  // needed. No length may exceed the number of XOR bytes, so 3 is refused and 2 accepted when two
  // bytes follow.
  const Case cases[] = {
      {"empty", {}, false},
      {"covers no frame", {0, 1, 2}, false},
      {"no longer than 2n", {2, 1, 0}, false},
      {"count and lengths with no xor bytes", {1, 0, 0}, true},
      {"length beyond the xor bytes", {1, 3, 0, 0xAA, 0xBB}, false},
      {"length equal to the xor bytes", {1, 2, 0, 0xAA, 0xBB}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_parity_block(0, c.payload).has_value(), c.valid) << c.name;
}

TEST(ReceiverReport, ValidOnlyWithTheFlagEightBytesAndFiniteValues) {
  AudioPacket good = build_report_packet(4, 0x1'0000'0005ull, ReceiverReport{0.125f, 2.5f});
  EXPECT_EQ(good.flags, FLAG_REPORT);
  EXPECT_EQ(good.duration, 8);
  // The packet timestamp has 32 bits, so only the low half of 0x1'0000'0005 is kept.
  EXPECT_EQ(good.timestamp, 5u);
  auto r = parse_receiver_report(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->loss_fraction, 0.125f);
  EXPECT_EQ(r->mean_loss_run, 2.5f);

  AudioPacket no_flag = good;
  no_flag.flags = 0;
  AudioPacket short_payload = good;
  short_payload.payload.resize(7);
  // Building accepts non-finite values; it is the parser that refuses them, in either of the two
  // floats.
  AudioPacket nan = build_report_packet(0, 0, ReceiverReport{std::numeric_limits<float>::quiet_NaN(), 1.0f});
  AudioPacket inf = build_report_packet(0, 0, ReceiverReport{0.1f, std::numeric_limits<float>::infinity()});
  AudioPacket longer = good;
  longer.payload.push_back(9);
  EXPECT_FALSE(parse_receiver_report(no_flag));
  EXPECT_FALSE(parse_receiver_report(short_payload));
  EXPECT_FALSE(parse_receiver_report(nan));
  EXPECT_FALSE(parse_receiver_report(inf));
  EXPECT_TRUE(parse_receiver_report(longer)) << "only the first 8 bytes count";
}

TEST(AudioError, DisplayTexts) {
  struct Case {
    AudioError error;
    const char* text;
  };
  // A prefix for the kind, then the detail unchanged: an empty detail leaves the bare prefix, and
  // colons inside a detail stay as they are.
  const Case cases[] = {
      {AudioError::device(""), "device: "},
      {AudioError::device("no input device"), "device: no input device"},
      {AudioError::codec("encode: opus_encode: invalid argument"), "codec: encode: opus_encode: invalid argument"},
      {AudioError::packet("zero frame duration"), "malformed packet: zero frame duration"},
      {AudioError::unsupported("system audio"), "not supported on this platform: system audio"},
      {AudioError::io("broken pipe"), "io: broken pipe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // The text already in the sink shows that formatting appends and does not overwrite.
    std::string sink = "> ";
    fmt_audio_error(c.error, sink);
    EXPECT_EQ(sink, std::string("> ") + c.text);
  }
}

}  // namespace
}  // namespace tr::audio
