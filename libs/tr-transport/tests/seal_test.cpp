/*
 * Checks the sealing of datagrams from both ends: what a sender's state puts on the wire, and what
 * a receiver's state accepts, refuses and counts. Most tests build a sender and a receiver from
 * one key and one lane epoch, seal small packets, then feed the results back reordered, repeated,
 * altered or in batches. A 32-bit sequence number travels in the header, while both ends extend it
 * to 64 bits on their own, so many cases sit near the wrap where the two must agree. A
 * hand-written sealer on raw libsodium serves as an independent reference for the wire format. The
 * in-place and batched paths are held to the results of the one-by-one path, down to error,
 * counters and buffer contents.
 */
#include "tr/transport/seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <string>
#include <vector>

#include "tr/base/hash.hpp"

namespace tr::transport {
namespace {

using proto::Packet;
using Kind = TransportError::Kind;

// One full turn of the 32-bit wire counter. Extended numbers start in era 1, so a first packet
// with sequence 9 has number kEra + 9. That leaves room below for packets that arrive from just
// before the first one.
constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

SymmetricKey key_of(std::uint8_t v) {
  SymmetricKey k{};
  k.fill(v);
  return k;
}

// One fragment that is a whole frame: index 0 of 1, with frame_len equal to the payload size.
// Tests vary the payload to set the datagram length, or break a field afterwards to get a body
// that the decoder refuses.
Packet video(std::uint32_t seq, std::size_t payload = 100) {
  proto::VideoFragment f;
  f.frame_id = 42;
  f.capture_us = 1000;
  f.encode_done_us = 2000;
  f.index = 0;
  f.count = 1;
  f.frame_len = static_cast<std::uint32_t>(payload);
  f.payload.assign(payload, 0xAB);
  return Packet{seq, f};
}

Packet nack(std::uint32_t seq) { return Packet{seq, proto::Nack{{1, 2, 3}}}; }

// Seals header fields and body with raw libsodium, building the nonce from
// the wire definition: upper half, lower half, epoch (little-endian u32 each).
base::Bytes seal_by_hand(const SymmetricKey& key, std::uint8_t kind, std::uint64_t extended, std::uint32_t epoch,
                         const base::Bytes& body) {
  // libsodium has to be initialised before its functions are used, and a test may reach this
  // helper before it has touched a SealState.
  base::init_sodium();
  // 12 bytes of header, the body at its plain length, then the 16-byte tag. An empty body
  // therefore gives 28 bytes, the shortest datagram that can be opened.
  base::Bytes d(12 + body.size() + 16);
  d[0] = 'T';
  d[1] = 'R';
  d[2] = 1;
  d[3] = kind | 0x80;
  // The header carries just the low half of the extended number. The upper half goes into the
  // nonce below, so a receiver that picks the wrong era computes another nonce and the tag does
  // not match.
  base::store_le(d.data() + 4, static_cast<std::uint32_t>(extended));
  base::store_le(d.data() + 8, epoch);
  std::array<std::uint8_t, 12> nonce{};
  base::store_le(nonce.data(), static_cast<std::uint32_t>(extended >> 32));
  base::store_le(nonce.data() + 4, static_cast<std::uint32_t>(extended));
  base::store_le(nonce.data() + 8, epoch);
  // The 12 header bytes are passed as additional data, so they have to be complete before this
  // call: they stay readable but are covered by the tag. The tag is written straight after the
  // ciphertext.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(d.data() + 12, d.data() + 12 + body.size(), nullptr, body.data(),
                                                     body.size(), d.data(), 12, nullptr, nonce.data(), key.data());
  return d;
}

TEST(Seal, RoundTripsEveryKindOfPacket) {
  // Sequences run from 1 to 9 through one pair of states, so the final number is kEra + 9. The two
  // video packets cover an empty payload and a large one of 1184 - 44 + 12 = 1152 bytes.
  std::vector<Packet> packets = {
      video(1, 0),
      video(2, 1184 - 44 + 12),
      Packet{3, proto::InputEvent{123, proto::Key{2, true, 4}}},
      Packet{4, proto::FecParity{7, 1, 2, 3, 0, 1, 1, 0, 10, base::Bytes(64, 9)}},
      nack(5),
      Packet{6, proto::KeyframeRequest{9, 2}},
      Packet{7, proto::Feedback{5, {{1, 2}, {3, 4}}}},
      Packet{8, proto::LtrAck{11}},
      Packet{9, proto::LtrRefreshRequest{12}},
  };
  SealState seal(key_of(1), kMainLaneEpoch);
  OpenState open(key_of(1), kMainLaneEpoch);
  for (const Packet& p : packets) {
    const base::Bytes plain = proto::encode_packet_to_vec(p);
    const base::Bytes sealed = seal_datagram(seal, p);
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    EXPECT_EQ(sealed[3], plain[3] | 0x80) << "sealed bit";
    EXPECT_EQ(base::get_u32le(sealed, 4), p.sequence);
    EXPECT_EQ(base::get_u32le(sealed, 8), kMainLaneEpoch);
    // With nothing after the header, both ranges would be empty and so equal, and the inequality
    // would fail for no good reason.
    if (plain.size() > 12) {
      EXPECT_NE(base::Bytes(sealed.begin() + 12, sealed.end() - 16), base::Bytes(plain.begin() + 12, plain.end()));
    }
    auto opened = open_datagram(open, sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, p);
  }
  EXPECT_EQ(seal.last_sequence(), kEra + 9);
  EXPECT_EQ(open.highest(), kEra + 9);
}

TEST(Seal, SealingInPlaceMatchesSealingAPacket) {
  SealState whole(key_of(3), kFileLaneEpoch);
  SealState in_place(key_of(3), kFileLaneEpoch);
  // 0xFFFFFFFF comes after 2, so it is three behind and belongs to era 0, and 0 is then kEra
  // again. Both states have to extend this straggler alike and keep their last number at the
  // highest one so far.
  for (std::uint32_t seq : {1u, 2u, 0xFFFF'FFFFu, 0u, 5u}) {
    const Packet p = video(seq, 300);
    const base::Bytes expected = seal_datagram(whole, p);
    base::Bytes buf = proto::encode_packet_to_vec(p);
    const std::size_t encoded = buf.size();
    // The caller provides the room for the tag. The length passed to seal_encoded_in_place is that
    // of the packet without this room, and the return value is the length with it.
    buf.resize(encoded + kSealTagSize);
    EXPECT_EQ(seal_encoded_in_place(in_place, buf.data(), encoded), expected.size()) << seq;
    EXPECT_EQ(buf, expected) << seq;
    EXPECT_EQ(in_place.last_sequence(), whole.last_sequence()) << seq;
  }
}

TEST(Seal, FullVideoFragmentSealsTo1200Bytes) {
  SealState seal(key_of(1), kMainLaneEpoch);
  // A payload of 1184 - 44 = 1140 bytes encodes to 1184 with the 44 bytes of header and fragment
  // fields, and the tag brings it to 1200.
  EXPECT_EQ(seal_datagram(seal, video(1, 1184 - 44)).size(), 1200u);
}

TEST(Seal, NonceAndTagFollowTheWireDefinition) {
  const SymmetricKey key = key_of(7);
  const Packet p = nack(5);
  const base::Bytes plain = proto::encode_packet_to_vec(p);
  const base::Bytes body(plain.begin() + 12, plain.end());

  SealState seal(key, kFileLaneEpoch);
  EXPECT_EQ(seal_datagram(seal, p), seal_by_hand(key, plain[3], kEra + 5, kFileLaneEpoch, body));

  // A sender past its first era: extended number 2^33 + 5.
  OpenState open(key, kFileLaneEpoch);
  // The receiver first has to be near the end of era 1. From kEra + 0xFFFFFFF0, a wire sequence of
  // 5 is 21 ahead and extends to 2 * kEra + 5. Heard first by a new state, 5 would be taken for
  // kEra + 5.
  ASSERT_TRUE(open_datagram(open, seal_by_hand(key, plain[3], kEra + 0xFFFFFFF0, kFileLaneEpoch, body)).ok());
  auto later = open_datagram(open, seal_by_hand(key, plain[3], 2 * kEra + 5, kFileLaneEpoch, body));
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->sequence, 5u);
  EXPECT_EQ(open.highest(), 2 * kEra + 5);
}

TEST(Seal, AnyChangedByteIsRefused) {
  const SymmetricKey key = key_of(3);
  SealState seal(key, kMainLaneEpoch);
  const base::Bytes sealed = seal_datagram(seal, video(77, 40));
  struct Range {
    const char* name;
    std::size_t from, to;  // byte offsets [from, to)
    Kind expected;
  };
  // The error tells which check comes first. Magic and epoch are compared before decryption and
  // have errors of their own, while a changed version or sequence shows up as a tag mismatch. Byte
  // 3 is left out because its two flips end in different errors, so it is tested after the loop.
  const Range ranges[] = {
      {"magic", 0, 2, Kind::NotSealed},
      {"version", 2, 3, Kind::AuthFailed},
      {"sequence", 4, 8, Kind::AuthFailed},
      {"epoch word", 8, 12, Kind::WrongEpoch},
      {"body", 12, sealed.size() - 16, Kind::AuthFailed},
      {"tag", sealed.size() - 16, sealed.size(), Kind::AuthFailed},
  };
  for (const Range& r : ranges) {
    for (std::size_t at = r.from; at < r.to; ++at) {
      for (std::uint8_t flip : {0x01, 0x80}) {
        base::Bytes d = sealed;
        d[at] ^= flip;
        // A new state for each altered copy keeps the counters at 0 or 1 and makes the final check
        // meaningful.
        OpenState open(key, kMainLaneEpoch);
        auto result = open_datagram(open, d);
        ASSERT_FALSE(result.ok()) << r.name << " byte " << at;
        EXPECT_EQ(result.error().kind, r.expected) << r.name << " byte " << at << ": " << result.error().message();
        EXPECT_EQ(open.auth_failure_count(), r.expected == Kind::AuthFailed ? 1u : 0u) << r.name;
        EXPECT_EQ(open.replayed_count(), 0u);
        // A refused copy must not use up the sequence number. If it did, one altered datagram
        // arriving first would turn the genuine one into a replay.
        ASSERT_TRUE(open_datagram(open, sealed).ok()) << r.name << ": the genuine datagram still opens";
      }
    }
  }
  // The kind byte: its low bits are authenticated, bit 7 marks the seal.
  for (std::uint8_t flip : {0x01, 0x80}) {
    base::Bytes d = sealed;
    d[3] ^= flip;
    OpenState open(key, kMainLaneEpoch);
    auto result = open_datagram(open, d);
    ASSERT_FALSE(result.ok());
    // Clearing bit 7 makes the datagram look like a plain packet, so it is refused before
    // decryption. Flipping the lowest bit leaves it marked as sealed, and the tag then fails
    // because the kind byte is part of the additional data.
    EXPECT_EQ(result.error().kind, flip == 0x80 ? Kind::NotSealed : Kind::AuthFailed);
  }
}

TEST(Seal, ShapesThatAreRefusedBeforeAnyCryptography) {
  const SymmetricKey key = key_of(3);
  SealState seal(key, kMainLaneEpoch);
  const base::Bytes sealed = seal_datagram(seal, nack(1));
  struct Case {
    const char* name;
    base::Bytes datagram;
    Kind expected;
  };
  // Sealed correctly at 28 bytes and then cut by one, so that magic, sealed bit and epoch are all
  // in order and the length is the one reason to refuse it.
  base::Bytes short27 = seal_by_hand(key, 4, kEra, kMainLaneEpoch, {});
  short27.pop_back();
  // With a 40-byte payload this is well over 28 bytes, so the missing sealed bit decides and not
  // the length.
  base::Bytes plain = proto::encode_packet_to_vec(video(1, 40));
  base::Bytes bad_magic = sealed;
  bad_magic[0] = 'X';
  const Case cases[] = {
      {"empty", {}, Kind::DatagramTooShort},
      {"27 bytes with a sealed header", short27, Kind::DatagramTooShort},
      {"wrong magic", bad_magic, Kind::NotSealed},
      {"plain packet", plain, Kind::NotSealed},
  };
  for (const Case& c : cases) {
    OpenState open(key, kMainLaneEpoch);
    auto result = open_datagram(open, c.datagram);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.expected) << c.name;
    EXPECT_EQ(open.auth_failure_count() + open.replayed_count(), 0u) << c.name;
  }
}

