#pragma once
// The video sender's loss figures, learnt from the viewer's arrival reports:
// the loss rate and loss-burst length that drive the repair count, and the
// two slow averages that lower the bit rate handed to the encoder.

#include <cstdint>

#include "tr/media/fec_policy.hpp"

namespace tr::media {

struct LossTracker {
  double loss = 0;
  double burst = 1.0;
  std::uint64_t rtt_us = 0;  // copy of the sender's smoothed round-trip time
  FecConfig config;

  LossFigures figures() const { return LossFigures{loss, burst, rtt_us}; }
};

// Averages over the whole session; both start at 0.
struct SlowAverages {
  double repair_ratio = 0;  // repair shards per data fragment, over frames
  double loss = 0;          // loss rate, weighted by report size
  bool any_frame = false;   // the first frame sets the repair ratio outright
};

inline constexpr double kSlowRepairWeight = 0.004;
inline constexpr double kSlowLossMaxWeight = 0.2;
inline constexpr double kSlowLossWeightPerExpected = 0.0003125;

// After each frame sent with k repair shards for n data fragments.
void note_frame_repair(SlowAverages& averages, std::size_t n, std::size_t k);

// One arrival report that covered `expected` (at least 1) sequence numbers,
// `lost` of them in `bursts` runs.
void loss_update(LossTracker& tracker, SlowAverages& averages, std::uint64_t lost, std::uint64_t expected,
                 std::uint64_t bursts);

}  // namespace tr::media
