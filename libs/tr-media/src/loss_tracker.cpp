/*
 * Folds one loss sample at a time into a quick average in the tracker, which also estimates how
 * many losses come in a row, and into a slow average that moves with the amount of traffic seen.
 */
#include "tr/media/loss_tracker.hpp"

#include <algorithm>

namespace tr::media {

void note_frame_repair(SlowAverages& averages, std::size_t n, std::size_t k) {
  const double ratio = static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(n, 1));
  // The first frame sets the average outright, so it does not have to climb from its starting
  // value.
  if (!averages.any_frame) {
    averages.repair_ratio = ratio;
    averages.any_frame = true;
  } else {
    averages.repair_ratio = (1.0 - kSlowRepairWeight) * averages.repair_ratio + kSlowRepairWeight * ratio;
  }
}

void loss_update(LossTracker& tracker, SlowAverages& averages, std::uint64_t lost, std::uint64_t expected,
                 std::uint64_t bursts) {
  if (expected == 0) return;
  const double sample = static_cast<double>(lost) / static_cast<double>(expected);
  // Rising loss is believed twice as fast as falling loss.
  const double weight =
      sample > tracker.loss ? std::min(2.0 * tracker.config.ewma_weight, 1.0) : tracker.config.ewma_weight;
  tracker.loss = tracker.loss * (1.0 - weight) + sample * weight;
  if (bursts > 0) {
    // Mean run length: 6 lost in 2 bursts gives 3. The floor of 1 keeps a run from being shorter
    // than one packet.
    const double run = std::max(static_cast<double>(lost) / static_cast<double>(bursts), 1.0);
    tracker.burst = tracker.burst * (1.0 - tracker.config.ewma_weight) + run * tracker.config.ewma_weight;
  }
  const double slow_weight = std::min(kSlowLossMaxWeight, static_cast<double>(expected) * kSlowLossWeightPerExpected);
  averages.loss += (sample - averages.loss) * slow_weight;
}

}  // namespace tr::media
