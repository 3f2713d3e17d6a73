/*
 * Pins down the datagram format from both sides: what encode_packet writes, and what decode_packet
 * accepts, clamps or refuses. Valid packets are encoded, checked for size and byte offsets, then
 * decoded and compared with the original. Malformed ones are built by raw_packet, which writes a
 * header over zeros, and patched by with, so that a case differs from a plain datagram in just the
 * bytes it names. The same malformed table also drives peek_fec_parity_shard, which has to agree
 * with the decoder on parity packets. The last tests cover the header alone, including the sealed
 * mark on the kind byte.
 */
#include "tr/proto/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr::proto {
namespace {

// A datagram with a valid header of the given kind, padded with zeros to `size`.
Bytes raw_packet(std::uint8_t kind, std::size_t size) {
  // The header write needs the full header length, so the buffer starts at least that large and is
  // cut afterwards. A size of 11 therefore gives a genuine header with its last byte missing.
  Bytes b(size < kHeaderSize ? kHeaderSize : size, 0);
  PacketHeader{kind, 7, 0}.write(b.data());
  b.resize(size);
  return b;
}

// Overwrites bytes from the offset on and returns the result. The datagram is taken by value, so a
// shared base such as fragment44 can serve many cases unchanged. The length stays the same, and
// at() throws if a patch would run past the end.
Bytes with(Bytes b, std::size_t offset, std::vector<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) b.at(offset + i) = bytes[i];
  return b;
}

// The multi-byte fields hold bytes that differ from each other, so a swapped byte order or a
// shifted offset changes the encoded result. The frame length of 5000 does not match the 5 payload
// bytes; the codec carries both without comparing them, since one fragment holds only part of a
// frame.
VideoFragment sample_fragment() {
  VideoFragment f;
  f.frame_id = 0xDEADBEEF;
  f.capture_us = 0x0102030405060708ull;
  f.encode_done_us = 0x1112131415161718ull;
  f.index = 2;
  f.count = 5;
  f.codec = 3;
  f.flags = 0x1F;
  f.frame_len = 5000;
  f.parity_count = 2;
  f.payload = {1, 2, 3, 4, 5};
  return f;
}

// The parity index must stay below the parity count, here 1 of 3, or the decoder refuses the
// packet. The data count, index and count all differ, so that exchanging two of them is noticed.
FecParity sample_parity() {
  FecParity p;
  p.frame_id = 42;
  p.capture_us = 1000;
  p.encode_done_us = 2000;
  p.data_count = 9;
  p.parity_index = 1;
  p.parity_count = 3;
  p.codec = 1;
  p.flags = 0x0B;
  p.frame_len = 10'000;
  p.shard = Bytes(300, 0xAB);
  return p;
}

// The size is that of the whole datagram, with the 12-byte header included.
struct RoundTripCase {
  const char* name;
  Packet packet;
  std::size_t size;
};

