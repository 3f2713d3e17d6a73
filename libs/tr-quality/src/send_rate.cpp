/*
 * Turns each feedback batch into a new target rate. The batch first feeds the delay detector and
 * the arrival window; the delay reaction then moves the target, loss evaluation may move it again,
 * and the clamp comes last. The delay reaction works with the smoothed loss of earlier intervals,
 * because loss is evaluated after it. A significant loss rise on a busy stream cuts the rate and
 * starts a check, which ends in Steady or goes on to a probe at the restored rate. All state lives
 * in the controller the caller passes in.
 */
#include "tr/quality/send_rate.hpp"

#include <algorithm>
#include <cmath>

#include "tr/base/clock.hpp"

namespace tr::quality {

using tr::base::saturating_sub;

namespace {

// Compared with >=, so entries exactly 500000 microseconds apart both stay.
constexpr std::uint64_t kRateWindowUs = 500'001;
constexpr std::size_t kRateWindowMinEntries = 3;
constexpr std::uint64_t kMinMeasuredSpanUs = 100'000;
// Limits the growth credited after a long pause: one update can raise the target by at most about
// 8 % in the multiplicative branch.
constexpr double kMaxUpdateIntervalS = 1.0;

// Keeps the loss factor at 0.4 or more, so dividing by it scales a rate up by at most 2.5.
constexpr double kMaxLossForFactor = 0.6;
constexpr double kOveruseBackoff = 0.85;
constexpr double kNearDecreaseBand = 0.15;
constexpr double kAdditiveGainPerS = 0.04;
constexpr double kMinAdditiveBitsPerS = 48'000;
constexpr double kMultiplicativeGainPerS = 1.08;
constexpr double kCapOverMeasured = 1.5;
constexpr double kCapHeadroom = 1'000'000;

constexpr std::uint64_t kLossIntervalUs = 300'000;
constexpr std::uint64_t kMinExpectedPerInterval = 20;
constexpr double kBusyPacketRate = 100;
constexpr double kSigmaScale = 3;
constexpr double kVarianceFloor = 0.01;
constexpr double kQuietLossBackoff = 0.5;
constexpr double kLossEventBackoff = 0.7;
constexpr std::uint8_t kSkipAfterEvent = 2;
constexpr std::uint8_t kSkipAfterProbe = 1;
constexpr std::uint8_t kCountedIntervals = 2;
constexpr double kMinJudgedLossChange = 0.03;
constexpr double kSamePacketRate = 0.9;

// The floors keep the variance above zero at a loss of 0 or 1; otherwise a loss-free baseline
// would make the smallest rise look significant.
double variance(double p) { return std::max(p, kVarianceFloor) * std::max(1 - p, kVarianceFloor); }

void update_rate_window(SendRateController& c, std::span<const FeedbackSample> samples) {
  if (samples.size() >= 2) {
    std::uint64_t min_arrival = samples[0].arrival_us;
    std::uint64_t max_arrival = samples[0].arrival_us;
    std::uint64_t first_size = samples[0].size;
    std::uint64_t total = 0;
    for (const FeedbackSample& s : samples) {
      // Strictly less, so among packets sharing the earliest arrival the first one listed is left
      // out of the byte count.
      if (s.arrival_us < min_arrival) {
        min_arrival = s.arrival_us;
        first_size = s.size;
      }
      max_arrival = std::max(max_arrival, s.arrival_us);
      total += s.size;
    }
    const std::uint64_t span = max_arrival - min_arrival;
    // The first arrival only opens the span; its bytes came in before it.
    if (span > 0) c.rate_window.push_back(ReceiveRateSample{max_arrival, span, total - first_size});
  }
  // Age is measured from the newest entry, not from the current time, so the window does not drain
  // while no batches come in. At least two entries survive the trimming.
  while (c.rate_window.size() >= kRateWindowMinEntries &&
         saturating_sub(c.rate_window.back().time_us, c.rate_window.front().time_us) >= kRateWindowUs) {
    c.rate_window.pop_front();
  }
}

// Divides by the summed batch spans, so gaps between batches do not lower the result: 100000 bytes
// over spans totalling 400000 microseconds give 2 Mbit/s. Spans below 100 ms in total give no
// rate.
std::optional<double> measured_rate(const SendRateController& c) {
  std::uint64_t bytes = 0;
  std::uint64_t spans = 0;
  for (const ReceiveRateSample& s : c.rate_window) {
    bytes += s.bytes;
    spans += s.span_us;
  }
  if (c.rate_window.empty() || spans < kMinMeasuredSpanUs) return std::nullopt;
  return static_cast<double>(bytes) * 8.0 * 1e6 / static_cast<double>(spans);
}

void react_to_delay(SendRateController& c, std::optional<double> measured, double loss_factor, double dt_s) {
  switch (c.trendline.state) {
    case BandwidthUsage::Overusing: {
      if (c.loss_mode != LossMode::Steady) c.check.overused = true;
      if (measured) {
        // Dividing by the loss factor scales the received rate back up to the rate sent: 2 Mbit/s
        // measured at 20 % smoothed loss gives 0.85 * 2 / 0.8 = 2.125 Mbit/s.
        const double cut = kOveruseBackoff * *measured / loss_factor;
        if (cut < c.target_rate) {
          c.target_rate = cut;
          c.last_decrease_rate = cut;
          ++c.decreases;
        }
      }
      // Runs even when nothing was cut. It also sets the state back to Normal, so one verdict is
      // not acted on twice.
      trendline_reset(c.trendline);
      break;
    }
    case BandwidthUsage::Underusing: break;
    case BandwidthUsage::Normal: {
      const double before = c.target_rate;
      const auto& d = c.last_decrease_rate;
      // Near the last decrease the target climbs linearly. With a decrease at 2 Mbit/s, a target
      // of 2.2 Mbit/s is inside the 15 % band and gains 88000 bit/s per second; below 1.2 Mbit/s
      // the fixed minimum gain applies.
      if (d && std::fabs(c.target_rate - *d) < kNearDecreaseBand * *d) {
        c.target_rate += dt_s * std::max(kAdditiveGainPerS * c.target_rate, kMinAdditiveBitsPerS);
      } else {
        c.target_rate *= std::pow(kMultiplicativeGainPerS, dt_s);
      }
      // The measured rate only stops a rise. A sender that had little to send
      // (a still screen) measures little; that says nothing about the path,
      // and lowering the target to it would leave the picture starved for
      // many seconds once motion starts, climbing back at 8 % a second.
      if (measured) {
        // A measured 1 Mbit/s without loss stops the rise at 2.5 Mbit/s. A target already above
        // the cap stays where it was.
        const double cap = kCapOverMeasured * *measured / loss_factor + kCapHeadroom;
        if (c.target_rate > cap) c.target_rate = std::max(before, cap);
      }
      break;
    }
  }
}

void close_interval(SendRateController& c, std::uint64_t now_us) {
  c.last_loss_eval_us = now_us;
  c.loss_lost = 0;
  c.loss_expected = 0;
}

// Takes the judged mode as an argument because the caller has already set loss_mode back to
// Steady. Both counted intervals held at least 20 expected packets, so e is at least 40.
void judge(SendRateController& c, LossMode judged_mode) {
  LossCheck& k = c.check;
  const double dispersion = std::max(1.0, c.dispersion);
  const double e = static_cast<double>(k.expected);
  const double p1 = static_cast<double>(k.lost) / static_cast<double>(std::max<std::uint64_t>(k.expected, 1));
  // Three standard errors of the difference between two loss rates. With 400 packets, dispersion
  // 1, event loss 0.20 and loss now 0.05, theta is about 0.068; the fall of 0.15 exceeds it and
  // starts a probe.
  const double theta = kSigmaScale * std::sqrt(dispersion * variance(k.event_loss) / e + dispersion * variance(p1) / e);
  const double bound = std::max(theta, kMinJudgedLossChange);
  if (judged_mode == LossMode::CheckingRestore) {
    if (p1 - k.probe_loss > bound) {
      // The loss came back with the rate, so return to the rate and loss seen before the probe.
      // Recording it as the last decrease makes the next climb linear.
      c.target_rate = k.probe_rate;
      c.smoothed_loss = k.probe_loss;
      c.last_decrease_rate = k.probe_rate;
      ++c.decreases;
      ++c.loss_decreases;
    } else {
      ++c.probe_confirmations;
    }
    return;
  }
  const double packet_rate_after = e * 1e6 / static_cast<double>(std::max<std::uint64_t>(k.elapsed_us, 1));
  if (k.overused) {
    // The queue the loss came from also showed in the delays: the decrease
    // was needed, and the loss says nothing about the path itself.
    return;
  }
  // With 200 packets per second at the event, 180 or more now counts as unchanged.
  if (packet_rate_after >= kSamePacketRate * k.event_packet_rate) {
    // Sending less did not lower the packet rate: the decrease bought nothing.
    c.target_rate = std::max(c.target_rate, k.rate_before);
  } else if (k.event_loss - p1 <= bound) {
    // The loss stayed although less was sent, so it becomes part of the baseline: 0.20 before and
    // 0.18 after give 0.19. The next event must rise above that.
    const double mid = (k.event_loss + p1) / 2;
    c.smoothed_loss = c.smoothed_loss ? std::max(*c.smoothed_loss, mid) : mid;
    c.target_rate = std::max(c.target_rate, k.rate_before);
  } else {
    // The loss fell with the rate: restore the rate and watch whether it returns.
    k.probe_rate = c.target_rate;
    k.probe_loss = p1;
    k.lost = 0;
    k.expected = 0;
    k.elapsed_us = 0;
    k.overused = false;
    k.skip_intervals = kSkipAfterProbe;
    k.counted_intervals = 0;
    c.loss_mode = LossMode::CheckingRestore;
    // Must follow the saving of probe_rate, which is the lower rate to fall back to. The max keeps
    // a target that has meanwhile climbed past the old rate.
    c.target_rate = std::max(c.target_rate, k.rate_before);
  }
}

// Steady mode: follow the loss and decide whether a rise is significant.
void evaluate_steady(SendRateController& c, double p, double packet_rate, std::optional<double> measured,
                     std::uint64_t expected) {
  const double n = static_cast<double>(SendRateController::kLossSmoothingCount);
  const double dispersion = std::max(1.0, c.dispersion);
  const auto sigma = [&](double b) {
    return kSigmaScale * std::sqrt(dispersion * variance(b) / static_cast<double>(expected));
  };
  // The baseline follows falling loss with weight 0.3 and, in the quiet branch, rising loss with
  // only 1/30, so a burst hardly lifts it.
  const double fall_weight = std::min(3.0 / n, 1.0);
  const double rise_weight = 1.0 / (3.0 * n);

  // The event path needs a measured rate and enough packets to compare. Without them the target is
  // cut at once and no check follows: a rise of 0.2 over the baseline takes off 10 %.
  if (packet_rate < kBusyPacketRate || !measured) {
    const double b = c.smoothed_loss.value_or(p);
    c.smoothed_loss = b + (p < b ? fall_weight : rise_weight) * (p - b);
    if (p - b > SendRateController::kLossMargin && p - b > sigma(b)) {
      c.target_rate *= 1 - kQuietLossBackoff * (p - b);
      ++c.decreases;
      ++c.loss_decreases;
    }
    return;
  }

  if (!c.smoothed_loss && p <= SendRateController::kLossMargin) {
    c.smoothed_loss = p;
    return;
  }
  if (c.smoothed_loss && p < *c.smoothed_loss) {
    *c.smoothed_loss += fall_weight * (p - *c.smoothed_loss);
    return;
  }
  // A first interval with more than 10 % loss gets here without a baseline and is judged against
  // 0. A rise that is not significant leaves the smoothed loss unchanged.
  const double b = c.smoothed_loss.value_or(0.0);
  if (p - b > SendRateController::kLossMargin && p - b > sigma(b)) {
    ++c.loss_events;
    // Clears the counts and the overuse flag of any earlier check.
    c.check = LossCheck{};
    c.check.rate_before = c.target_rate;
    c.check.event_loss = p;
    c.check.event_packet_rate = packet_rate;
    c.check.skip_intervals = kSkipAfterEvent;
    c.loss_mode = LossMode::CheckingDecrease;
    c.target_rate = std::min(kLossEventBackoff * c.target_rate, kOveruseBackoff * *measured);
  }
}

void evaluate_loss(SendRateController& c, std::uint64_t now_us, std::optional<double> measured) {
  // The first call only starts the clock. Counts already added stay and belong to the first
  // interval.
  if (!c.last_loss_eval_us) {
    c.last_loss_eval_us = now_us;
    return;
  }
  const std::uint64_t elapsed = saturating_sub(now_us, *c.last_loss_eval_us);
  if (elapsed < kLossIntervalUs) return;
  // Too few packets to judge: the counts are discarded, and a running check uses up neither a
  // skipped nor a counted interval.
  if (c.loss_expected < kMinExpectedPerInterval) {
    close_interval(c, now_us);
    return;
  }

  const double expected = static_cast<double>(c.loss_expected);
  const double p = static_cast<double>(c.loss_lost) / expected;
  const double packet_rate = expected * 1e6 / static_cast<double>(elapsed);

  if (c.loss_mode == LossMode::Steady) {
    evaluate_steady(c, p, packet_rate, measured, c.loss_expected);
  } else if (c.check.skip_intervals > 0) {
    // Reports right after a rate change can still describe packets sent at the old rate. With two
    // skipped and two counted intervals, an event is judged after 1.2 s at the earliest.
    --c.check.skip_intervals;
  } else {
    c.check.lost += c.loss_lost;
    c.check.expected += c.loss_expected;
    c.check.elapsed_us += elapsed;
    ++c.check.counted_intervals;
    if (c.check.counted_intervals >= kCountedIntervals) {
      const LossMode judged = c.loss_mode;
      // Must come before judge, which may set CheckingRestore; the other way round the probe would
      // be cancelled.
      c.loss_mode = LossMode::Steady;
      judge(c, judged);
    }
  }
  close_interval(c, now_us);
}

}  // namespace

// Raising the maximum to kMinRate keeps the clamp bounds in order. A start rate above the maximum
// stands until the first update clamps it.
SendRateController::SendRateController(std::uint64_t start_rate, std::uint64_t max)
    : max_rate(std::max(max, kMinRate)), target_rate(static_cast<double>(std::max(start_rate, kMinRate))) {}

void send_rate_update(SendRateController& c, std::uint64_t now_us, std::span<const FeedbackSample> samples,
                      std::uint64_t lost, std::uint64_t expected) {
  trendline_update(c.trendline, samples);
  update_rate_window(c, samples);

  // The first update has no earlier time, so the step is 0 and the target cannot grow.
  const double dt_s = c.last_update_us ? std::min(static_cast<double>(saturating_sub(now_us, *c.last_update_us)) / 1e6,
                                                  kMaxUpdateIntervalS)
                                       : 0.0;
  c.last_update_us = now_us;

  const std::optional<double> measured = measured_rate(c);
  const double loss_factor = c.smoothed_loss ? 1 - std::min(*c.smoothed_loss, kMaxLossForFactor) : 1.0;
  react_to_delay(c, measured, loss_factor, dt_s);

  if (expected > 0) {
    c.loss_lost += lost;
    c.loss_expected += expected;
  }
  evaluate_loss(c, now_us, measured);

  // The maximum is applied last, so it wins if the caller sets min_rate above it.
  c.target_rate = std::min(std::max(c.target_rate, static_cast<double>(c.min_rate)), static_cast<double>(c.max_rate));
}

}  // namespace tr::quality
