/*
 * Feeds tone, noise or silence to the audio encoder and checks the packets it sends. The datagrams
 * are sealed, so they go through a DatagramReader with matching keys before their fields are
 * compared; each encoder whose packets are read has a reader of its own. Frames must be encoded in
 * order, since the index, the redundant copies and the parity groups build on the frames before.
 * Parity datagrams and tap frames are not returned by the encode call but wait in the encoder
 * until they are taken.
 */
#include "tr/audio/encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_util.hpp"

namespace tr::audio {
namespace {

using base::Bytes;
using testing::DatagramReader;
using testing::test_session_key;
using testing::tone_frames;

// For configs that are expected to work: the value is taken whatever the check says. Tests of
// creation failures call audio_encoder_new themselves.
AudioEncoder make_encoder(AudioEncoderConfig config) {
  auto e = audio_encoder_new(config, test_session_key());
  EXPECT_TRUE(e.ok()) << e.error().message();
  return std::move(e).value();
}

// Encodes `frames` and returns the decoded lane-1 packets.
std::vector<AudioPacket> encode_all(AudioEncoder& enc, const std::vector<AudioFrame>& frames, DatagramReader& reader) {
  std::vector<AudioPacket> packets;
  for (const AudioFrame& f : frames) {
    auto d = audio_encode_frame(enc, f);
    EXPECT_TRUE(d.ok()) << d.error().message();
    // A frame that fails to encode adds no packet, so position and frame number agree only as long
    // as all frames succeed.
    if (d) packets.push_back(reader.audio(*d));
  }
  return packets;
}

TEST(AudioEncoder, CreationFailuresNameTheStep) {
  struct Case {
    const char* name;
    AudioEncoderConfig config;
    std::string error;
  };
  AudioEncoderConfig no_bitrate;
  no_bitrate.bitrate = 0;
  AudioEncoderConfig complexity;
  // Opus accepts complexity 0 to 10, so 11 is the first value that it refuses.
  complexity.complexity = 11;
  AudioEncoderConfig huge_frame;
  // The length fits into 32 bits, but its sample count, 48 per millisecond, does not, so the limit
  // has to be tested on the milliseconds.
  huge_frame.frame_ms = 4'000'000'000u;
  const Case cases[] = {
      {"bitrate", no_bitrate, "codec: bitrate: opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {"complexity", complexity, "codec: complexity: opus_encoder_ctl(OPUS_SET_COMPLEXITY): invalid argument"},
      {"frame length", huge_frame, "codec: encoder: frame of 4000000000 ms is longer than 1000 ms"},
  };
  for (const Case& c : cases) {
    auto e = audio_encoder_new(c.config, test_session_key());
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().message(), c.error) << c.name;
  }
}

TEST(AudioEncoder, WrongSampleCountChangesNothing) {
  AudioEncoder enc = make_encoder({});
  AudioFrame short_frame = testing::silent_frame();
  short_frame.samples.pop_back();
  auto r = audio_encode_frame(enc, short_frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "codec: frame has 1919 samples, encoder wants 1920");
  // A refused frame must leave the counters untouched, otherwise the receiver would see a gap
  // where nothing was lost.
  EXPECT_EQ(enc.bytes_sent(), 0u);

  DatagramReader reader;
  auto packets = encode_all(enc, tone_frames(1), reader);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].index, 0u) << "the next good frame still gets index 0";
}

