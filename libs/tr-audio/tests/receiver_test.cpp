/*
 * Feeds the audio receiver hand-made sealed datagrams and checks what it plays, repairs and
 * counts. Sender wraps real Opus payloads in packets, jitter_push hands them over with an arrival
 * time, and pull_indices plays one 20 ms frame at a given time and returns the indices played.
 * Times are microseconds chosen by the test, so nothing waits on a clock. With the default
 * parameters the first packet is due 20000 after its arrival and later frames follow 20000 apart,
 * hence the pulls at 20000, 40000 and so on. The receiver keeps its state between calls, so the
 * order of pushes and pulls matters.
 */
#include "tr/audio/receiver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_util.hpp"

namespace tr::audio {
namespace {

using base::Bytes;
using testing::test_session_key;

// The receiver is given the audio lane's key already derived, unlike the encoder below, which
// takes the session key. Sender must seal with this same key, or its datagrams end up in
// bad_datagrams.
AudioKey lane1_key() { return derive_lane_key(test_session_key(), LANE_AUDIO); }

// Opus payloads of consecutive tone frames (frames 0 and 25 start with a click).
const std::vector<Bytes>& opus_payloads() {
  // Encoded once and shared by the tests. An Opus encoder carries state from frame to frame, so
  // one run in order gives each index fixed bytes that tests can compare against.
  static const std::vector<Bytes> payloads = [] {
    AudioEncoderConfig config;
    // The payloads are wanted bare; tests attach copies themselves through red_frame().
    config.red = false;
    auto enc = audio_encoder_new(config, test_session_key());
    testing::DatagramReader reader;
    std::vector<Bytes> out;
    for (const AudioFrame& f : testing::tone_frames(30))
      out.push_back(reader.audio(*audio_encode_frame(*enc, f)).payload);
    return out;
  }();
  return payloads;
}

// Seals hand-made packets as a host would, on both lanes.
struct Sender {
  AudioLaneSeal audio{lane1_key(), kAudioLaneEpoch, LANE_AUDIO};
  // The parity key is derived from the audio lane's key, not from the session key; the receiver
  // derives it the same way from the one key it is given.
  AudioLaneSeal parity_lane{derive_lane_key(lane1_key(), LANE_PARITY), kAudioLaneEpoch, LANE_PARITY};