TEST(PacketCodec, EveryKindRoundTrips) {
  // Sizes written as sums are a fixed part plus a variable tail: three nack entries of 4 bytes
  // give 16 + 12 = 28, and two feedback entries of 8 bytes give 20 + 16 = 36. Input events take 36
  // bytes whichever action they hold. The scroll case writes the lowest 32-bit value as
  // -2147483647 - 1 because the literal 2147483648 does not fit in an int before the minus sign
  // applies.
  const std::vector<RoundTripCase> cases = {
      {"video fragment", {1, sample_fragment()}, 44 + 5},
      {"video fragment with empty payload",
       {2,
        [] {
          auto f = sample_fragment();
          f.payload.clear();
          return f;
        }()},
       44},
      {"pointer move", {3, InputEvent{99, PointerMove{65535, 1}}}, 36},
      {"pointer button pressed", {4, InputEvent{1, PointerButton{4, true}}}, 36},
      {"pointer button released", {5, InputEvent{1, PointerButton{0, false}}}, 36},
      {"scroll with negative amounts", {6, InputEvent{2, Scroll{-120, -2147483647 - 1}}}, 36},
      {"key", {7, InputEvent{3, Key{0xFF, true, 0xE0}}}, 36},
      {"fec parity", {8, sample_parity()}, 44 + 300},
      {"empty nack", {9, Nack{}}, 16},
      {"nack", {10, Nack{{1, 0xFFFFFFFF, 3}}}, 16 + 12},
      {"keyframe request", {11, KeyframeRequest{77, kKeyframeReasonUser}}, 20},
      {"feedback", {12, Feedback{555, {{1, 100}, {2, 0xFFFFFFFF}}}}, 20 + 16},
      {"ltr ack", {13, LtrAck{1234}}, 20},
      {"ltr refresh request", {0xFFFFFFFF, LtrRefreshRequest{0}}, 20},
      {"session end", {14, SessionEnd{}}, 20},
      {"session end by the person", {15, SessionEnd{kSessionEndByPerson}}, 20},
      {"session end as the program closes", {15, SessionEnd{kSessionEndProgramClosed}}, 20},
      {"session end with a reason unknown here", {16, SessionEnd{0xFE}}, 20},
      {"privacy request", {15, PrivacyRequest{0xFFFFFFFF, PrivacyAction::On}}, 20},
      {"privacy query", {16, PrivacyRequest{1, PrivacyAction::Query}}, 20},
      {"privacy status on", {17, PrivacyStatus{7, PrivacyResult::Done, true, true, 0, 28'800'000, ""}}, 28},
      {"privacy status ended by the hotkey", {18, PrivacyStatus{8, PrivacyResult::Done, false, false, 1, {}, ""}}, 28},
      {"privacy status failed with the host's text",
       {19, PrivacyStatus{9, PrivacyResult::Failed, false, false, 0, {}, "blank display cg-1 failed"}},
       28 + 25},
      {"frame interval", {20, FrameInterval{200'000}}, 20},
      {"no frame interval", {21, FrameInterval{0}}, 20},
      {"the longest frame interval", {22, FrameInterval{kMostFrameIntervalUs}}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = encode_packet_to_vec(c.packet);
    ASSERT_EQ(wire.size(), c.size);
    // The size computed in advance has to match the bytes really written, or a caller that plans
    // by it would be wrong.
    EXPECT_EQ(encoded_size(c.packet), c.size);
    auto header = PacketHeader::peek(wire);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->kind, static_cast<std::uint8_t>(c.packet.kind()));
    EXPECT_EQ(header->sequence, c.packet.sequence);
    // A freshly encoded packet has epoch 0; mark_sealed is what fills that field in.
    EXPECT_EQ(header->epoch, 0u);
    EXPECT_EQ(wire[2], kWireVersion);
    auto decoded = decode_packet(wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.packet);
  }
}

TEST(PacketCodec, FieldsSitAtTheirWireOffsets) {
  // The first 12 bytes are the magic, version, kind, sequence and epoch. Then come the frame id at
  // 12, the two timestamps at 16 and 24, index at 32, count at 34, codec at 36, flags at 37, frame
  // length at 38 and parity count at 42. Numbers are little-endian, so 5000, which is 0x1388,
  // appears as 0x88, 0x13, 0, 0.
  Bytes wire = encode_packet_to_vec({0x01020304, sample_fragment()});
  const Bytes expected_head = {'T',  'R',  1,    1,    0x04, 0x03, 0x02, 0x01, 0,    0,    0,    0,    0xEF, 0xBE, 0xAD,
                               0xDE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                               0x12, 0x11, 2,    0,    5,    0,    3,    0x1F, 0x88, 0x13, 0,    0,    2,    0};
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 44), expected_head);

  // Parity packets share the layout up to offset 32 but then hold three 16-bit counts, which moves
  // codec, flags and frame length to 38, 39 and 40.
  Bytes parity = encode_packet_to_vec({0, sample_parity()});
  EXPECT_EQ(tr::base::get_u16le(parity, 32), 9);  // data count
  EXPECT_EQ(tr::base::get_u16le(parity, 34), 1);  // parity index
  EXPECT_EQ(tr::base::get_u16le(parity, 36), 3);  // parity count
  EXPECT_EQ(parity[38], 1);                       // codec
  EXPECT_EQ(parity[39], 0x0B);                    // flags
  EXPECT_EQ(tr::base::get_u32le(parity, 40), 10'000u);

  // The action block starts at 20 and fills 16 bytes, zero padded. A key puts its type 4 first,
  // then the one-byte value, the down flag and, at offset 24, the 16-bit value.
  Bytes key = encode_packet_to_vec({0, InputEvent{0, Key{0x05, true, 0x1234}}});
  EXPECT_EQ(Bytes(key.begin() + 20, key.end()), (Bytes{4, 0x05, 1, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Scroll amounts are signed and sent in two's complement, so -1 becomes four 0xFF bytes.
  Bytes scroll = encode_packet_to_vec({0, InputEvent{0, Scroll{-1, 2}}});
  EXPECT_EQ(Bytes(scroll.begin() + 20, scroll.end()),
            (Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}));
}

// Older senders write 8 zero bytes: no reason. The reason is the first body
// byte; the rest stays zero.
TEST(PacketCodec, SessionEndCarriesWhyInItsFirstBodyByte) {
  Bytes wire = encode_packet_to_vec({0, SessionEnd{kSessionEndByPerson}});
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  // Clearing the byte reproduces what an older sender writes; it must still decode, and must not
  // count as ended by a person.
  wire[12] = 0;
  auto old = decode_packet(wire);
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->get<SessionEnd>()->by_person());
  wire[12] = kSessionEndByPerson;
  EXPECT_TRUE(decode_packet(wire)->get<SessionEnd>()->by_person());
  wire[12] = kSessionEndProgramClosed;
  const auto closed = decode_packet(wire);
  EXPECT_TRUE(closed->get<SessionEnd>()->program_closed());
  EXPECT_FALSE(closed->get<SessionEnd>()->by_person());
}

// The host paces its encoder by this value: whatever a peer writes, the
// decoded interval is at most two seconds.
TEST(PacketCodec, AFrameIntervalIsReadAtItsOffsetAndBoundedToTheMost) {
  // The encoder writes the value as given, even though 0x01020304 is about 16.9 million and far
  // above the maximum. The bound is applied on decoding, so it holds whatever the sender does.
  Bytes wire = encode_packet_to_vec({3, FrameInterval{0x01020304}});
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()), (Bytes{4, 3, 2, 1, 0, 0, 0, 0}));
  struct Case {
    std::vector<std::uint8_t> value;  // little-endian, at offset 12
    std::uint32_t decoded;
  };
  // Values up to 2 000 000 pass unchanged, and 2 000 001 is lowered to the maximum instead of
  // being refused. Zero stays zero.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, 0},
      {{1, 0, 0, 0}, 1},
      {{0x40, 0x42, 0x0F, 0}, 1'000'000},
      {{0x80, 0x84, 0x1E, 0}, kMostFrameIntervalUs},     // 2 000 000
      {{0x81, 0x84, 0x1E, 0}, kMostFrameIntervalUs},     // one more
      {{0xFF, 0xFF, 0xFF, 0xFF}, kMostFrameIntervalUs},  // the largest the field holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoded);
    auto decoded = decode_packet(with(raw_packet(12, 20), 12, c.value));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_NE(decoded->get<FrameInterval>(), nullptr);
    EXPECT_EQ(decoded->get<FrameInterval>()->interval_us, c.decoded);
  }
}