TEST(AudioEncoder, FrameLengthOpusCannotEncodeIsACodecError) {
  AudioEncoderConfig config;
  // Creation accepts 7 ms, since it is under the length limit. Opus has no such frame length and
  // refuses the 336 samples only when encoding.
  config.frame_ms = 7;
  AudioEncoder enc = make_encoder(config);
  auto r = audio_encode_frame(enc, testing::silent_frame(7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "codec: encode: opus_encode: invalid argument");
  EXPECT_EQ(enc.next_index(), 0u);
}

TEST(AudioEncoder, RedCopiesAndFlags) {
  struct Case {
    const char* name;
    std::uint32_t red_dist;
    bool fec;
    std::uint32_t first_with_red;  // and it carries frame first_with_red - distance
    std::uint32_t distance;
  };
  // Distances are held within 1 to 4: 0 acts as 1 and 7 as 4. Eight frames are enough for the
  // longest distance to carry several copies.
  const Case cases[] = {
      {"distance 1 with fec", 1, true, 1, 1},
      {"distance 3", 3, true, 3, 3},
      {"distance 0 counts as 1", 0, false, 1, 1},
      {"distance 7 counts as 4", 7, true, 4, 4},
  };
  for (const Case& c : cases) {
    AudioEncoderConfig config;
    config.red_dist = c.red_dist;
    config.fec = c.fec;
    AudioEncoder enc = make_encoder(config);
    DatagramReader reader;
    const auto packets = encode_all(enc, tone_frames(8), reader);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
      const AudioPacket& p = packets[i];
      EXPECT_EQ(p.index, i);
      EXPECT_EQ(p.duration, 8);
      EXPECT_EQ(p.format, 2);
      std::uint8_t flags = c.fec ? FLAG_FEC : 0;
      // The encoder marks payloads of fewer than 3 bytes, so the expected flag is worked out from
      // the real payload and not assumed for the tone.
      if (p.payload.size() < 3) flags |= FLAG_DTX;
      if (i >= c.first_with_red) {
        // The distance is stored less one from bit 4 up: distance 1 adds nothing, and distance 4
        // adds 0x30.
        flags |= static_cast<std::uint8_t>(FLAG_RED | ((c.distance - 1) << 4));
        ASSERT_TRUE(p.red) << c.name << " frame " << i;
        EXPECT_EQ(*p.red, packets[i - c.distance].payload) << c.name << " frame " << i;
      } else {
        // The first frames have no predecessor at that distance, so they go out without a copy.
        EXPECT_FALSE(p.red) << c.name << " frame " << i;
      }
      EXPECT_EQ(p.flags, flags) << c.name << " frame " << i;
    }
  }
}

TEST(AudioEncoder, FlagBytesForFecAndRed) {
  // The exact bytes of the first two frames with RED 1 and FEC on, and of a
  // distance-3 copy.
  AudioEncoderConfig config;
  DatagramReader reader;
  AudioEncoder enc = make_encoder(config);
  const auto packets = encode_all(enc, tone_frames(2), reader);
  EXPECT_EQ(packets[0].flags, 0x02);
  EXPECT_EQ(packets[1].flags, 0x03);
  config.red_dist = 3;
  AudioEncoder far = make_encoder(config);
  DatagramReader far_reader;
  const auto far_packets = encode_all(far, tone_frames(4), far_reader);
  // 0x23 is 0x03 for RED and FEC plus (3 - 1) << 4 = 0x20 for the distance. Frame 3 is the first
  // that can carry a copy.
  EXPECT_EQ(far_packets[3].flags, 0x23);
}

TEST(AudioEncoder, OversizedRedCandidateIsLeftOutWithoutLosingTheHistory) {
  // At 200 kbit/s noise and silence give frames of 450 to 1000 bytes, so some
  // pairs fit into one packet and some do not.
  AudioEncoderConfig config;
  config.bitrate = 200000;
  config.fec = false;
  AudioEncoder enc = make_encoder(config);
  DatagramReader reader;
  std::vector<AudioFrame> frames;
  for (std::uint32_t i = 0; i < 12; ++i)
    frames.push_back(i % 4 < 2 ? testing::noise_frame(i) : testing::silent_frame());
  const auto packets = encode_all(enc, frames, reader);
  ASSERT_EQ(packets.size(), frames.size());
  std::size_t left_out = 0;
  std::size_t carried_after_left_out = 0;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    // A copy fits if 16 bytes plus both payloads stay within 1200. Payloads of 500 and 600 give
    // 1116 and fit; 600 and 700 give 1316, and the copy is left out.
    const bool fits = 16 + packets[i].payload.size() + packets[i - 1].payload.size() <= 1200;
    EXPECT_EQ(packets[i].red.has_value(), fits) << i;
    EXPECT_EQ((packets[i].flags & FLAG_RED) != 0, fits) << i;
    if (fits) {
      EXPECT_EQ(*packets[i].red, packets[i - 1].payload) << i;
      // Packet 0 lacks a copy because it has no predecessor, not because of size, so counting
      // starts at 2. A hit means that the payload was remembered even when its own packet had no
      // room for a copy.
      if (!packets[i - 1].red && i >= 2) ++carried_after_left_out;
    } else {
      ++left_out;
    }
  }
  EXPECT_GT(left_out, 0u) << "some pairs are too large";
  EXPECT_GT(carried_after_left_out, 0u) << "a frame after a left-out copy still carries its predecessor";
}

