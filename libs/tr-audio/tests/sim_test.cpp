/*
 * Tests the audio link simulator from its parts upward: random generator, MOS estimate, spec
 * normalisation, whole runs, the JSON form of specs and results, and last the loss model alone.
 * The tests of whole runs start from base_spec, a lossless link with a fixed seed, and change only
 * the fields they are about. Because the seed is part of the spec, a tolerance band gives the same
 * verdict on every run of an unchanged simulator.
 */
#include "tr/audio/sim.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tr::audio {
namespace {

// RED and FEC are both on here, so a test of bare loss has to switch them off. Four seconds of 20
// ms frames make 200 frames.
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

// A refused spec fails the test without ending it; the caller goes on with a default SimResult,
// because a failed result holds no value to read.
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
      {60, 0, 4.3664}, {60, 2, 4.1420}, {200, 0, 4.1167}, {2000, 50, 1.0},  // R below 0
  };
  for (const Case& c : cases)
    EXPECT_NEAR(estimate_mos(c.p50_ms, c.gap_pct), c.mos, 0.00005) << c.p50_ms << " " << c.gap_pct;
}

TEST(AudioSimulate, NormalisationClampsLossAndLength) {
  struct Case {
    double loss_pct;
    std::uint64_t seconds;
    double loss_after;
    std::uint64_t seconds_after;
  };
  // Loss is held to 0..50 and length to 2..30 s. Exact comparison of doubles works because a value
  // is either passed through or replaced by a bound.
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
  // Loss, bursts and jitter are all on so that the random draws reach the result; on the clean
  // base link another seed might change nothing.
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
  // The sum above fixes how many markers count, (475 - 50) / 25 + 1 = 18; this adds that none of
  // them went missing.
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
  // Equal bounds in the first row demand exactly zero. Bursts of 4 get a wider band than
  // independent loss at the same 10 percent, because clumped loss means fewer separate events in
  // ten seconds and the share strays further from its mean.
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
  // One second is raised to two, so both specs describe the same run. Dividing two seconds of bits
  // by the requested one second would double kbps and break the equality.
  SimSpec one = base_spec();
  one.seconds = 1;
  SimSpec two = base_spec();
  two.seconds = 2;
  EXPECT_EQ(run(one), run(two));
}