TEST(Seal, EmptyBodyOpensButDecodesToNoKind) {
  const SymmetricKey key = key_of(4);
  for (std::uint8_t kind = 1; kind <= 8; ++kind) {
    OpenState open(key, kMainLaneEpoch);
    // The tag is genuine and the number is the one a new receiver expects for sequence 1, so
    // decryption succeeds. The refusal comes from the decoder, which finds no body for any of the
    // kinds 1 to 8.
    const base::Bytes d = seal_by_hand(key, kind, kEra + 1, kMainLaneEpoch, {});
    ASSERT_EQ(d.size(), 28u);
    auto result = open_datagram(open, d);
    ASSERT_FALSE(result.ok()) << int(kind);
    EXPECT_EQ(result.error().kind, Kind::Protocol) << int(kind);
    EXPECT_EQ(result.error().decode.kind, proto::DecodeError::Kind::TooShort) << int(kind);
  }
}

TEST(Seal, UndecodableBodyConsumesItsSequenceNumber) {
  const SymmetricKey key = key_of(5);
  Packet bad = video(9);
  std::get<proto::VideoFragment>(bad.body).codec = 9;
  SealState seal(key, kMainLaneEpoch);
  OpenState open(key, kMainLaneEpoch);
  const base::Bytes d = seal_datagram(seal, bad);
  auto first = open_datagram(open, d);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "protocol: unknown codec id 9");
  // The number is marked as seen once the tag has been verified, before the body is decoded. The
  // same datagram therefore fails as a replay the second time and not as a protocol error again.
  auto again = open_datagram(open, d);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::Replayed);
}