TEST(AudioEncoder, ShortPayloadsSetTheDtxFlag) {
  AudioEncoderConfig config;
  config.voice = true;  // DTX on
  // Without copies the short packets hold just their own payload, which keeps the check on DTX
  // alone.
  config.red = false;
  AudioEncoder enc = make_encoder(config);
  DatagramReader reader;
  // Opus does not go quiet at the first silent frame, so 30 frames (600 ms) leave it time to do
  // so.
  std::vector<AudioFrame> silence(30, testing::silent_frame());
  bool saw_short = false;
  for (const AudioPacket& p : encode_all(enc, silence, reader)) {
    EXPECT_EQ((p.flags & FLAG_DTX) != 0, p.payload.size() < 3) << p.index;
    saw_short = saw_short || p.payload.size() < 3;
  }
  EXPECT_TRUE(saw_short) << "DTX turns steady silence into packets of 1 or 2 bytes";
}

TEST(AudioEncoder, DurationByte) {
  struct Case {
    std::uint32_t frame_ms;
    std::uint8_t duration;
  };
  // The byte counts units of 2.5 ms and is held within 1 to 24: 20 ms gives 8 and 60 ms gives 24.
  // 120 ms would be 48 but is capped, while 2 ms and 0 ms are raised to 1.
  const Case cases[] = {{20, 8}, {10, 4}, {60, 24}, {120, 24}, {2, 1}, {0, 1}, {5, 2}, {40, 16}};
  for (const Case& c : cases) EXPECT_EQ(duration_byte(c.frame_ms), c.duration) << c.frame_ms;

  AudioEncoderConfig config;
  config.frame_ms = 10;
  AudioEncoder enc = make_encoder(config);
  DatagramReader reader;
  const auto packets = encode_all(enc, tone_frames(1, 10), reader);
  EXPECT_EQ(packets[0].duration, 4);
}

TEST(AudioEncoder, ParityGroupsAreAlignedToMultiplesOfTheGroupSize) {
  AudioEncoderConfig config;
  config.parity_every = 3;
  config.red = false;
  AudioEncoder enc = make_encoder(config);
  DatagramReader reader;
  const auto frames = tone_frames(7);
  std::vector<AudioPacket> packets;
  std::uint64_t datagram_bytes = 0;
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    auto d = audio_encode_frame(enc, frames[i]);
    ASSERT_TRUE(d.ok());
    datagram_bytes += d->size();
    packets.push_back(reader.audio(*d));
    auto parity = enc.take_parity_datagram();
    // Groups are frames 0 to 2 and 3 to 5, so parity is ready after frames 2 and 5. Frame 6 opens
    // a group that is not completed and gives none.
    if (i % 3 != 2) {
      EXPECT_FALSE(parity) << i;
      continue;
    }
    ASSERT_TRUE(parity) << i;
    datagram_bytes += parity->size();
    // The lane number is readable in the second byte of the sealed datagram, without opening it.
    EXPECT_EQ((*parity)[1], LANE_PARITY);
    const AudioPacket p = reader.parity(*parity);
    EXPECT_EQ(p.flags, FLAG_PARITY);
    EXPECT_EQ(p.index, i - 2) << "first index of the group";
    EXPECT_EQ(p.timestamp, packets[i].timestamp) << "the group's last frame";
    EXPECT_EQ(p.duration, 8);
    const Bytes group[] = {packets[i - 2].payload, packets[i - 1].payload, packets[i].payload};
    // Rebuilds the parity from the three payloads received on lane 1. Only the payload is compared
    // here, as the header fields are checked above.
    EXPECT_EQ(p.payload, build_parity_packet(i - 2, 0, 8, group).payload);
  }
  EXPECT_EQ(enc.bytes_sent(), datagram_bytes) << "lane-1 and lane-3 datagrams both count";
}

