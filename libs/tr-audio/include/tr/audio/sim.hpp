#pragma once
// The audio check: the whole audio path of a session (test tone -> encoder ->
// sealed datagrams -> simulated network -> receiver with its marker probe) in
// one thread and in simulated time, under the loss, burst, jitter and delay
// the caller chose. Deterministic for a seed: every random draw comes from
// one SplitMix64 generator in a fixed order.

#include <cstdint>
#include <optional>
#include <string>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

struct SimSpec {
  double loss_pct = 0.0;  // clamped to 0..50
  double burst = 1.0;     // mean loss run; at most 1: independent losses
  std::uint64_t rtt_ms = 0;
  std::uint64_t jitter_ms = 0;
  std::uint64_t seconds = 10;  // clamped to 2..30
  std::uint32_t frame_ms = 20;
  bool red = true;
  bool fec = true;
  std::uint32_t red_dist = 1;  // 0: adaptive RED from the receiver's loss
  std::uint64_t seed = 0;
  std::uint32_t parity_every = 0;
  bool feed_loss = false;
};

struct SimResult {
  std::optional<double> p50_ms;  // null without a measured marker
  std::optional<double> p95_ms;
  double gap_pct = 0.0;
  double repaired_pct = 0.0;
  std::optional<double> mos;
  double wire_loss_pct = 0.0;
  double kbps = 0.0;
  std::uint64_t markers_seen = 0;
  std::uint64_t markers_missing = 0;
  std::uint64_t max_plc_run = 0;

  bool operator==(const SimResult&) const = default;
};

// The published SplitMix64 generator.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, 1) from the top 53 bits of one draw.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Which datagrams the simulated network loses, from p = loss_pct / 100:
// none for p <= 0; each with probability p for burst <= 1; otherwise a
// good/bad two-state chain (leave bad with 1 / burst, enter it with
// p * leave / (1 - p)) losing exactly the datagrams it is bad for, so the
// mean loss is p and the mean loss run `burst` datagrams.
class LossModel {
 public:
  enum class Kind : std::uint8_t { None, Independent, Burst };

  LossModel(double loss_pct, double burst);
  Kind kind() const { return kind_; }
  // Decides one datagram; draws once (independent) or twice (burst).
  bool lost(SplitMix64& rng);

 private:
  Kind kind_ = Kind::None;
  double p_;
  double leave_ = 0.0;
  double enter_ = 0.0;
  bool bad_ = false;
};

// Largest accepted round-trip time and jitter: an hour is far beyond any
// run, and keeps every microsecond time within 64 bits.
inline constexpr std::uint64_t kMaxSimDelayMs = 3'600'000;

// Clamps lossPct to 0..50 and seconds to 2..30.
SimSpec normalise_sim_spec(SimSpec spec);

// The simplified E-model: delay D = p50 + 25 ms, R = 93.2 - Id - Ie clamped
// to 0..100, MOS from R.
double estimate_mos(double p50_ms, double gap_pct);

// The page's spec: an object, or an array of 10 to 12 values in field order
// (lossPct, burst, rttMs, jitterMs, seconds, frameMs, red, fec, redDist,
// seed, parityEvery, feedLoss). Integer fields refuse negatives, fractions
// and values beyond their width; unknown keys are skipped. Not normalised.
base::Result<SimSpec, std::string> read_sim_spec(const base::Json& value);

// The result as the page reads it, keys in field order; a figure that is
// not a number is null.
base::Json sim_result_json(const SimResult& result);

// Runs a normalised spec. Fails with the display text of an audio error, or
// for a frameMs of 0 or above kMaxFrameMs, or a delay beyond kMaxSimDelayMs.
base::Result<SimResult, std::string> audio_simulate(const SimSpec& spec);

}  // namespace tr::audio
