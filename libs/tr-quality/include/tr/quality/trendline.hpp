#pragma once
// Delay-trend overuse detector of the video sender: groups packets sent close
// together, compares their spacing at the receiver with their spacing at the
// sender, smooths the accumulated difference, fits a line through the last 20
// points and compares the scaled slope with a self-adapting threshold.
//
// Times are microseconds; arrival times are on the receiver's clock and send
// times on the sender's, and only ever subtracted from their own kind.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

namespace tr::quality {

// One packet of a feedback batch, as the video sender lays it out.
struct FeedbackSample {
  std::uint64_t send_us = 0;
  std::uint64_t arrival_us = 0;
  std::uint64_t size = 0;  // bytes
  bool operator==(const FeedbackSample&) const = default;
};

enum class BandwidthUsage : std::uint8_t {
  Normal = 0,
  Overusing = 1,
  Underusing = 2,
};

struct PacketGroup {
  std::uint64_t first_send_us = 0;
  std::uint64_t last_send_us = 0;
  std::uint64_t last_arrival_us = 0;
  std::uint64_t size = 0;
  bool operator==(const PacketGroup&) const = default;
};

struct Trendline {
  static constexpr std::uint64_t kGroupSpanUs = 5000;
  static constexpr std::size_t kWindowPoints = 20;
  static constexpr double kSmoothing = 0.9;
  static constexpr std::uint64_t kMaxDeltaCount = 1000;
  static constexpr std::uint64_t kDeltaCountGainCap = 60;
  static constexpr double kTrendGain = 4.0;
  static constexpr double kInitialThresholdMs = 12.5;
  static constexpr double kMinThresholdMs = 6.0;
  static constexpr double kMaxThresholdMs = 600.0;
  static constexpr double kThresholdSkipMarginMs = 15.0;
  static constexpr double kThresholdUpGain = 0.0087;
  static constexpr double kThresholdDownGain = 0.039;
  static constexpr std::uint64_t kMaxThresholdStepUs = 100'000;
  static constexpr std::uint64_t kOveruseTimeUs = 10'000;
  static constexpr std::uint32_t kOveruseMinGroups = 2;

  std::optional<PacketGroup> current;
  std::optional<PacketGroup> previous;
  std::optional<double> first_arrival_ms;  // x origin of the line fit
  std::optional<std::uint64_t> threshold_update_us;
  std::optional<std::uint64_t> overuse_start_us;
  std::deque<std::pair<double, double>> history;  // (x, y) in ms, oldest first
  double accumulated_delay_ms = 0;
  double smoothed_delay_ms = 0;
  double trend = 0;
  std::uint64_t delta_count = 0;
  double threshold_ms = kInitialThresholdMs;
  double previous_trend = 0;
  std::uint32_t overuse_counter = 0;
  BandwidthUsage state = BandwidthUsage::Normal;
};

// Feeds a batch of samples, in the order given. A group is completed only by
// a later sample, so the group open at the end carries over to the next batch.
void trendline_update(Trendline& trendline, std::span<const FeedbackSample> samples);

// Clears the line fit once an overuse has been acted on; keeps the groups, the
// delta count, the threshold and the overuse run bookkeeping.
void trendline_reset(Trendline& trendline);

}  // namespace tr::quality
