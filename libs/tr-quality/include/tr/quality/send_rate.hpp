#pragma once
// Send-rate controller of the video sender. One update runs the delay-trend
// detector over a feedback batch, estimates the receive rate over the last
// half second, reacts to the detector's verdict, evaluates packet loss every
// 300 ms or more (with a probe that checks whether a loss-triggered decrease
// was needed) and clamps the target between the minimum and maximum rate.
//
// Times are microseconds of a clock of the caller's choice (only differences
// are used); rates are bits per second.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "tr/quality/trendline.hpp"

namespace tr::quality {

struct ReceiveRateSample {
  std::uint64_t time_us = 0;  // largest arrival time of a batch
  std::uint64_t span_us = 0;  // largest minus smallest arrival time
  std::uint64_t bytes = 0;    // batch bytes minus the first arrival's
  bool operator==(const ReceiveRateSample&) const = default;
};

enum class LossMode : std::uint8_t {
  CheckingDecrease = 0,
  CheckingRestore = 1,
  Steady = 2,
};

// Written in full whenever a checking mode is entered.
struct LossCheck {
  std::uint8_t skip_intervals = 0;
  std::uint8_t counted_intervals = 0;
  double rate_before = 0;
  double event_loss = 0;         // p0
  double event_packet_rate = 0;  // packets per second
  double probe_rate = 0;
  double probe_loss = 0;
  std::uint64_t lost = 0;
  std::uint64_t expected = 0;
  std::uint64_t elapsed_us = 0;
  // A delay-based overuse was seen while checking: the loss came from a queue
  // the sender filled, not from the path.
  bool overused = false;
};

struct SendRateController {
  static constexpr std::uint64_t kMinRate = 500'000;
  static constexpr double kLossMargin = 0.1;
  static constexpr std::uint64_t kLossSmoothingCount = 10;

  SendRateController(std::uint64_t start_rate, std::uint64_t max_rate);

  Trendline trendline;
  std::deque<ReceiveRateSample> rate_window;
  std::optional<std::uint64_t> last_update_us;
  // Set by the last delay-based decrease or by a probe revert.
  std::optional<double> last_decrease_rate;
  std::optional<std::uint64_t> last_loss_eval_us;
  std::optional<double> smoothed_loss;
  std::uint64_t loss_lost = 0;
  std::uint64_t loss_expected = 0;
  LossMode loss_mode = LossMode::Steady;
  LossCheck check;
  std::uint64_t min_rate = kMinRate;
  std::uint64_t max_rate = 0;
  double target_rate = 0;
  // Dispersion factor of the loss test, written by the caller; at least 1.
  double dispersion = 1.0;

  std::uint64_t decreases = 0;  // every decrease except the loss event's
  std::uint64_t loss_decreases = 0;
  std::uint64_t loss_events = 0;
  std::uint64_t probe_confirmations = 0;
};

// `expected` 0 means the batch carries no loss figures.
void send_rate_update(SendRateController& controller, std::uint64_t now_us, std::span<const FeedbackSample> samples,
                      std::uint64_t lost, std::uint64_t expected);

}  // namespace tr::quality