  // An absent payload means the tone frame of that index, wrapping after 30 frames, so index 40
  // carries payload 10. Passing another lane seals the same kind of packet under a different key
  // or lane number.
  Bytes frame(std::uint32_t index, std::uint8_t flags = 0, std::optional<Bytes> red = std::nullopt,
              std::optional<Bytes> payload = std::nullopt, AudioLaneSeal* lane = nullptr) {
    AudioPacket p;
    p.payload = payload ? *payload : opus_payloads()[index % opus_payloads().size()];
    p.red = std::move(red);
    p.index = index;
    p.timestamp = 1'000'000 + index * 20000;
    p.flags = flags;
    return *audio_seal(lane ? *lane : audio, *audio_packet_encode(p));
  }
  // The copy belongs to frame index - distance: red_frame(6, 2, p[4]) is frame 6 carrying a copy
  // of frame 4. The caller must pass matching bytes, unless a mismatch is what it tests.
  Bytes red_frame(std::uint32_t index, std::uint32_t distance, const Bytes& copy, std::uint8_t flags = 0) {
    return frame(index, static_cast<std::uint8_t>(flags | FLAG_RED | red_distance_bits(distance)), copy);
  }
  // The group is passed in directly, so a block can cover frames that are not sent, or hold bytes
  // that differ from the sent ones.
  Bytes parity(std::uint32_t first, const std::vector<Bytes>& group) {
    return *audio_seal(parity_lane, *audio_packet_encode(build_parity_packet(first, 0, 8, group)));
  }
};

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
// function that returns one.
AudioReceiver make_receiver(JitterParams params = {}) {
  auto rx = audio_receiver_new(20, lane1_key(), params);
  EXPECT_TRUE(rx.ok());
  return std::move(rx).value();
}

// The list names concealed and repaired frames as well as received ones, so tests read the
// counters to tell these apart. An empty list means silence: the receiver is idle, still waiting
// for the due time, or has just stopped.
std::vector<std::uint32_t> pull_indices(AudioReceiver& rx, std::uint64_t t) {
  std::vector<float> out;
  jitter_pull(rx, t, out);
  EXPECT_EQ(out.size(), 1920u) << "every pull gives one full stereo frame";
  return rx.played_indices();
}

TEST(AudioReceiver, FirstDatagramStartsBufferingAndEarlyPullsAreSilent) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  std::vector<float> out;
  jitter_pull(rx, 500, out);
  EXPECT_EQ(out, std::vector<float>(1920, 0.0f)) << "idle gives silence";
  jitter_push(rx, tx.frame(5), 1000);
  EXPECT_TRUE(rx.playing());
  EXPECT_FALSE(rx.started());
  EXPECT_EQ(rx.next_index(), 5u);
  // The frame arrived at 1000 and is due at 1000 + 20000 = 21000, so one microsecond decides
  // between the two pulls below.
  EXPECT_EQ(rx.slack_values(), std::deque<std::int64_t>{20000}) << "the first packet's slack is the initial delay";
  EXPECT_TRUE(pull_indices(rx, 20999).empty()) << "before the due time";
  EXPECT_EQ(rx.next_index(), 5u);
  EXPECT_EQ(pull_indices(rx, 21000), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(rx.started());
  EXPECT_EQ(rx.counters().in_order, 1u);

  // A fresh receiver, since the first one is already playing and its next index is set. The block
  // starts at frame 9, and so does playback.
  AudioReceiver by_parity = make_receiver();
  jitter_push(by_parity, tx.parity(9, {opus_payloads()[0], opus_payloads()[1]}), 0);
  EXPECT_TRUE(by_parity.playing()) << "a parity packet starts buffering too";
  EXPECT_EQ(by_parity.next_index(), 9u);
}

TEST(AudioReceiver, BadDatagramsAreOnlyCounted) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  Bytes damaged = tx.frame(1);
  // Byte 20 lies past the 10-byte datagram header, so the header still looks right and the damage
  // shows when the datagram is authenticated.
  damaged[20] ^= 1;
  AudioLaneSeal other_key(test_session_key(), kAudioLaneEpoch, LANE_AUDIO);
  const Bytes inputs[] = {Bytes{0xA6, 3}, Bytes(100, 0), damaged,
                          tx.frame(2, 0, std::nullopt, std::nullopt, &other_key)};
  for (const Bytes& d : inputs) jitter_push(rx, d, 0);
  EXPECT_EQ(rx.counters().bad_datagrams, 4u);
  EXPECT_EQ(rx.counters().received, 0u);
  // A datagram that does not open must not start playback, or it would fix the first index and the
  // due time for the real stream.
  EXPECT_FALSE(rx.playing());
}

TEST(AudioReceiver, LatePacketsGiveSlackAndDuplicatesAreDropped) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  jitter_push(rx, tx.frame(10), 0);
  // Frame 10 is due at 20000, which puts frame 9 at 0. Arriving at 1000 it is 1000 too late, hence
  // the slack of -1000.
  jitter_push(rx, tx.frame(9), 1000);
  EXPECT_FALSE(rx.has_frame(9)) << "late";
  EXPECT_EQ(rx.slack_values(), (std::deque<std::int64_t>{20000, -1000})) << "a late packet still yields slack";
  // The same frame through the parity lane's key is a second copy of a
  // frame already buffered from its own packet.
  jitter_push(rx, tx.frame(10, 0, std::nullopt, Bytes{1, 2, 3}, &tx.parity_lane), 2000);
  EXPECT_EQ(rx.counters().received, 3u);
  EXPECT_EQ(rx.buffered(), 1u);
  rx.tap_enabled = true;
  pull_indices(rx, 20000);
  ASSERT_EQ(rx.tap_frames().size(), 1u);
  // The second copy carried the bytes 1, 2, 3, so the tap shows which of the two was kept.
  EXPECT_EQ(rx.tap_frames()[0].opus, opus_payloads()[10]) << "the first copy stays";
}