TEST(Seal, LanesUnderOneKeyStayApart) {
  const SymmetricKey key = key_of(6);
  SealState main_lane(key, kMainLaneEpoch);
  SealState pres_lane(key, kPresLaneEpoch);
  const base::Bytes a = seal_datagram(main_lane, nack(100));
  const base::Bytes b = seal_datagram(pres_lane, nack(100));
  // Key, sequence and body are the same, so the epoch word is what makes the nonces differ. The
  // comparison starts at offset 12 because the headers differ anyway. Without separate epochs, two
  // lanes would encrypt under the same key and nonce.
  EXPECT_NE(base::Bytes(a.begin() + 12, a.end()), base::Bytes(b.begin() + 12, b.end()));
  EXPECT_EQ(b[8], 'P');
  EXPECT_EQ(b[11], 'S');

  OpenState open_main(key, kMainLaneEpoch);
  auto wrong = open_datagram(open_main, b);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), TransportError::wrong_epoch(kPresLaneEpoch, kMainLaneEpoch));
  EXPECT_EQ(wrong.error().message(), "wrong key epoch 1397051984, expected 1");
  // A datagram of another lane counts neither as a failure nor as a replay, and it leaves number
  // 100 free: the main lane's own packet 100 still opens on the next line.
  EXPECT_EQ(open_main.auth_failure_count() + open_main.replayed_count(), 0u);
  EXPECT_TRUE(open_datagram(open_main, a).ok());
  OpenState open_pres(key, kPresLaneEpoch);
  EXPECT_TRUE(open_datagram(open_pres, b).ok());
}