TEST(AudioSimulate, NoMeasuredMarkerGivesNulls) {
  SimSpec s = base_spec();
  s.seconds = 2;
  // The largest round trip accepted: half of it is 1800 s, against a run of 2 s.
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
  // Lengths of 7 and 130 ms pass the range check of 1..1000 and are turned down by the encoder,
  // hence the message naming the codec. 4'000'000'000 still fits 32 bits, so it is the range check
  // that stops it.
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

TEST(SimSpecRecord, ReadsStrictly) {
  constexpr std::string_view kFull =
      R"({"lossPct":12.5,"burst":4,"rttMs":40,"jitterMs":5,"seconds":6,"frameMs":10,"red":false,)"
      R"("fec":true,"redDist":0,"seed":18446744073709551615,"parityEvery":4,"feedLoss":true,"later":1})";
  struct Case {
    const char* name;
    std::string_view text;
    std::string error;  // empty: reads
  };
  // In an array the position stands for the field, in the order of the keys in kFull, and only the
  // last two may be left out. So ten and twelve elements read, while nine do not, although the
  // message speaks of twelve.
  const Case cases[] = {
      {"object with every field and an unknown key", kFull, ""},
      {"array of the ten required values", "[0,1,40,0,4,20,true,true,1,7]", ""},
      {"array of all twelve", "[0,1,40,0,4,20,true,true,1,7,3,true]", ""},
      {"array too short", "[0,1,40,0,4,20,true,true,1]", "invalid length 9, expected struct SimSpec with 12 elements"},
      {"array too long", "[0,1,40,0,4,20,true,true,1,7,3,true,0]",
       "invalid length 13, expected struct SimSpec with 12 elements"},
      {"missing seed",
       R"({"lossPct":0,"burst":1,"rttMs":0,"jitterMs":0,"seconds":2,"frameMs":20,"red":true,)"
       R"("fec":true,"redDist":1})",
       "missing field `seed`"},
      {"negative integer", "[0,1,-1,0,4,20,true,true,1,7]", "field `rttMs` must be a non-negative integer"},
      {"fraction", "[0,1,40,0.5,4,20,true,true,1,7]", "field `jitterMs` must be a non-negative integer"},
      {"beyond 32 bits", "[0,1,40,0,4,4294967296,true,true,1,7]", "field `frameMs` must be at most 4294967295"},
      {"loss not a number", R"(["x",1,40,0,4,20,true,true,1,7])", "field `lossPct` must be a number"},
      {"flag not a boolean", "[0,1,40,0,4,20,1,true,1,7]", "field `red` must be a boolean"},
      {"not a record", "7", "invalid type: expected struct SimSpec as an object or an array"},
  };
  for (const Case& c : cases) {
    auto json = base::parse_json(c.text);
    ASSERT_TRUE(json.ok()) << c.name;
    auto spec = read_sim_spec(*json);
    EXPECT_EQ(spec.ok() ? std::string() : spec.error(), c.error) << c.name;
  }
  auto full = read_sim_spec(*base::parse_json(kFull));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->loss_pct, 12.5);
  // This is 2^64 - 1, which a detour through double would round to another value.
  EXPECT_EQ(full->seed, 18446744073709551615ull);
  EXPECT_EQ(full->parity_every, 4u);
  EXPECT_TRUE(full->feed_loss);
  EXPECT_FALSE(full->red);
  auto shortest = read_sim_spec(*base::parse_json("[0,1,40,0,4,20,true,true,1,7]"));
  ASSERT_TRUE(shortest.ok());
  EXPECT_EQ(shortest->parity_every, 0u);
  EXPECT_FALSE(shortest->feed_loss);
}

TEST(SimSpecRecord, ResultKeepsItsKeyOrderAndWritesMissingFiguresAsNull) {
  // The two latencies and the score stay unset and must print as null, not as 0. Comparing the
  // whole text also pins the key order.
  SimResult r;
  r.gap_pct = 1.5;
  r.markers_seen = 3;
  EXPECT_EQ(base::dump_json(sim_result_json(r)),
            R"({"p50Ms":null,"p95Ms":null,"gapPct":1.5,"repairedPct":0.0,"mos":null,"wireLossPct":0.0,"kbps":0.0,)"
            R"("markersSeen":3,"markersMissing":0,"maxPlcRun":0})");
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
  // The spec is altered step by step, so parity must go off again for the third run to show RED
  // alone.
  s.parity_every = 0;
  s.red = true;
  s.red_dist = 0;  // adaptive RED with loss feedback
  const SimResult adaptive = run(s);
  // With RED, FEC and parity off nothing can be repaired. The lower bound on the gaps keeps the
  // comparisons below from passing on a run with hardly any loss.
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
  // Independent loss with probability p has runs of mean length 1 / (1 - p), here 1 / 0.9 = 1.11.
  // With burst 4 the runs grow, yet the overall share must stay at 10 percent.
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
      // A run is counted at its first lost packet: received, lost, lost, received, lost gives 3
      // lost in 2 runs, a mean of 1.5.
      runs += l && !previous;
      previous = l;
    }
    EXPECT_NEAR(static_cast<double>(lost) / kDraws, c.loss_pct / 100.0, 0.005) << c.name;
    // The lossless row has no runs, and the mean would divide by zero.
    if (runs > 0) {
      EXPECT_NEAR(static_cast<double>(lost) / runs, c.mean_run, 0.15) << c.name;
    }
  }
}

}  // namespace
}  // namespace tr::audio