TEST(AudioReceiver, PacketTooFarAheadSkipsTheOldestFrames) {
  Sender tx;
  AudioReceiver rx = make_receiver();  // 20 ms frames, 200 ms at most
  jitter_push(rx, tx.frame(0), 0);
  jitter_push(rx, tx.frame(1), 0);
  jitter_push(rx, tx.frame(2), 0);
  // Frames 0 to 11 are twelve frames, or 240 ms. Dropping 0 and 1 leaves 2 to 11, exactly the 200
  // ms allowed.
  jitter_push(rx, tx.frame(11), 0);  // span 240 ms
  EXPECT_EQ(rx.next_index(), 2u);
  EXPECT_FALSE(rx.has_frame(0));
  EXPECT_FALSE(rx.has_frame(1));
  EXPECT_TRUE(rx.has_frame(2));
  EXPECT_TRUE(rx.has_frame(11));
}

TEST(AudioReceiver, RedCopiesFillGapsButNeverReplaceOwnPackets) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  const auto& p = opus_payloads();
  jitter_push(rx, tx.frame(0), 0);
  jitter_push(rx, tx.red_frame(2, 1, p[1]), 0);
  EXPECT_TRUE(rx.has_frame(1));
  EXPECT_FALSE(rx.has_own_frame(1)) << "stored from the copy";
  jitter_push(rx, tx.frame(1), 0);
  EXPECT_TRUE(rx.has_own_frame(1)) << "the own packet replaces the copy";
  // This copy claims to be frame 2, whose own packet is already buffered. Its bytes are
  // deliberately wrong so that a replacement would show in the tap.
  jitter_push(rx, tx.red_frame(3, 1, Bytes{9, 9, 9}), 0);
  jitter_push(rx, tx.red_frame(5, 1, p[4]), 0);  // frame 4's own packet is lost
  jitter_push(rx, tx.red_frame(6, 2, p[4]), 0);  // a second copy of 4
  rx.tap_enabled = true;
  std::vector<std::uint32_t> played;
  for (int i = 0; i < 7; ++i) {
    for (auto idx : pull_indices(rx, 20000 + i * 20000)) played.push_back(idx);
    for (const AudioTapFrame& f : rx.tap_frames()) {
      if (f.index == 2) {
        EXPECT_EQ(f.opus, p[2]) << "frame 2 kept its own bytes, not frame 3's copy";
      }
      if (f.index == 4) {
        EXPECT_EQ(f.opus, p[4]);
      }
    }
  }
  EXPECT_EQ(played, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // Frame 4 alone is played from a copy. Frame 1 was first stored from one, but its own packet
  // came before playout, so it counts among the six in order.
  EXPECT_EQ(rx.counters().red_repaired, 1u);
  EXPECT_EQ(rx.counters().in_order, 6u);
  EXPECT_EQ(rx.counters().concealed, 0u);
  EXPECT_GT(rx.loss_avg(), 0.0) << "a frame played from a copy counts as lost";
}