TEST(Seal, LaneTagsSpellTheirNamesOnTheWire) {
  struct Case {
    std::uint32_t epoch;
    const char* wire;
  };
  // The epochs are written little-endian, so a constant whose highest byte holds the first letter
  // comes out backwards, as with ELIF and HTAP. The other four are readable in wire order.
  // Changing the byte order of a constant would change the wire format.
  const Case cases[] = {
      {kFileLaneEpoch, "ELIF"}, {kDevsLaneEpoch, "DEVS"},  {kPresLaneEpoch, "PRES"},
      {kCollLaneEpoch, "COLL"}, {kInputLaneEpoch, "INPT"}, {kPathLaneEpoch, "HTAP"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> bytes{};
    base::store_le(bytes.data(), c.epoch);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.wire);
  }
}

TEST(Seal, ReplayedAndTooOldDatagrams) {
  const SymmetricKey key = key_of(8);
  SealState seal(key, kMainLaneEpoch);
  OpenState open(key, kMainLaneEpoch);
  std::vector<base::Bytes> sent;
  // Starting at 0 makes the index in sent equal to the sequence number, which the steps below rely
  // on.
  for (std::uint32_t s = 0; s <= 9000; ++s) sent.push_back(seal_datagram(seal, nack(s)));

  struct Step {
    const char* name;
    std::uint32_t seq;
    bool opens;
  };
  // The order matters, since each step moves or fills the window. Once 9000 is the highest, 9000 -
  // 8191 = 809 is the oldest number that still opens. 808 is refused although it was not seen
  // before, so the window covers 8192 numbers including the highest.
  const Step steps[] = {
      {"first", 5, true},
      {"same again", 5, false},
      {"newest", 9000, true},
      {"highest minus 8191", 9000 - 8191, true},
      {"highest minus 8192", 9000 - 8192, false},
      {"first one is too old now", 5, false},
      {"reordered inside the window", 8999, true},
      {"reordered duplicate", 8999, false},
  };
  std::uint64_t replays = 0;
  for (const Step& s : steps) {
    auto r = open_datagram(open, sent[s.seq]);
    EXPECT_EQ(r.ok(), s.opens) << s.name;
    if (!r.ok()) {
      ++replays;
      // The error carries the extended number, not the wire sequence. Too old and seen before
      // share one error and one counter, so four of the eight steps add to replays.
      EXPECT_EQ(r.error(), TransportError::replayed(kEra + s.seq)) << s.name;
    }
  }
  EXPECT_EQ(open.replayed_count(), replays);
  EXPECT_EQ(open.auth_failure_count(), 0u);
  auto r = open_datagram(open, sent[5]);
  EXPECT_EQ(r.error().message(), "replayed or too old (seq 4294967301)");
}

