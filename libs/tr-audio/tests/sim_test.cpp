#include "tr/audio/sim.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tr::audio {
namespace {

SimSpec base_spec() {
  SimSpec s;
  s.loss_pct = 0;
  s.burst = 1;
  s.rtt_ms = 40;
  s.jitter_ms = 0;
  s.seconds = 4;
  s.frame_ms = 20;
  s.red = true;
  s.fec = true;
  s.red_dist = 1;
  s.seed = 7;
  return s;
}

SimResult run(const SimSpec& spec) {
  auto r = audio_simulate(spec);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : SimResult{};
}

TEST(SplitMix64, PublishedSequence) {
  // The first outputs of the reference generator seeded with 1234567.
  SplitMix64 rng(1234567);
  EXPECT_EQ(rng.next(), 6457827717110365317ull);
  EXPECT_EQ(rng.next(), 3203168211198807973ull);
  EXPECT_EQ(rng.next(), 9817491932198370423ull);
  SplitMix64 u(0);
  for (int i = 0; i < 1000; ++i) {
    const double x = u.uniform();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(EstimateMos, SimplifiedEModel) {
  struct Case {
    double p50_ms;
    double gap_pct;
    double mos;
  };
  const Case cases[] = {
      {60, 0, 4.3664},
      {60, 2, 4.1420},
      {200, 0, 4.1167},
      {2000, 50, 1.0},  // R below 0
  };
  for (const Case& c : cases) EXPECT_NEAR(estimate_mos(c.p50_ms, c.gap_pct), c.mos, 0.00005) << c.p50_ms << " " << c.gap_pct;
}

TEST(AudioSimulate, NormalisationClampsLossAndLength) {
  struct Case {
    double loss_pct;
    std::uint64_t seconds;
    double loss_after;
    std::uint64_t seconds_after;
  };
  const Case cases[] = {{80, 1, 50, 2}, {-5, 60, 0, 30}, {12.5, 10, 12.5, 10}};
  for (const Case& c : cases) {
    SimSpec s = base_spec();
    s.loss_pct = c.loss_pct;
    s.seconds = c.seconds;
    const SimSpec n = normalise_sim_spec(s);
    EXPECT_EQ(n.loss_pct, c.loss_after);
    EXPECT_EQ(n.seconds, c.seconds_after);
  }
}

TEST(AudioSimulate, SameSeedSameResultAnotherSeedAnotherPattern) {
  SimSpec s = base_spec();
  s.loss_pct = 10;
  s.burst = 2;
  s.jitter_ms = 30;
  const SimResult a = run(s);
  const SimResult b = run(s);
  EXPECT_EQ(a, b);
  s.seed = 8;
  const SimResult c = run(s);
  EXPECT_FALSE(a == c);
  EXPECT_GT(a.wire_loss_pct, 0.0);
}

TEST(AudioSimulate, CleanLinkMeasuresEveryMarker) {
  SimSpec s = base_spec();
  s.seconds = 10;
  const SimResult r = run(s);
  // 500 frames; markers from the first second on are frames 50, 75, ..., 475.
  EXPECT_EQ(r.markers_seen + r.markers_missing, 18u);
  EXPECT_EQ(r.markers_seen, 18u);
  EXPECT_EQ(r.wire_loss_pct, 0.0);
  EXPECT_EQ(r.gap_pct, 0.0);
  EXPECT_EQ(r.max_plc_run, 0u);
  ASSERT_TRUE(r.p50_ms && r.p95_ms && r.mos);
  EXPECT_GT(*r.p50_ms, 20.0) << "one-way 20 ms plus buffering";
  EXPECT_LT(*r.p50_ms, 120.0);
  EXPECT_GE(*r.p95_ms, *r.p50_ms);
  EXPECT_NEAR(*r.mos, estimate_mos(*r.p50_ms, 0), 1e-12);
  EXPECT_GT(r.kbps, 100.0) << "96 kbit/s of Opus plus RED copies and datagram overhead";
  EXPECT_LT(r.kbps, 250.0);
}

TEST(AudioSimulate, LossModels) {
  struct Case {
    const char* name;
    double loss_pct;
    double burst;
    double min_wire;
    double max_wire;
  };
  const Case cases[] = {
      {"no loss whatever the burst", 0, 4, 0, 0},
      {"independent", 10, 1, 6, 14},
      {"bursts of 4", 10, 4, 4, 18},
      {"80 runs as 50", 80, 1, 44, 56},
  };
  for (const Case& c : cases) {
    SimSpec s = base_spec();
    s.seconds = 10;
    s.loss_pct = c.loss_pct;
    s.burst = c.burst;
    const SimResult r = run(s);
    EXPECT_GE(r.wire_loss_pct, c.min_wire) << c.name;
    EXPECT_LE(r.wire_loss_pct, c.max_wire) << c.name;
  }
}

TEST(AudioSimulate, LengthClampAppliesToTheBitRate) {
  SimSpec one = base_spec();
  one.seconds = 1;
  SimSpec two = base_spec();
  two.seconds = 2;
  EXPECT_EQ(run(one), run(two));
}

TEST(AudioSimulate, NoMeasuredMarkerGivesNulls) {
  SimSpec s = base_spec();
  s.seconds = 2;
  s.rtt_ms = 3'600'000;  // nothing arrives within the run
  const SimResult r = run(s);
  EXPECT_FALSE(r.p50_ms);
  EXPECT_FALSE(r.p95_ms);
  EXPECT_FALSE(r.mos);
  EXPECT_EQ(r.markers_seen, 0u);
  EXPECT_EQ(r.markers_missing, 2u) << "frames 50 and 75";
}

TEST(AudioSimulate, RefusedSpecs) {
  struct Case {
    const char* name;
    std::uint32_t frame_ms;
    std::uint64_t rtt_ms;
    std::uint64_t jitter_ms;
    const char* error;
  };
  const Case cases[] = {
      {"a frame length Opus cannot encode", 7, 40, 0, "codec: encode: opus_encode: invalid argument"},
      {"zero frame length", 0, 40, 0, "frameMs must be at least 1"},
      {"longer than Opus can encode", 130, 40, 0, "codec: encode: opus_encode: invalid argument"},
      {"a frame length no buffer is made for", 4'000'000'000u, 40, 0, "frameMs above 1000 is not supported"},
      {"round trip beyond an hour", 20, 3'600'001, 0, "rttMs above 3600000 is not supported"},
      {"jitter beyond an hour", 20, 40, 3'600'001, "jitterMs above 3600000 is not supported"},
  };
  for (const Case& c : cases) {
    SimSpec s = base_spec();
    s.frame_ms = c.frame_ms;
    s.rtt_ms = c.rtt_ms;
    s.jitter_ms = c.jitter_ms;
    auto r = audio_simulate(s);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(AudioSimulate, RepairOptionsShowInTheFigures) {
  SimSpec s = base_spec();
  s.seconds = 6;
  s.loss_pct = 10;
  s.red = false;
  s.fec = false;
  const SimResult bare = run(s);
  s.parity_every = 3;
  const SimResult parity = run(s);
  s.parity_every = 0;
  s.red = true;
  s.red_dist = 0;  // adaptive RED with loss feedback
  const SimResult adaptive = run(s);
  EXPECT_EQ(bare.repaired_pct, 0.0);
  EXPECT_GT(bare.gap_pct, 3.0);
  EXPECT_GT(parity.repaired_pct, 0.0);
  EXPECT_LT(parity.gap_pct, bare.gap_pct);
  EXPECT_GT(adaptive.repaired_pct, 0.0);
  EXPECT_LT(adaptive.gap_pct, bare.gap_pct);
}

}  // namespace
}  // namespace tr::audio

namespace tr::audio {
namespace {

TEST(LossModel, MeanLossAndRunLength) {
  struct Case {
    const char* name;
    double loss_pct;
    double burst;
    LossModel::Kind kind;
    double mean_run;
  };
  const Case cases[] = {
      {"no loss", 0, 4, LossModel::Kind::None, 0},
      {"burst 1 is independent", 10, 1, LossModel::Kind::Independent, 1.0 / 0.9},
      {"burst below 1 is independent", 10, 0.5, LossModel::Kind::Independent, 1.0 / 0.9},
      {"runs of 4", 10, 4, LossModel::Kind::Burst, 4},
  };
  constexpr int kDraws = 200000;
  for (const Case& c : cases) {
    LossModel model(c.loss_pct, c.burst);
    EXPECT_EQ(model.kind(), c.kind) << c.name;
    SplitMix64 rng(99);
    int lost = 0;
    int runs = 0;
    bool previous = false;
    for (int i = 0; i < kDraws; ++i) {
      const bool l = model.lost(rng);
      lost += l;
      runs += l && !previous;
      previous = l;
    }
    EXPECT_NEAR(static_cast<double>(lost) / kDraws, c.loss_pct / 100.0, 0.005) << c.name;
    if (runs > 0) {
      EXPECT_NEAR(static_cast<double>(lost) / runs, c.mean_run, 0.15) << c.name;
    }
  }
}

}  // namespace
}  // namespace tr::audio