// Each case sends a parity block over frames 0 to 2 first, then some of the frames. One gap can be
// rebuilt from the block and the other payloads; two cannot.
TEST(AudioReceiver, ParityRebuildsOneMissingFrameExactly) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> pushed;  // own packets of frames 0..2
    bool block_lengths_match;
    bool rebuilt;
  };
  const Case cases[] = {
      {"one missing frame", {0, 2}, true, true},
      {"first frame missing", {1, 2}, true, true},
      {"two missing frames", {2}, true, false},
      {"a length differs from the block's", {0, 2}, false, false},
  };
  const auto& p = opus_payloads();
  for (const Case& c : cases) {
    Sender tx;
    AudioReceiver rx = make_receiver();
    rx.tap_enabled = true;
    std::vector<Bytes> group = {p[0], p[1], p[2]};
    // The block now describes a frame 0 one byte longer than the one sent, so frame 1 must be
    // concealed rather than rebuilt from data that does not fit.
    if (!c.block_lengths_match) group[0].push_back(0);
    // In the second case the first own packet is frame 1; without the block ahead of it, playback
    // would begin there and frame 0 would not be missing but late.
    jitter_push(rx, tx.parity(0, group), 0);  // starts buffering at frame 0
    for (std::uint32_t i : c.pushed) jitter_push(rx, tx.frame(i), 0);
    Bytes rebuilt;
    // Holds for the cases that expect a rebuild: with 0 and 2 pushed it is frame 1, with 1 and 2
    // it is frame 0.
    std::uint32_t missing = c.pushed.front() == 0 ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      pull_indices(rx, 20000 * (i + 1));
      for (const AudioTapFrame& f : rx.tap_frames()) {
        if (f.index == missing) rebuilt = f.opus;
      }
    }
    EXPECT_EQ(rx.counters().parity_repaired, c.rebuilt ? 1u : 0u) << c.name;
    if (c.rebuilt) {
      EXPECT_EQ(rebuilt, p[missing]) << c.name;
    }
  }
}

TEST(AudioReceiver, ParityFindsFramesAlreadyPlayedInTheHistory) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  const auto& p = opus_payloads();
  jitter_push(rx, tx.parity(0, {p[0], p[1], p[2]}), 0);  // makes the receiver keep history
  jitter_push(rx, tx.frame(0), 0);
  jitter_push(rx, tx.frame(1), 0);
  pull_indices(rx, 20000);
  pull_indices(rx, 40000);  // 0 and 1 have left the buffer
  jitter_push(rx, tx.frame(3), 40000);
  jitter_push(rx, tx.parity(3, {p[3], p[4], p[5]}), 40000);
  jitter_push(rx, tx.parity(0, {p[0], p[1], p[2]}), 40000);
  // Frame 2 has no packet of its own and is due at 60000, after 0 and 1 were played. Its index
  // would appear here even if it were concealed, so the repair counter is what proves the rebuild.
  EXPECT_EQ(pull_indices(rx, 60000), std::vector<std::uint32_t>{2});
  EXPECT_EQ(rx.counters().parity_repaired, 1u);
}

// FLAG_FEC is set by hand on ordinary tone payloads, so the counters show which repair the
// receiver chose, not how well it sounds.
TEST(AudioReceiver, InBandFecNeedsTheNextFramesOwnPacket) {
  Sender tx;
  const auto& p = opus_payloads();
  AudioReceiver rx = make_receiver();
  jitter_push(rx, tx.frame(0), 0);
  jitter_push(rx, tx.frame(2, FLAG_FEC), 0);               // frame 1 lost
  jitter_push(rx, tx.red_frame(5, 1, p[4], FLAG_FEC), 0);  // 3 lost, 4 only as a copy
  jitter_push(rx, tx.frame(6, FLAG_FEC), 0);
  for (int i = 0; i < 7; ++i) pull_indices(rx, 20000 * (i + 1));
  EXPECT_EQ(rx.counters().fec_repaired, 1u) << "frame 1 from frame 2";
  EXPECT_EQ(rx.counters().concealed, 1u) << "frame 3: a copy of 4 does not qualify";
  EXPECT_EQ(rx.counters().red_repaired, 1u);
  EXPECT_EQ(rx.counters().concealment_runs, 1u);
  EXPECT_EQ(rx.counters().max_concealment_run, 1u);
}

