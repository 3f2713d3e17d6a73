// Sender -> lossy in-memory link -> receiver: the repair paths end to end,
// with real Opus frames of the test tone.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "audio_test_util.hpp"
#include "tr/audio/encoder.hpp"
#include "tr/audio/receiver.hpp"
#include "tr/audio/sim.hpp"

namespace tr::audio {
namespace {

using base::Bytes;

struct LinkRun {
  std::vector<std::uint32_t> played;                // in play order
  std::map<std::uint32_t, std::vector<float>> pcm;  // decoded samples by frame index
  std::set<std::uint32_t> lost;                     // audio frames lost on the link
  ReceiverCounters counters;
};

// Sends `frames` tone frames; `lose` decides per lane-1 frame index whether
// its datagram is dropped (parity datagrams always arrive). Datagrams arrive
// at the end of their frame and the receiver pulls 6 ms later.
LinkRun run_link(const AudioEncoderConfig& config, const JitterParams& params, std::size_t frames,
                 const std::function<bool(std::uint32_t)>& lose) {
  auto enc = audio_encoder_new(config, testing::test_session_key());
  auto rx = audio_receiver_new(config.frame_ms, derive_lane_key(testing::test_session_key(), LANE_AUDIO), params);
  EXPECT_TRUE(enc.ok() && rx.ok());
  LinkRun run;
  const auto tone = testing::tone_frames(frames);
  std::vector<float> out;
  for (std::uint32_t t = 0; t < frames + 20; ++t) {
    const std::uint64_t arrival = std::uint64_t{t + 1} * 20000;
    if (t < frames) {
      auto d = audio_encode_frame(*enc, tone[t]);
      EXPECT_TRUE(d.ok());
      if (lose(t)) {
        run.lost.insert(t);
      } else {
        jitter_push(*rx, *d, arrival);
      }
      if (auto parity = enc->take_parity_datagram()) jitter_push(*rx, *parity, arrival);
    }
    jitter_pull(*rx, arrival + 6000, out);
    EXPECT_EQ(out.size(), 1920u);
    for (std::uint32_t index : rx->played_indices()) {
      run.played.push_back(index);
      if (rx->played_indices().size() == 1) run.pcm[index] = out;
    }
    if (rx->next_index() >= frames) break;
  }
  run.counters = rx->counters();
  return run;
}

TEST(AudioLink, RedOneUnderTenPercentLossLeavesOnlyUnrepairableGaps) {
  AudioEncoderConfig config;  // the host's: RED 1, in-band FEC on
  SplitMix64 rng(26);
  const LinkRun run = run_link(config, JitterParams{}, 500, [&](std::uint32_t) { return rng.uniform() < 0.10; });
  ASSERT_GT(run.lost.size(), 30u);

  std::vector<std::uint32_t> expected(500);
  for (std::uint32_t i = 0; i < 500; ++i) expected[i] = i;
  EXPECT_EQ(run.played, expected) << "every frame plays once, in order: no gap in the output";

  // A frame is beyond repair only when its own packet and the next one
  // (which carries its copy) are both lost, or when it is the last frame.
  std::uint64_t unrepairable = 0;
  for (std::uint32_t i : run.lost) unrepairable += run.lost.contains(i + 1) || i + 1 == 500 ? 1 : 0;
  EXPECT_EQ(run.counters.concealed, unrepairable);
  EXPECT_EQ(run.counters.red_repaired + run.counters.fec_repaired, run.lost.size() - unrepairable);
  EXPECT_EQ(run.counters.in_order, 500 - run.lost.size());
}

TEST(AudioLink, ParityRebuildsASingleLossPerGroupBitExactly) {
  AudioEncoderConfig config;
  config.red = false;
  config.fec = false;
  config.parity_every = 4;
  JitterParams params;
  params.initial_delay_us = 100000;                                // the group's parity arrives before its frames play
  params.adapt_every = std::numeric_limits<std::uint32_t>::max();  // a fixed schedule in both runs
  constexpr std::size_t kFrames = 200;

  const LinkRun clean = run_link(config, params, kFrames, [](std::uint32_t) { return false; });
  // One loss in two groups of three, at a different place in each group;
  // the first frame arrives, since the receiver starts at the first it hears.
  const LinkRun lossy = run_link(config, params, kFrames, [](std::uint32_t i) {
    const std::uint32_t group = i / 4;
    return group % 3 != 0 && i % 4 == group % 4;
  });
  ASSERT_GT(lossy.lost.size(), 30u);
  EXPECT_EQ(lossy.counters.parity_repaired, lossy.lost.size());
  EXPECT_EQ(lossy.counters.concealed, 0u);
  EXPECT_EQ(lossy.played, clean.played);
  ASSERT_EQ(clean.pcm.size(), kFrames);
  for (const auto& [index, samples] : clean.pcm) {
    ASSERT_TRUE(lossy.pcm.contains(index)) << index;
    EXPECT_EQ(lossy.pcm.at(index), samples) << "frame " << index << (lossy.lost.contains(index) ? " (rebuilt)" : "");
  }
}

}  // namespace
}  // namespace tr::audio