TEST(PacketCodec, EncodeAppendsToExistingBytes) {
  Bytes out = {9, 9, 9};
  encode_packet({5, LtrAck{1}}, out);
  ASSERT_EQ(out.size(), 3u + 20u);
  EXPECT_EQ(out[0], 9);
  // The packet begins after the three bytes already present, so decoding has to skip them to find
  // the magic.
  auto decoded = decode_packet(ByteView(out).subspan(3));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (Packet{5, LtrAck{1}}));
}

TEST(PacketCodec, DownFlagIsNormalisedToBoolean) {
  Bytes wire = encode_packet_to_vec({1, InputEvent{0, PointerButton{1, true}}});
  // Offset 22 is the down flag. A nonzero value such as 0x7F must decode to plain true, so that
  // the packet compares equal to one sent with 1.
  wire[22] = 0x7F;
  auto decoded = decode_packet(wire);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<PointerButton>(decoded->get<InputEvent>()->action), (PointerButton{1, true}));
}

TEST(PacketCodec, TrailingBytesAfterFixedBodiesAndListsAreIgnored) {
  struct Case {
    const char* name;
    Packet packet;
  };
  // These kinds have a fixed size or announce their entry count, so the decoder knows where they
  // end. Video fragments, parity shards and privacy texts are left out because they run to the end
  // of the datagram, where extra bytes would become content.
  const std::vector<Case> cases = {
      {"input event", {1, InputEvent{5, PointerMove{1, 2}}}},
      {"nack", {2, Nack{{4, 5}}}},
      {"keyframe request", {3, KeyframeRequest{9, kKeyframeReasonBeforeFirstFrame}}},
      {"feedback", {4, Feedback{1, {{3, 4}}}}},
      {"ltr ack", {5, LtrAck{6}}},
      {"ltr refresh", {6, LtrRefreshRequest{7}}},
      {"frame interval", {7, FrameInterval{33'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = encode_packet_to_vec(c.packet);
    wire.insert(wire.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    auto decoded = decode_packet(wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.packet);
  }
}

// The decoder refuses longer lists, so the encoder keeps the first entries and writes the reduced
// count. Of 300 sequences 256 are sent, in 16 + 1024 = 1040 bytes; the rest are dropped without an
// error.
TEST(PacketCodec, ListsBeyondThePerPacketLimitAreCutOnEncode) {
  Nack nack;
  for (std::uint32_t i = 0; i < 300; ++i) nack.sequences.push_back(i);
  Bytes nack_wire = encode_packet_to_vec({1, nack});
  EXPECT_EQ(nack_wire.size(), 16u + 4u * 256u);
  EXPECT_EQ(tr::base::get_u16le(nack_wire, 12), 256);
  auto nack_back = decode_packet(nack_wire);
  ASSERT_TRUE(nack_back.ok());
  EXPECT_EQ(nack_back->get<Nack>()->sequences,
            std::vector<std::uint32_t>(nack.sequences.begin(), nack.sequences.begin() + 256));

  // Feedback entries are twice as large and their limit is half: of 200 entries, 0 to 127 remain,
  // and the last one kept is {127, 1270}.
  Feedback fb;
  for (std::uint32_t i = 0; i < 200; ++i) fb.entries.push_back({i, i * 10});
  Bytes fb_wire = encode_packet_to_vec({1, fb});
  EXPECT_EQ(fb_wire.size(), 20u + 8u * 128u);
  EXPECT_EQ(tr::base::get_u16le(fb_wire, 12), 128);
  auto fb_back = decode_packet(fb_wire);
  ASSERT_TRUE(fb_back.ok());
  EXPECT_EQ(fb_back->get<Feedback>()->entries.size(), 128u);
  EXPECT_EQ(fb_back->get<Feedback>()->entries.back(), (ArrivalEntry{127, 1270}));
}

// Text over the limit is refused on decoding, so cutting it here is what keeps a long failure
// message deliverable.
TEST(PacketCodec, APrivacyTextIsCutToTheLimitWhenSent) {
  const Packet long_text{1, PrivacyStatus{2, PrivacyResult::Failed, false, false, 0, {}, std::string(600, 'x')}};
  const Bytes wire = encode_packet_to_vec(long_text);
  EXPECT_EQ(wire.size(), PrivacyStatus::kMinSize + kMaxPrivacyText);
  auto decoded = decode_packet(wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->get<PrivacyStatus>()->text, std::string(kMaxPrivacyText, 'x'));
}

TEST(PacketCodec, ListsAtExactlyTheLimitDecode) {
  // The bytes 0x00, 0x01 are 256 in little-endian order. Together with the refused count of 257 in
  // the malformed table this fixes the limit from both sides, as 128 and 129 do for feedback.
  Bytes nack = raw_packet(4, 16 + 4 * 256);
  nack = with(nack, 12, {0x00, 0x01});
  ASSERT_TRUE(decode_packet(nack).ok());
  Bytes fb = raw_packet(6, 20 + 8 * 128);
  fb = with(fb, 12, {128, 0});
  ASSERT_TRUE(decode_packet(fb).ok());
}

struct DecodeErrorCase {
  const char* name;
  Bytes datagram;
  std::string text;
};

TEST(PacketCodec, MalformedDatagramsAreRefusedWithTheirReason) {
  // With the payload cleared the packet is at its minimum of 44 bytes, so removing one byte must
  // make it too short. The parity packet below is built the same way.
  const Bytes fragment44 = encode_packet_to_vec({1, [] {
                                                   auto f = sample_fragment();
                                                   f.payload.clear();
                                                   return f;
                                                 }()});
  const Bytes parity44 = encode_packet_to_vec({1, [] {
                                                 auto p = sample_parity();
                                                 p.shard.clear();
                                                 return p;
                                               }()});
  // Many cases break more than one rule, and the expected text shows which check comes first. A
  // zero-filled fragment has count 0, yet a wrong magic or version is reported before that. Sizes
  // also count from two places: fixed parts are measured over the whole datagram, but announced
  // lists over the body after the header. Three nack entries need 4 + 3 * 4 = 16 body bytes, and a
  // datagram of 20 has 8. The oversized lists are given full room for their entries, so only the
  // limit can refuse them.
  const std::vector<DecodeErrorCase> cases = {
      {"empty datagram", {}, "datagram too short: need 12 bytes, got 0"},
      {"eleven bytes", Bytes(11, 'T'), "datagram too short: need 12 bytes, got 11"},
      {"bad magic", with(raw_packet(1, 44), 0, {1, 2}), "bad magic [1, 2]"},
      {"magic byte order matters", with(raw_packet(1, 44), 0, {'R', 'T'}), "bad magic [82, 84]"},
      {"wire version 2", with(raw_packet(1, 44), 2, {2}), "unsupported wire version 2"},
      {"wire version 0", with(raw_packet(1, 44), 2, {0}), "unsupported wire version 0"},
      {"kind 0", raw_packet(0, 44), "unknown packet kind 0"},
      {"kind 13", raw_packet(13, 44), "unknown packet kind 13"},
      {"sealed kind", raw_packet(0x81, 44), "unknown packet kind 129"},
      {"video fragment of 43 bytes", Bytes(fragment44.begin(), fragment44.end() - 1),
       "datagram too short: need 44 bytes, got 43"},
      {"fragment index equal to count", with(fragment44, 32, {3, 0, 3, 0}),
       "fragment index 3 out of range for count 3"},
      {"fragment count 0", with(fragment44, 32, {0, 0, 0, 0}), "fragment index 0 out of range for count 0"},
      {"fragment codec 0", with(fragment44, 36, {0}), "unknown codec id 0"},
      {"fragment codec 4", with(fragment44, 36, {4}), "unknown codec id 4"},
      {"index checked before codec", with(with(fragment44, 36, {9}), 32, {5, 0, 1, 0}),
       "fragment index 5 out of range for count 1"},
      {"input event of 35 bytes", raw_packet(2, 35), "datagram too short: need 36 bytes, got 35"},
      {"input event type 0", with(raw_packet(2, 36), 20, {0}), "unknown input event type 0"},
      {"input event type 5", with(raw_packet(2, 36), 20, {5}), "unknown input event type 5"},
      {"pointer button 5", with(raw_packet(2, 36), 20, {2, 5}), "unknown input event type 5"},
      {"fec parity of 43 bytes", Bytes(parity44.begin(), parity44.end() - 1),
       "datagram too short: need 44 bytes, got 43"},
      {"parity with data count 0 and a valid index", with(parity44, 32, {0, 0, 1, 0, 3, 0}),
       "fragment index 1 out of range for count 3"},
      {"parity index equal to parity count", with(parity44, 34, {2, 0, 2, 0}),
       "fragment index 2 out of range for count 2"},
      {"parity codec 7", with(parity44, 38, {7}), "unknown codec id 7"},
      {"nack of 15 bytes", raw_packet(4, 15), "datagram too short: need 16 bytes, got 15"},
      {"nack announcing 3 entries in 20 bytes", with(raw_packet(4, 20), 12, {3, 0}),
       "datagram too short: need 16 bytes, got 8"},
      {"nack announcing 257 entries", with(raw_packet(4, 16 + 4 * 257), 12, {0x01, 0x01}),
       "list of 257 entries exceeds the per-packet limit"},
      {"keyframe request of 19 bytes", raw_packet(5, 19), "datagram too short: need 20 bytes, got 19"},
      {"keyframe reason 0", raw_packet(5, 20), "unknown input event type 0"},
      {"keyframe reason 4", with(raw_packet(5, 20), 16, {4}), "unknown input event type 4"},
      {"feedback of 19 bytes", raw_packet(6, 19), "datagram too short: need 20 bytes, got 19"},
      {"feedback announcing 2 entries with room for 1", with(raw_packet(6, 28), 12, {2, 0}),
       "datagram too short: need 24 bytes, got 16"},
      {"feedback announcing 129 entries", with(raw_packet(6, 20 + 8 * 129), 12, {129, 0}),
       "list of 129 entries exceeds the per-packet limit"},
      {"ltr ack of 19 bytes", raw_packet(7, 19), "datagram too short: need 20 bytes, got 19"},
      {"ltr refresh of 12 bytes", raw_packet(8, 12), "datagram too short: need 20 bytes, got 12"},
      {"session end of 19 bytes", raw_packet(9, 19), "datagram too short: need 20 bytes, got 19"},
      {"privacy request of 19 bytes", raw_packet(10, 19), "datagram too short: need 20 bytes, got 19"},
      {"privacy action 3", with(raw_packet(10, 20), 16, {3}), "unknown privacy screen value 3"},
      {"privacy status of 27 bytes", raw_packet(11, 27), "datagram too short: need 28 bytes, got 27"},
      {"privacy result 3", with(raw_packet(11, 28), 16, {3}), "unknown privacy screen value 3"},
      {"privacy flags with an unknown bit", with(raw_packet(11, 28), 17, {0x04}), "unknown privacy screen value 4"},
      {"privacy end reason 5", with(raw_packet(11, 28), 18, {5}), "unknown privacy screen value 5"},
      {"privacy text over the limit", raw_packet(11, 28 + 513),
       "privacy screen text of 513 bytes exceeds the per-packet limit"},
      {"frame interval of 19 bytes", raw_packet(12, 19), "datagram too short: need 20 bytes, got 19"},
      {"frame interval without a body", raw_packet(12, 12), "datagram too short: need 20 bytes, got 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_packet(c.datagram);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), c.text);
    EXPECT_EQ(decoded.error().to_string(), c.text);
    // Peeking at a parity shard refuses what decoding refuses, and passes
    // over the other kinds without judging them.
    auto shard = peek_fec_parity_shard(c.datagram);
    // True for a datagram with a valid header whose kind is not parity. The size is tested first,
    // so the later indexing never reads past a short datagram. Kind 0 lands here too: decoding
    // refuses it, while peeking returns success without a shard.
    const bool other_kind = c.datagram.size() >= kHeaderSize && c.datagram[kKindOffset] != 3 && c.datagram[0] == 'T' &&
                            c.datagram[1] == 'R' && c.datagram[kVersionOffset] == 1;
    if (other_kind) {
      ASSERT_TRUE(shard.ok());
      EXPECT_FALSE(shard->has_value());
    } else {
      // What remains is either a broken header or a malformed parity packet, and both functions
      // must give the same message for it.
      ASSERT_FALSE(shard.ok());
      EXPECT_EQ(shard.error().message(), c.text);
    }
  }
}

TEST(PacketCodec, PeekedParityShardIsTheDecodedOne) {
  // Length 0 matters because an empty shard must still come back as present, unlike the result for
  // another kind of packet.
  for (std::size_t len : {0u, 1u, 1096u}) {
    auto p = sample_parity();
    p.shard.assign(len, 0x5C);
    // The peeked shard is a view into this buffer, so the buffer needs a name that outlives the
    // comparisons below.
    const Bytes encoded = encode_packet_to_vec({3, p});
    auto shard = peek_fec_parity_shard(encoded);
    ASSERT_TRUE(shard.ok() && shard->has_value()) << len;
    EXPECT_EQ(Bytes((*shard)->begin(), (*shard)->end()), p.shard) << len;
    EXPECT_EQ((*shard)->data(), encoded.data() + FecParity::kMinSize) << "not copied";
  }
  // A temporary is enough here, since no shard is returned and nothing looks into the datagram
  // afterwards.
  auto other = peek_fec_parity_shard(encode_packet_to_vec({1, sample_fragment()}));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

TEST(PacketCodec, ErrorsCarryTheirFields) {
  // The numbers are kept as fields and not only in the message: 16 body bytes needed, 8 present.
  auto short_nack = decode_packet(with(raw_packet(4, 20), 12, {3, 0}));
  ASSERT_FALSE(short_nack.ok());
  EXPECT_EQ(short_nack.error(), DecodeError::too_short(16, 8));

  // A bare header of 12 bytes is enough, because the magic is judged before the length that kind 1
  // requires.
  auto magic = decode_packet(with(raw_packet(1, 12), 0, {1, 2}));
  ASSERT_FALSE(magic.ok());
  EXPECT_EQ(magic.error().kind, DecodeError::Kind::BadMagic);
  EXPECT_EQ(magic.error().magic, (std::array<std::uint8_t, 2>{1, 2}));

  // 0x81 is kind 1 with the top bit set. The decoder does not strip that bit, so a sealed packet
  // is reported as unknown kind 129 until mark_plain has been applied.
  auto sealed = decode_packet(raw_packet(0x81, 44));
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), DecodeError::unknown_kind(129));
}

TEST(PacketHeaderTest, SealingMarksAndUnmarksTheHeader) {
  // Marking works in place on the header: the kind goes from 7 to 0x87 and the epoch is stored,
  // while the sequence number stays readable. It does not touch the length.
  Bytes wire = encode_packet_to_vec({0xA1B2C3D4, LtrAck{3}});
  mark_sealed(wire.data(), 0x50415448);  // "PATH"
  auto sealed = PacketHeader::peek(wire);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->sealed());
  EXPECT_EQ(sealed->plain_kind(), 7);
  EXPECT_EQ(sealed->kind, 0x87);
  EXPECT_EQ(sealed->sequence, 0xA1B2C3D4u);
  EXPECT_EQ(sealed->epoch, 0x50415448u);
  // The epoch is little-endian at offset 8, so its letters appear in reverse.
  EXPECT_EQ(Bytes(wire.begin() + 8, wire.begin() + 12), (Bytes{'H', 'T', 'A', 'P'}));

  // Once the mark is removed the ordinary decoder must accept the packet again and return the
  // original content.
  mark_plain(wire.data());
  auto decoded = decode_packet(wire);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (Packet{0xA1B2C3D4, LtrAck{3}}));
}

TEST(PacketHeaderTest, PeekNeedsTwelveBytesAndTheMagic) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool found;
  };
  // Peeking checks only the length and the magic. Version 9 and kind 200 pass, so a caller that
  // needs a supported packet still has to decode it.
  const std::vector<Case> cases = {
      {"eleven bytes", raw_packet(1, 11), false},
      {"wrong magic", with(raw_packet(1, 12), 0, {'X'}), false},
      {"unknown version and kind still peek", with(raw_packet(200, 12), 2, {9}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PacketHeader::peek(c.datagram).has_value(), c.found);
  }
}

}  // namespace
}  // namespace tr::proto
