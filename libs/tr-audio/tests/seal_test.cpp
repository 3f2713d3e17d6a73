/*
 * Checks how audio packets are sealed into datagrams and opened again: the layout, the order of
 * the checks, the replay window and the derivation of lane keys. Lane pairs a sealer and an opener
 * under one key, so most tests seal an index and compare the text open_text returns. Both sides
 * remember the highest index, and the opener also remembers which ones it accepted, so the order
 * of calls within a test matters.
 */
#include "tr/audio/seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "tr/audio/packet.hpp"

namespace tr::audio {
namespace {

using base::Bytes;

// Indices travel as 32 bits but are counted in 64; this is the first value after the 32-bit wrap.
constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

AudioKey session_key() {
  AudioKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

Bytes packet_bytes(std::uint32_t index, std::size_t payload = 10) {
  AudioPacket p;
  p.payload.assign(payload, 0x5A);
  p.index = index;
  p.timestamp = index * 20000;
  return *audio_packet_encode(p);
}

// A sender and a receiver of one lane under the same key.
struct Lane {
  // Both halves get the same key, epoch and lane number; a datagram from a Lane built with other
  // values is refused.
  explicit Lane(std::uint8_t lane = LANE_AUDIO, AudioKey key = derive_lane_key(session_key(), LANE_AUDIO))
      : seal(key, kAudioLaneEpoch, lane), open(key, kAudioLaneEpoch, lane) {}
  Bytes sealed(std::uint32_t index, std::size_t payload = 10) {
    return *audio_seal(seal, packet_bytes(index, payload));
  }
  // Opening changes the lane: after an "ok", the same datagram gives the replay error.
  std::string open_text(const Bytes& d) {
    auto r = audio_open(open, d);
    return r.ok() ? "ok" : r.error().message();
  }
  AudioLaneSeal seal;
  AudioLaneOpen open;
};

TEST(AudioSeal, LayoutAndRoundTrip) {
  Lane lane;
  const Bytes plain = packet_bytes(77, 30);
  auto d = audio_seal(lane.seal, plain);
  ASSERT_TRUE(d.ok());
  // 10 bytes of header before the packet and a 16-byte tag after it; the 46-byte packet here
  // becomes 72 bytes.
  ASSERT_EQ(d->size(), plain.size() + 26);
  EXPECT_EQ((*d)[0], 0xA6);
  EXPECT_EQ((*d)[1], LANE_AUDIO);
  EXPECT_EQ(base::get_u32le(*d, 2), 1u);
  EXPECT_EQ(base::get_u32le(*d, 6), 77u);
  EXPECT_NE(Bytes(d->begin() + 10, d->end() - 16), plain) << "the packet travels encrypted";
  auto opened = audio_open(lane.open, *d);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(lane.open.highest(), 77u);
  EXPECT_EQ(lane.seal.highest(), 77u);
}

TEST(AudioSeal, ShortPlaintextIsRefusedWithoutChangingTheLane) {
  Lane lane;
  // An audio header is 16 bytes, so 15 is the longest plaintext to be refused. The sealer takes
  // the index from that header and has none to record here.
  auto r = audio_seal(lane.seal, Bytes(15, 0xA5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "malformed packet: plaintext shorter than an audio header");
  EXPECT_FALSE(lane.seal.highest());
}

TEST(AudioOpen, ChecksInOrder) {
  Lane lane;
  const Bytes good = lane.sealed(1);
  Bytes bare = lane.sealed(2, 0);
  // The smallest valid datagram: 10 of header, 16 of packet without payload, 16 of tag. Cutting
  // one byte gives the 41-byte case.
  ASSERT_EQ(bare.size(), 42u);
  Bytes wrong_magic = good;
  wrong_magic[0] = 0xA5;
  Bytes other_epoch = good;
  // Changed after sealing, so the tag no longer fits either; the epoch error shows that this check
  // comes first.
  base::store_le<std::uint32_t>(other_epoch.data() + 2, 2);
  Lane parity(LANE_PARITY, derive_lane_key(derive_lane_key(session_key(), LANE_AUDIO), LANE_PARITY));
  const Bytes lane3 = parity.sealed(1);

  struct Case {
    const char* name;
    Bytes datagram;
    std::string result;
  };
  const Case cases[] = {
      {"41 bytes", Bytes(bare.begin(), bare.end() - 1), "malformed packet: sealed audio datagram too short"},
      {"wrong magic", wrong_magic, "malformed packet: not a sealed audio datagram for this lane"},
      {"a lane-3 datagram on lane 1", lane3, "malformed packet: not a sealed audio datagram for this lane"},
      {"another key epoch", other_epoch, "malformed packet: key epoch 2, expected 1"},
      {"42 bytes that authenticate", bare, "ok"},
      {"good", good, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(lane.open_text(c.datagram), c.result) << c.name;
  // The refused datagrams above fail on length, magic, lane or epoch, before authentication, and
  // leave both counters alone.
  EXPECT_EQ(lane.open.auth_failures(), 0u);
  EXPECT_EQ(lane.open.replays(), 0u);
}

TEST(AudioOpen, ReplayWindowEdge) {
  Lane lane;
  ASSERT_EQ(lane.open_text(lane.sealed(5000)), "ok");
  // The window covers 512 indices: 5000 - 511 = 4489 is the oldest still accepted. 4488 was not
  // opened before, but counts as replayed because the window cannot tell.
  const Bytes edge = lane.sealed(4489);
  const Bytes old = lane.sealed(4488);
  EXPECT_EQ(lane.open_text(edge), "ok") << "highest minus 511";
  EXPECT_EQ(lane.open_text(old), "malformed packet: replayed index 4488");
  EXPECT_EQ(lane.open_text(old), "malformed packet: replayed index 4488") << "the same error the second time";
  EXPECT_EQ(lane.open_text(edge), "malformed packet: replayed index 4489") << "accepted once";
  // Six indices inside the window, 4490 to 4975, arrive late but for the first time. They must
  // pass without moving the highest index.
  for (std::uint32_t i = 4490; i < 5000; i += 97) EXPECT_EQ(lane.open_text(lane.sealed(i)), "ok") << i;
  EXPECT_EQ(lane.open.replays(), 3u);
  EXPECT_EQ(lane.open.highest(), 5000u);
}

TEST(AudioOpen, IndexExtendsAcrossTheWrap) {
  Lane lane;
  ASSERT_EQ(lane.open_text(lane.sealed(0xFFFFFFFF)), "ok");
  EXPECT_EQ(lane.open.highest(), kEra - 1);
  ASSERT_EQ(lane.open_text(lane.sealed(0)), "ok");
  EXPECT_EQ(lane.open.highest(), kEra) << "index 0 after 2^32 - 1 is 2^32";
  EXPECT_EQ(lane.seal.highest(), kEra);
  // Nonces are made from the 64-bit index. With the low 32 bits alone, index 0 after the wrap
  // would repeat a nonce under the same key.
  EXPECT_NE(audio_nonce(kEra, LANE_AUDIO), audio_nonce(0, LANE_AUDIO));
  // Extended to the value nearest the highest index, so it lands just before the wrap and not
  // almost 2^32 ahead.
  ASSERT_EQ(lane.open_text(lane.sealed(0xFFFFFFFE)), "ok") << "a late 2^32 - 2";
  EXPECT_EQ(lane.open.highest(), kEra);
  EXPECT_EQ(lane.open_text(lane.sealed(0xFFFFFFFE)), "malformed packet: replayed index 4294967294");
}

TEST(AudioOpen, DamageCountsAsAnAuthenticationFailureAndChangesNothing) {
  Lane lane;
  ASSERT_EQ(lane.open_text(lane.sealed(10)), "ok");
  struct Case {
    const char* name;
    std::size_t at;
  };
  const Bytes d = lane.sealed(11);
  // The bit flipped in byte 6 turns index 11 into 10, which was already accepted. The error still
  // names authentication, so the tag is checked before the replay window.
  const Case cases[] = {{"ciphertext bit", 20}, {"tag bit", d.size() - 1}, {"header index", 6}};
  std::uint64_t failures = 0;
  for (const Case& c : cases) {
    Bytes bad = d;
    bad[c.at] ^= 0x01;
    EXPECT_EQ(lane.open_text(bad), "malformed packet: audio authentication failed") << c.name;
    EXPECT_EQ(lane.open.auth_failures(), ++failures) << c.name;
    EXPECT_EQ(lane.open.highest(), 10u) << c.name;
  }
  // Index 11 must not have been marked as seen by the failed attempts, or the real datagram would
  // be lost as a replay.
  EXPECT_EQ(lane.open_text(d), "ok") << "the undamaged datagram still opens";
}

TEST(AudioOpen, InnerIndexMustMatchTheHeader) {
  // A sender that authenticates index 9 in the header around a packet that
  // says 8: only a holder of the key can make one, and it is still refused.
  const AudioKey key = derive_lane_key(session_key(), LANE_AUDIO);
  const Bytes plain = packet_bytes(8);
  Bytes d(10 + plain.size() + 16);
  d[0] = 0xA6;
  d[1] = LANE_AUDIO;
  // The header has to be complete before encrypting, because its 10 bytes are authenticated along
  // with the packet.
  base::store_le<std::uint32_t>(d.data() + 2, 1);
  base::store_le<std::uint32_t>(d.data() + 6, 9);
  const AudioNonce nonce = audio_nonce(9, LANE_AUDIO);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(d.data() + 10, d.data() + 10 + plain.size(), nullptr, plain.data(),
                                                     plain.size(), d.data(), 10, nullptr, nonce.data(), key.data());
  Lane lane;
  EXPECT_EQ(lane.open_text(d), "malformed packet: inner index differs from the authenticated one");
  // The tag is valid here, yet the mismatch counts as an authentication failure and the index is
  // not recorded.
  EXPECT_EQ(lane.open.auth_failures(), 1u);
  EXPECT_FALSE(lane.open.highest());
}

TEST(LaneKeys, ParityKeyComesFromTheAudioLaneKey) {
  const AudioKey lane1 = derive_lane_key(session_key(), LANE_AUDIO);
  Lane right(LANE_PARITY, derive_lane_key(lane1, LANE_PARITY));
  // Same lane number and epoch as the right one, so the key alone makes the difference.
  AudioLaneOpen wrong(derive_lane_key(session_key(), LANE_PARITY), kAudioLaneEpoch, LANE_PARITY);
  const Bytes d = right.sealed(3);
  EXPECT_FALSE(audio_open(wrong, d).ok()) << "lane 3 keyed from K opens nothing";
  EXPECT_EQ(right.open_text(d), "ok");

  // The label 9 merely yields a second key that differs from the session key, to stand for the
  // other direction.
  transport::TrafficKeys traffic(session_key(), derive_lane_key(session_key(), 9));
  const AudioLaneKeys keys = audio_lane_keys(traffic);
  EXPECT_EQ(keys.audio, lane1);
  EXPECT_EQ(keys.parity, derive_lane_key(lane1, LANE_PARITY));
  EXPECT_NE(keys.report, derive_lane_key(session_key(), LANE_REPORT)) << "lane 5 uses the other direction's key";
  EXPECT_NE(derive_lane_key(session_key(), 1), derive_lane_key(session_key(), 2));
}

}  // namespace
}  // namespace tr::audio