TEST(AudioReceiver, StopsAfterTwentyFiveEmptyConcealmentsAndRestartsAtTheNextIndex) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  jitter_push(rx, tx.frame(0), 0);
  EXPECT_EQ(pull_indices(rx, 20000), std::vector<std::uint32_t>{0});
  // Pull i comes at 20000 + i * 20000 and conceals frame i; the 24th, at 500000, still leaves the
  // receiver playing.
  for (int i = 1; i <= 24; ++i) {
    EXPECT_EQ(pull_indices(rx, 20000 + i * 20000), std::vector<std::uint32_t>{static_cast<std::uint32_t>(i)});
    EXPECT_TRUE(rx.playing()) << i;
  }
  std::vector<float> out;
  // The 25th concealment in a row. It is counted, but the pull gives silence and no index, and the
  // receiver goes back to idle.
  jitter_pull(rx, 520000, out);
  EXPECT_TRUE(rx.played_indices().empty());
  EXPECT_EQ(out, std::vector<float>(1920, 0.0f));
  EXPECT_FALSE(rx.playing());
  EXPECT_FALSE(rx.started());
  EXPECT_EQ(rx.next_index(), 25u);
  EXPECT_EQ(rx.counters().concealed, 25u);
  EXPECT_EQ(rx.counters().concealment_runs, 1u);
  EXPECT_EQ(rx.counters().max_concealment_run, 25u);

  // Playback resumes at the index that arrives, so frames 25 to 39 are not concealed. The initial
  // delay applies anew: 600000 + 20000 = 620000.
  jitter_push(rx, tx.frame(40), 600000);
  EXPECT_EQ(rx.next_index(), 40u);
  EXPECT_TRUE(pull_indices(rx, 610000).empty()) << "waiting again";
  EXPECT_EQ(pull_indices(rx, 620000), std::vector<std::uint32_t>{40});
}

TEST(AudioReceiver, EmptyPayloadIsBufferedAndPlayedAsConcealment) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  // An empty payload is not the same as an absent one, which would make frame() fall back to the
  // tone. The packet did arrive, so it counts as in order.
  jitter_push(rx, tx.frame(0, 0, std::nullopt, Bytes{}), 0);
  EXPECT_EQ(pull_indices(rx, 20000), std::vector<std::uint32_t>{0});
  EXPECT_EQ(rx.counters().in_order, 1u);
}

// Growing shows as a due pull that plays nothing and leaves the next index alone; shrinking shows
// as frame 0 being skipped and frame 1 played.
TEST(AudioReceiver, DelayDecisions) {
  struct Push {
    std::uint32_t index;
    std::uint64_t arrival;
  };
  struct Case {
    const char* name;
    std::uint64_t window;
    std::uint64_t initial_delay;
    std::uint64_t max_delay;
    std::vector<Push> pushes;
    std::vector<std::uint32_t> played;  // by the first pull once due
    std::uint32_t next_after;
  };
  // With 100 ms of initial delay, frame 1 arriving at 119 ms leaves 1 ms of
  // slack (below the 2 ms margin) while frames 2 and 3 arriving at once leave
  // 140 and 160 ms: the median is 140 ms.
  const std::vector<Push> tight = {{0, 0}, {1, 119000}, {2, 0}, {3, 0}};
  // Slacks run from 100 to 200 ms in steps of 20. Six values reach half of a window of 8 but not
  // of 100, so the same pushes shrink the delay in one case and leave it in the other.
  const std::vector<Push> early = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
  // For the limit, median + frame is 140000 + 20000 = 160000: a largest delay of 159999 forbids
  // growth, 160000 still permits it.
  const Case cases[] = {
      {"fewer than 4 values: no change", 100, 100000, 200000, {{0, 0}, {1, 119000}, {2, 0}}, {0}, 1},
      {"tight slack grows by one frame", 100, 100000, 200000, tight, {}, 0},
      {"growth stops when median + frame exceeds the largest delay", 100, 100000, 159999, tight, {0}, 1},
      {"growth up to exactly the largest delay", 100, 100000, 160000, tight, {}, 0},
      {"large slack shrinks by one frame", 8, 100000, 200000, early, {1}, 2},
      {"with fewer than window/2 values only growth", 100, 100000, 200000, early, {0}, 1},
  };
  for (const Case& c : cases) {
    JitterParams params;
    params.window = c.window;
    params.initial_delay_us = c.initial_delay;
    params.max_delay_us = c.max_delay;
    // Lets the single pull below already make a decision.
    params.adapt_every = 1;
    Sender tx;
    AudioReceiver rx = make_receiver(params);
    for (const Push& p : c.pushes) jitter_push(rx, tx.frame(p.index), p.arrival);
    // Taken before the pull, because growth rewrites the stored values.
    const std::deque<std::int64_t> before = rx.slack_values();
    EXPECT_EQ(pull_indices(rx, c.initial_delay), c.played) << c.name;
    EXPECT_EQ(rx.next_index(), c.next_after) << c.name;
    if (c.played.empty()) {
      // One more frame of delay gives the packets already measured 20000 more slack too, so 1000
      // becomes 21000 and the values stay comparable with later ones.
      for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(rx.slack_values()[i], before[i] + 20000) << c.name;
    }
  }
}

