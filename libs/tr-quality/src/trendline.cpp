/*
 * Turns packet timings into the usage state that the send-rate controller reads. Samples are
 * gathered into groups by send time; each closed group is compared with the one before it, and the
 * delay difference extends the smoothed history, whose slope is tested against the threshold. The
 * threshold adapts only after that test, so a value is not judged by a threshold it has itself
 * moved. All state is kept in the Trendline between batches.
 */
#include "tr/quality/trendline.hpp"

#include <algorithm>
#include <cmath>

#include "tr/base/clock.hpp"

namespace tr::quality {

using tr::base::saturating_sub;

namespace {

PacketGroup open_group(const FeedbackSample& s) { return PacketGroup{s.send_us, s.send_us, s.arrival_us, s.size}; }

// Signed difference of two readings of one clock, in milliseconds.
double diff_ms(std::uint64_t a, std::uint64_t b) {
  // The unsigned difference wraps and the cast restores its sign: 1000 minus 3000 gives -2.0 ms.
  return static_cast<double>(static_cast<std::int64_t>(a - b)) / 1000.0;
}

void fit_line(Trendline& t) {
  const double n = static_cast<double>(t.history.size());
  double sum_x = 0;
  double sum_y = 0;
  for (const auto& [x, y] : t.history) {
    sum_x += x;
    sum_y += y;
  }
  const double mean_x = sum_x / n;
  const double mean_y = sum_y / n;
  double numerator = 0;
  double denominator = 0;
  for (const auto& [x, y] : t.history) {
    numerator += (x - mean_x) * (y - mean_y);
    denominator += (x - mean_x) * (x - mean_x);
  }
  // If all points share one arrival time the slope is undefined and the previous trend stays.
  if (denominator > 0) t.trend = numerator / denominator;
}

double scaled_trend(const Trendline& t) {
  // The gain grows with the number of deltas up to 60: a slope of 0.05 scores 4 after 20 deltas
  // and 12 from 60 on.
  return t.trend * static_cast<double>(std::min(t.delta_count, Trendline::kDeltaCountGainCap)) * Trendline::kTrendGain;
}

void detect(Trendline& t, double m, std::uint64_t arrival_us) {
  const double threshold = t.threshold_ms;
  if (m > threshold) {
    if (!t.overuse_start_us) {
      t.overuse_start_us = arrival_us;
      ++t.overuse_counter;
    } else {
      ++t.overuse_counter;
      // One high value is not enough: the run must last more than 10 ms, and the slope must not be
      // falling. Until then the state keeps its earlier value.
      if (saturating_sub(arrival_us, *t.overuse_start_us) > Trendline::kOveruseTimeUs &&
          t.overuse_counter >= Trendline::kOveruseMinGroups && t.trend >= t.previous_trend) {
        t.overuse_start_us.reset();
        t.overuse_counter = 0;
        t.state = BandwidthUsage::Overusing;
      }
    }
  } else {
    t.overuse_start_us.reset();
    t.overuse_counter = 0;
    t.state = m < -threshold ? BandwidthUsage::Underusing : BandwidthUsage::Normal;
  }
  t.previous_trend = t.trend;
}

void adapt_threshold(Trendline& t, double m, std::uint64_t arrival_us) {
  const std::optional<std::uint64_t> last_update = t.threshold_update_us;
  // Stamped even when a spike is skipped, so that time is not charged to the next step.
  t.threshold_update_us = arrival_us;
  const double magnitude = std::fabs(m);
  // A spike far above the threshold says nothing about the noise level.
  if (magnitude > t.threshold_ms + Trendline::kThresholdSkipMarginMs) return;
  const std::uint64_t dt_us =
      last_update ? std::min(saturating_sub(arrival_us, *last_update), Trendline::kMaxThresholdStepUs) : 0;
  const double gain = magnitude < t.threshold_ms ? Trendline::kThresholdDownGain : Trendline::kThresholdUpGain;
  // With a threshold of 12.5, a magnitude of 2.5 and 10 ms elapsed, the change is 0.039 * -10 * 10
  // = -3.9, giving 8.6. The first call has a step of 0.
  t.threshold_ms += gain * (magnitude - t.threshold_ms) * static_cast<double>(dt_us) / 1000.0;
  t.threshold_ms = std::clamp(t.threshold_ms, Trendline::kMinThresholdMs, Trendline::kMaxThresholdMs);
}

void on_group_delta(Trendline& t, const PacketGroup& prev, const PacketGroup& cur) {
  // Positive when the groups spread apart on the way: sent 10 ms apart and arriving 12 ms apart
  // adds 2 ms.
  const double delta_ms =
      diff_ms(cur.last_arrival_us, prev.last_arrival_us) - diff_ms(cur.last_send_us, prev.last_send_us);
  const double t_ms = static_cast<double>(cur.last_arrival_us) / 1000.0;
  t.delta_count = std::min(t.delta_count + 1, Trendline::kMaxDeltaCount);
  t.accumulated_delay_ms += delta_ms;
  t.smoothed_delay_ms =
      Trendline::kSmoothing * t.smoothed_delay_ms + (1 - Trendline::kSmoothing) * t.accumulated_delay_ms;
  if (!t.first_arrival_ms) t.first_arrival_ms = t_ms;
  t.history.emplace_back(t_ms - *t.first_arrival_ms, t.smoothed_delay_ms);
  if (t.history.size() > Trendline::kWindowPoints) t.history.pop_front();
  // Until 20 points are collected after a start or reset, the trend stays 0 and detect reports
  // Normal.
  if (t.history.size() == Trendline::kWindowPoints) fit_line(t);

  const double m = scaled_trend(t);
  detect(t, m, cur.last_arrival_us);
  adapt_threshold(t, m, cur.last_arrival_us);
}

}  // namespace

void trendline_update(Trendline& t, std::span<const FeedbackSample> samples) {
  for (const FeedbackSample& s : samples) {
    if (!t.current) {
      t.current = open_group(s);
      continue;
    }
    PacketGroup& group = *t.current;
    // Measured from the group's first packet: 5000 microseconds still joins, 5001 opens a new
    // group. A packet sent before that first one saturates to 0 and joins too.
    if (saturating_sub(s.send_us, group.first_send_us) <= Trendline::kGroupSpanUs) {
      group.last_send_us = std::max(group.last_send_us, s.send_us);
      group.last_arrival_us = std::max(group.last_arrival_us, s.arrival_us);
      group.size += s.size;
      continue;
    }
    // The first delta needs two closed groups, so it appears when the third opens. The group
    // refers to t.current and must be copied to previous before current is replaced.
    if (t.previous) on_group_delta(t, *t.previous, group);
    t.previous = group;
    t.current = open_group(s);
  }
}

void trendline_reset(Trendline& t) {
  t.state = BandwidthUsage::Normal;
  t.history.clear();
  // Cleared together with the history, so the x values of the next fit start at 0 again.
  t.first_arrival_ms.reset();
  t.accumulated_delay_ms = 0;
  t.smoothed_delay_ms = 0;
  t.trend = 0;
  t.previous_trend = 0;
}

}  // namespace tr::quality