TEST(AudioEncoder, UntakenParityDatagramIsReplacedByTheNext) {
  AudioEncoderConfig config;
  config.parity_every = 3;
  AudioEncoder enc = make_encoder(config);
  DatagramReader reader;
  for (const AudioFrame& f : tone_frames(6)) ASSERT_TRUE(audio_encode_frame(enc, f).ok());
  auto parity = enc.take_parity_datagram();
  ASSERT_TRUE(parity);
  // Read straight from the sealed datagram: 3 is the first index of the second group, so the
  // parity of frames 0 to 2 has been replaced.
  EXPECT_EQ(base::get_u32le(*parity, 6), 3u);
  EXPECT_FALSE(enc.take_parity_datagram()) << "taking clears it";
}

TEST(AudioEncoder, NoParityForGroupSizesZeroAndOne) {
  // A group needs at least two frames; both smaller sizes turn parity off.
  for (std::uint32_t every : {0u, 1u}) {
    AudioEncoderConfig config;
    config.parity_every = every;
    AudioEncoder enc = make_encoder(config);
    for (const AudioFrame& f : tone_frames(6)) {
      ASSERT_TRUE(audio_encode_frame(enc, f).ok());
      EXPECT_FALSE(enc.take_parity_datagram()) << every;
    }
  }
}

TEST(AudioEncoder, TapKeepsTheLastFrameWhileOn) {
  AudioEncoder enc = make_encoder({});
  DatagramReader reader;
  const auto frames = tone_frames(3);
  ASSERT_TRUE(audio_encode_frame(enc, frames[0]).ok());
  EXPECT_FALSE(enc.take_tap_frame()) << "tap starts off";
  enc.set_tap(true);
  auto d = audio_encode_frame(enc, frames[1]);
  ASSERT_TRUE(d.ok());
  // The tap must match what was sent, so the datagram is opened and its index, timestamp and
  // payload are compared with the tapped frame.
  const AudioPacket p = reader.audio(*d);
  auto tap = enc.take_tap_frame();
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->samples_per_channel, 960u);
  EXPECT_EQ(tap->index, p.index);
  EXPECT_EQ(tap->timestamp, p.timestamp);
  EXPECT_EQ(tap->opus, p.payload);
  EXPECT_FALSE(enc.take_tap_frame()) << "taking clears it";
  enc.set_tap(false);
  ASSERT_TRUE(audio_encode_frame(enc, frames[2]).ok());
  EXPECT_FALSE(enc.take_tap_frame());
}

TEST(AudioEncoder, ExpectedLossIsClampedAndStored) {
  AudioEncoder enc = make_encoder({});
  EXPECT_EQ(enc.config().expected_loss_pct, 5);
  // Setting the value already in use must succeed as well.
  EXPECT_TRUE(enc.set_expected_loss(5).ok());
  EXPECT_TRUE(enc.set_expected_loss(150).ok());
  EXPECT_EQ(enc.config().expected_loss_pct, 100);
  EXPECT_TRUE(enc.set_expected_loss(-3).ok());
  EXPECT_EQ(enc.config().expected_loss_pct, 0);
  enc.set_red_distance(2);
  DatagramReader reader;
  const auto packets = encode_all(enc, tone_frames(3), reader);
  // Distance 2 is stored as 1 in the bits from 4 up, which gives 0x10. Packet 2 is the first that
  // can carry a copy at this distance, that of frame 0.
  EXPECT_EQ(packets[2].flags & kRedDistanceMask, 0x10) << "new distance applies from the next frame";
}

}  // namespace
}  // namespace tr::audio