TEST(AudioReceiver, TapTimestampsFromTheMapOrTheAnchor) {
  Sender tx;
  AudioReceiver rx = make_receiver();
  rx.tap_enabled = true;
  // The packet's timestamp is 1000000 in 32 bits; the upper half of the arrival time supplies the
  // missing 2 * 2^32.
  const std::uint64_t arrival = (std::uint64_t{2} << 32) + 1'000'000;
  jitter_push(rx, tx.frame(0), arrival);
  ASSERT_TRUE(rx.anchor());
  EXPECT_EQ(rx.anchor()->index, 0u);
  EXPECT_EQ(rx.anchor()->timestamp_us, (std::uint64_t{2} << 32) + 1'000'000) << "widened against the arrival";
  rx.tap_enabled = false;
  jitter_push(rx, tx.frame(1, 0, std::nullopt, Bytes{}), arrival);  // not in the map
  rx.tap_enabled = true;
  pull_indices(rx, arrival + 20000);
  ASSERT_EQ(rx.tap_frames().size(), 1u);
  EXPECT_EQ(rx.tap_frames()[0].timestamp, 1'000'000u);
  // 20 ms at 48 kHz is 960 samples per channel, half of the 1920 interleaved samples a pull
  // returns.
  EXPECT_EQ(rx.tap_frames()[0].samples_per_channel, 960u);
  pull_indices(rx, arrival + 40000);
  ASSERT_EQ(rx.tap_frames().size(), 1u);
  EXPECT_EQ(rx.tap_frames()[0].index, 1u);
  EXPECT_EQ(rx.tap_frames()[0].timestamp, 1'020'000u) << "anchor + one frame";
}

TEST(AudioReceiver, MarkerProbeMeasuresClicksAndCountsPassedSendTimes) {
  // Frames 20 to 29 of the tone; frame 25 starts with a click and plays at
  // 120 ms (the sixth pull).
  constexpr std::uint64_t kClickPlays = 120000;
  Sender tx;
  AudioReceiver quiet = make_receiver();
  AudioReceiver probe = make_receiver();
  for (std::uint32_t i = 20; i < 30; ++i) {
    const Bytes d = tx.frame(i);
    jitter_push(quiet, d, 0);
    jitter_push(probe, d, 0);
  }
  // Send times 90000, 100000 and 220000 against a click at 120000: the newest one not after the
  // click is matched, the older one counts as missed, and the last lies beyond the final pull at
  // 200000.
  probe.marker_sent = {kClickPlays - 30000, kClickPlays - 20000, kClickPlays + 100000};
  for (std::uint64_t k = 0; k < 10; ++k) {
    pull_indices(quiet, 20000 + k * 20000);
    pull_indices(probe, 20000 + k * 20000);
  }
  EXPECT_TRUE(quiet.marker_latencies().empty()) << "a click with no queued send time measures nothing";
  EXPECT_EQ(quiet.markers_missed(), 0u);
  ASSERT_EQ(probe.marker_latencies().size(), 1u);
  EXPECT_EQ(probe.markers_missed(), 1u) << "the older send time was passed over";
  EXPECT_GE(probe.marker_latencies()[0], 20000u);
  // Matching the 90000 entry instead would give at least 30000, so this bound also shows which
  // send time was used.
  EXPECT_LT(probe.marker_latencies()[0], 30000u) << "the click plays within the codec delay of its frame";
  EXPECT_EQ(probe.marker_sent.size(), 1u) << "a later send time waits";
}

}  // namespace
}  // namespace tr::audio