TEST(Seal, FirstValueThenOneBehindTheWrap) {
  const SymmetricKey key = key_of(9);
  SealState seal(key, kMainLaneEpoch);
  OpenState open(key, kMainLaneEpoch);
  const base::Bytes first = seal_datagram(seal, nack(5));
  const base::Bytes behind = seal_datagram(seal, nack(0xFFFFFFFF));
  // 0xFFFFFFFF is six behind 5, so it gets number 4294967295 in era 0 and does not move the last
  // number. Taking it as a jump ahead would put it at 2 * kEra - 1 and pull later packets into the
  // wrong era.
  EXPECT_EQ(seal.last_sequence(), 4294967301u);
  ASSERT_TRUE(open_datagram(open, first).ok());
  auto r = open_datagram(open, behind);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(open.highest(), 4294967301u);
  EXPECT_EQ(open_datagram(open, behind).error(), TransportError::replayed(4294967295u));
}

TEST(Seal, ReceiverThatFirstHearsTheSenderAfterItsCounterWrapped) {
  struct Case {
    const char* name;
    std::uint32_t sender_starts_at;
    std::uint32_t first_heard;
  };
  // In the first two cases the sender is already in era 2 when the receiver hears its first
  // datagram, yet the header shows a small number such as 0 or 0x20. The receiver has to settle on
  // the right era from that one datagram, without counting a failed attempt.
  const Case cases[] = {
      {"first heard just after the wrap", 0xFFFFFFFE, 0},
      {"first heard well after the wrap", 0xFFFFFF00, 0x20},
      {"first heard before the wrap", 0xFFFFFFFE, 0xFFFFFFFF},
      {"no wrap at all", 10, 12},
  };
  for (const Case& c : cases) {
    const SymmetricKey key = key_of(10);
    SealState seal(key, kInputLaneEpoch);
    OpenState open(key, kInputLaneEpoch);
    std::vector<std::pair<std::uint32_t, base::Bytes>> sent;
    // No loop condition, because s runs through the wrap: from 0xFFFFFF00 it passes 0xFFFFFFFF and
    // 0 before it stops at 0x20. A comparison with less-than would end the loop at once.
    for (std::uint32_t s = c.sender_starts_at;; ++s) {
      sent.emplace_back(s, seal_datagram(seal, nack(s)));
      if (s == c.first_heard) break;
    }
    for (std::uint32_t s = c.first_heard + 1; s != c.first_heard + 4; ++s)
      sent.emplace_back(s, seal_datagram(seal, nack(s)));

    // Everything up to the first heard one is lost; then the rest arrives,
    // followed by the stragglers from before.
    std::size_t heard = 0;
    while (sent[heard].first != c.first_heard) ++heard;
    for (std::size_t i = heard; i < sent.size(); ++i) {
      auto r = open_datagram(open, sent[i].second);
      ASSERT_TRUE(r.ok()) << c.name << " seq " << sent[i].first << ": " << r.error().message();
      EXPECT_EQ(r->sequence, sent[i].first);
    }
    // These were sealed before the first one heard, possibly an era earlier. They still open, as
    // they lie inside the window and extend backwards from the highest number.
    for (std::size_t i = 0; i < heard; ++i) {
      auto r = open_datagram(open, sent[i].second);
      EXPECT_TRUE(r.ok()) << c.name << " straggler " << sent[i].first;
    }
    // Compares the full 64-bit numbers, so a receiver that ended up in the wrong era fails here
    // even if the low halves match.
    EXPECT_EQ(open.highest(), seal.last_sequence()) << c.name;
    EXPECT_EQ(open.auth_failure_count(), 0u) << c.name;
  }
}

TEST(Seal, OpensNothingUnderAnotherKey) {
  SealState seal(key_of(1), kMainLaneEpoch);
  OpenState open(key_of(2), kMainLaneEpoch);
  auto r = open_datagram(open, seal_datagram(seal, nack(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::AuthFailed);
  EXPECT_EQ(open.auth_failure_count(), 1u);
  // A datagram that fails to authenticate must not count as first contact, or a forged one could
  // fix the era and window of a new receiver.
  EXPECT_EQ(open.highest(), std::nullopt);
}

// Opening in place must decide exactly as opening into a new packet does:
// one stream of datagrams (genuine, tampered, replayed, too old, of another
// lane, too short, undecodable, first heard past the wrap) goes through both,
// each with its own state.
TEST(Seal, OpeningInPlaceDecidesAsOpeningIntoAPacket) {
  const SymmetricKey key = key_of(11);
  SealState seal(key, kFileLaneEpoch);
  SealState other_lane(key, kDevsLaneEpoch);
  std::vector<std::pair<const char*, base::Bytes>> stream;
  std::vector<base::Bytes> sent;
  for (std::uint32_t s = 0xFFFFFFF0; s != 9000; ++s) sent.push_back(seal_datagram(seal, nack(s)));
  // The subtraction wraps as the sequence does: 0xFFFFFFF0 is index 0, 0 is index 16 and 3 is
  // index 19.
  auto at = [&](std::uint32_t s) { return sent[s - 0xFFFFFFF0]; };
  auto tampered = [](base::Bytes d, std::size_t i) {
    d[i] ^= 0x01;
    return d;
  };
  Packet bad = video(9001);
  std::get<proto::VideoFragment>(bad.body).codec = 9;
  // The order sets the state each entry meets. The tampered copy of 4 comes before the genuine
  // one, and 8999 moves the window so that 100, which is 8899 behind, is too old while 8990 is
  // not. The undecodable packet is last and has the highest number.
  stream = {
      {"first heard past the wrap", at(3)},
      {"straggler from before the wrap", at(0xFFFFFFFA)},
      {"tampered body", tampered(at(4), 14)},
      {"genuine after the tampered copy", at(4)},
      {"same again", at(4)},
      {"tampered tag", tampered(at(5), at(5).size() - 1)},
      {"another lane's datagram", seal_datagram(other_lane, nack(6))},
      {"too short", base::Bytes(27, 0)},
      {"newest", at(8999)},
      {"too old now", at(100)},
      {"reordered inside the window", at(8990)},
      {"undecodable body", seal_datagram(seal, bad)},
  };
  OpenState whole(key, kFileLaneEpoch);
  OpenState in_place(key, kFileLaneEpoch);
  for (const auto& [name, datagram] : stream) {
    auto expected = open_datagram(whole, datagram);
    base::Bytes buf = datagram;
    auto opened = open_in_place(in_place, buf.data(), buf.size());
    // open_datagram decrypts and decodes, while open_in_place stops after decrypting. A body that
    // does not decode is therefore an error for the first and a success for the second, and the
    // decoder below has to be the one to refuse it.
    const bool undecodable = !expected.ok() && expected.error().kind == Kind::Protocol;
    ASSERT_EQ(opened.ok(), expected.ok() || undecodable) << name;
    if (opened.ok()) {
      ASSERT_EQ(*opened, datagram.size() - kSealTagSize) << name;
      auto decoded = proto::decode_packet(base::ByteView(buf).first(*opened));
      ASSERT_EQ(decoded.ok(), !undecodable) << name;
      if (expected.ok()) {
        EXPECT_EQ(*decoded, *expected) << name;
      }
    } else {
      EXPECT_EQ(opened.error(), expected.error()) << name;
      EXPECT_EQ(buf, datagram) << name << ": a refused datagram is left as it came";
    }
    EXPECT_EQ(in_place.highest(), whole.highest()) << name;
    EXPECT_EQ(in_place.replayed_count(), whole.replayed_count()) << name;
    EXPECT_EQ(in_place.auth_failure_count(), whole.auth_failure_count()) << name;
  }
  EXPECT_EQ(whole.highest(), 2 * kEra + 9001) << "the undecodable one consumed its number";
}

// A batch sealed on several threads: numbers assigned in order, the sealing
// itself in any order, gives the bytes sealing one by one gives.
TEST(Seal, SealingWithAssignedNumbersInAnyOrderMatchesSealingInOrder) {
  SealState one_by_one(key_of(3), kFileLaneEpoch);
  SealState assigned(key_of(3), kFileLaneEpoch);
  std::vector<base::Bytes> want, got;
  std::vector<std::uint64_t> numbers;
  // Across the 32-bit wrap, with a straggler behind it.
  const std::uint32_t sequences[] = {0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 0xFFFFFFFC, 2, 3};
  for (std::uint32_t s : sequences) {
    // The lengths vary with the sequence, so a number or length paired with the wrong buffer would
    // show up in the final bytes.
    base::Bytes plain = proto::encode_packet_to_vec(video(s, 300 + s % 7));
    base::Bytes a = plain, b = plain;
    a.resize(a.size() + kSealTagSize);
    b.resize(b.size() + kSealTagSize);
    seal_encoded_in_place(one_by_one, a.data(), plain.size());
    // The number is taken here in send order, from the sequence in the encoded header, and the
    // buffer is still plain. This step depends on the order, since extension works from the last
    // number; the encryption does not.
    numbers.push_back(assign_seal_sequence(assigned, b.data()));
    want.push_back(std::move(a));
    got.push_back(std::move(b));
  }
  EXPECT_EQ(assigned.last_sequence(), one_by_one.last_sequence());
  // Sealed from last to first. By now the state's last number is past all of them, so each
  // datagram has to use the number handed in and must not be extended again.
  for (std::size_t i = got.size(); i-- > 0;)
    seal_assigned(assigned, numbers[i], got[i].data(), got[i].size() - kSealTagSize);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
}

// Opening in batches with the cryptography out of order decides, counts and
// leaves every buffer exactly as opening one by one in arrival order: copies
// of one datagram in one batch, a forged copy ahead of the genuine one, a
// first contact inside a batch, a jump that moves the window mid-batch and a
// straggler the moved window extends differently.
TEST(Seal, OpeningInBatchesDecidesAsOpeningOneByOne) {
  const SymmetricKey key = key_of(12);
  SealState seal(key, kFileLaneEpoch);
  std::map<std::uint32_t, base::Bytes> sent;
  // Each sequence is sealed once and the copy kept. Sealing 1 again after 0x90000000 would find it
  // nearer ahead (0x70000001) than behind (0x8FFFFFFF) and give it a number in era 2.
  auto at = [&](std::uint32_t s) -> base::Bytes {
    auto it = sent.find(s);
    if (it == sent.end()) it = sent.emplace(s, seal_datagram(seal, nack(s))).first;
    return it->second;
  };
  auto tampered = [](base::Bytes d, std::size_t i) {
    d[i] ^= 0x01;
    return d;
  };
  SealState other_lane(key, kDevsLaneEpoch);
  // Sealed in this order, so that the sender's own extension keeps them in
  // era 1 (the far jump is sealed last).
  for (std::uint32_t s = 1; s <= 40; ++s) at(s);
  // Stepping stones: going from 40 straight to 0x90000000 is more than half the 32-bit range and
  // would be read as a step back. The receivers meet the same steps in the stream.
  at(0x7FFFFFF0);
  at(0x80000010);
  at(0x90000000);
  // When 12 arrives the highest is kEra + 0x80000010, from which 2 * kEra + 12 is nearer than kEra
  // + 12. In a large batch it was prepared while the highest was still low and got its era 1
  // number, so the finish has to notice the difference.
  const std::vector<base::Bytes> stream = {
      at(1),
      at(2),
      at(2),
      tampered(at(3), 20),
      at(3),
      at(3),
      at(5),
      at(4),
      at(6),
      seal_datagram(other_lane, nack(7)),
      base::Bytes(27, 0),
      at(8),
      tampered(at(9), at(9).size() - 1),
      at(10),
      at(1),
      at(11),
      at(0x7FFFFFF0),
      at(0x80000010),
      at(12),
      at(0x90000000),
      at(13),
      at(0x80000010),
      at(14),
      at(40),
      at(39),
      at(40),
  };
  // Size 1 is plain one-by-one opening through the three calls. The others place the repeats and
  // the jump at different points of a batch, up to the whole stream in one.
  for (std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    OpenState one(key, kFileLaneEpoch);
    OpenState many(key, kFileLaneEpoch);
    std::vector<base::Bytes> bufs = stream;
    for (std::size_t from = 0; from < stream.size(); from += batch) {
      const std::size_t to = std::min(stream.size(), from + batch);
      std::vector<PendingOpen> pending(to - from);
      for (std::size_t i = from; i < to; ++i) {
        pending[i - from].datagram = bufs[i].data();
        pending[i - from].size = bufs[i].size();
        // Prepared in arrival order, before any datagram of this batch has been finished. What is
        // worked out here can be outdated by the time of finish_open. Each entry points into bufs,
        // whose buffers must stay in place until then.
        prepare_open(many, pending[i - from]);
      }
      // Run backwards to show that this step does not depend on order, as when several threads
      // share the batch.
      for (std::size_t i = pending.size(); i-- > 0;) decrypt_pending(many, pending[i]);
      for (std::size_t i = from; i < to; ++i) {
        base::Bytes expected_buf = stream[i];
        auto expected = open_in_place(one, expected_buf.data(), expected_buf.size());
        // Finishing has to follow arrival order, since this is where copies and window moves are
        // settled. The counters are compared after each datagram, so the two earlier steps must
        // not have moved them for the rest of the batch.
        auto got = finish_open(many, pending[i - from]);
        const std::string name = "datagram " + std::to_string(i) + " in batches of " + std::to_string(batch);
        ASSERT_EQ(got.ok(), expected.ok()) << name;
        if (got.ok()) {
          EXPECT_EQ(*got, *expected) << name;
        } else {
          EXPECT_EQ(got.error(), expected.error()) << name;
        }
        // Compared on refusal too: a duplicate that was already decrypted in its buffer has to end
        // up with the same bytes as when it is refused on its own.
        EXPECT_EQ(bufs[i], expected_buf) << name;
        EXPECT_EQ(many.highest(), one.highest()) << name;
        EXPECT_EQ(many.replayed_count(), one.replayed_count()) << name;
        EXPECT_EQ(many.auth_failure_count(), one.auth_failure_count()) << name;
      }
    }
    EXPECT_EQ(one.highest(), kEra + 0x90000000u) << "the far jump was taken";
  }
}

TEST(TransportErrorText, EveryVariant) {
  struct Case {
    TransportError error;
    const char* text;
  };
  // The argument order matters for the text: too_short takes the needed length and then the actual
  // one, wrong_epoch the epoch received and then the one expected.
  const Case cases[] = {
      {TransportError::protocol(proto::DecodeError::too_short(12, 11)),
       "protocol: datagram too short: need 12 bytes, got 11"},
      {TransportError::not_sealed(), "datagram is not sealed"},
      {TransportError::datagram_too_short(), "datagram too short"},
      {TransportError::auth_failed(), "authentication failed"},
      {TransportError::replayed(4294967301u), "replayed or too old (seq 4294967301)"},
      {TransportError::wrong_epoch(7, 1), "wrong key epoch 7, expected 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace tr::transport
