#include "tr/base/stop.hpp"
#include "tr/audio/sim.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tr/audio/encoder.hpp"
#include "tr/audio/receiver.hpp"
#include "tr/audio/tone.hpp"
#include "tr/base/text.hpp"

namespace tr::audio {

using base::Bytes;
using base::Err;
using base::Result;

namespace {

constexpr std::uint64_t kStartUs = 10'000'000;
constexpr std::uint64_t kFirstMeasuredUs = 11'000'000;
constexpr std::uint64_t kMarkerPeriod = 50;
constexpr std::uint64_t kExtraTicks = 50;
constexpr std::uint64_t kFeedbackEvery = 12;
constexpr std::uint64_t kDeliveryLagUs = 6000;

// The fixed session key of every check run.
constexpr AudioKey kSimSessionKey = {'t', 'o', 'v', 'a', 'k', '-', 'r', 'e', 'm', 'o', 't', 'e', ' ', 'a', 'u', 'd',
                                     'i', 'o', ' ', 'c', 'h', 'e', 'c', 'k', ' ', 'k', 'e', 'y', ' ', 'v', '1', '.'};

struct Feedback {
  std::uint32_t red = 1;
  std::int32_t loss = 5;
};

Feedback take_feedback(double loss_avg) {
  Feedback f;
  f.red = loss_avg >= 0.02 ? 3 : 1;
  f.loss = static_cast<std::int32_t>(std::clamp(std::ceil(loss_avg * 100.0 * 1.25), 5.0, 30.0));
  return f;
}

double percentile(const std::vector<std::uint64_t>& sorted, double q) {
  const auto at = static_cast<std::size_t>(std::round(static_cast<double>(sorted.size() - 1) * q));
  return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace

std::uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

LossModel::LossModel(double loss_pct, double burst) : p_(loss_pct / 100.0) {
  if (p_ <= 0) {
    kind_ = Kind::None;
  } else if (burst <= 1) {
    kind_ = Kind::Independent;
  } else {
    kind_ = Kind::Burst;
    leave_ = 1.0 / std::max(burst, 1.0);
    enter_ = p_ * leave_ / std::max(1.0 - p_, 0.000000001);
  }
}

bool LossModel::lost(SplitMix64& rng) {
  switch (kind_) {
    case Kind::None: return false;
    case Kind::Independent: return rng.uniform() < p_;
    case Kind::Burst: {
      if (rng.uniform() < (bad_ ? leave_ : enter_)) bad_ = !bad_;
      const double u2 = rng.uniform();  // drawn in both states, so the sequence stays aligned
      return bad_ && u2 < 1.0;
    }
  }
  return false;
}

SimSpec normalise_sim_spec(SimSpec spec) {
  spec.loss_pct = std::min(std::max(spec.loss_pct, 0.0), 50.0);
  spec.seconds = std::clamp<std::uint64_t>(spec.seconds, 2, 30);
  return spec;
}

double estimate_mos(double p50_ms, double gap_pct) {
  const double d = p50_ms + 25.0;
  double id = 0.024 * d;
  if (d > 177.3) id += 0.11 * (d - 177.3);
  const double ie = 30.0 * std::log(1.0 + 15.0 * gap_pct / 100.0);
  const double r = std::clamp(93.2 - id - ie, 0.0, 100.0);
  return 1.0 + 0.035 * r + 0.000007 * r * (r - 60.0) * (100.0 - r);
}

Result<SimResult, std::string> audio_simulate(const SimSpec& given) {
  const SimSpec spec = normalise_sim_spec(given);  // idempotent: callers may pass it raw
  if (spec.frame_ms == 0) return Err{std::string("frameMs must be at least 1")};
  if (spec.frame_ms > kMaxFrameMs) {
    return Err{base::fill("frameMs above {} is not supported", std::to_string(kMaxFrameMs))};
  }
  if (spec.rtt_ms > kMaxSimDelayMs) {
    return Err{base::fill("rttMs above {} is not supported", std::to_string(kMaxSimDelayMs))};
  }
  if (spec.jitter_ms > kMaxSimDelayMs) {
    return Err{base::fill("jitterMs above {} is not supported", std::to_string(kMaxSimDelayMs))};
  }

  AudioEncoderConfig config;
  config.frame_ms = spec.frame_ms;
  config.bitrate = 96000;
  config.red_dist = std::max<std::uint32_t>(spec.red_dist, 1);
  config.expected_loss_pct = 10;
  config.complexity = 8;
  config.parity_every = spec.parity_every;
  config.voice = false;
  config.fec = spec.fec;
  config.red = spec.red;
  auto encoder = audio_encoder_new(config, kSimSessionKey);
  if (!encoder) return Err{encoder.error().message()};

  const std::uint64_t frame_us = std::uint64_t{spec.frame_ms} * 1000;
  JitterParams params;
  params.frame_us = frame_us;
  params.margin_us = 2000;
  params.max_delay_us = 200000;
  params.initial_delay_us = frame_us;
  params.low_quantile = 0.03;
  params.window = 100;
  params.loss_high = 0.02;
  params.loss_low = 0.004;
  params.adapt_every = 5;
  params.repair_headroom = true;
  auto receiver = audio_receiver_new(spec.frame_ms, derive_lane_key(kSimSessionKey, LANE_AUDIO), params);
  if (!receiver) return Err{receiver.error().message()};
  AudioEncoder& enc = *encoder;
  AudioReceiver& rx = *receiver;

  LossModel loss(spec.loss_pct, spec.burst);
  SplitMix64 rng(spec.seed);
  ToneState tone;  // 440 / 660 Hz, a click every 50 steps of 10 ms

  const std::uint64_t frames = spec.seconds * 1'000'000 / frame_us;
  const std::uint64_t jitter_us = spec.jitter_ms * 1000;
  const std::uint64_t one_way_us = (spec.rtt_ms / 2) * 1000;
  const std::uint64_t advance = std::max<std::uint64_t>(spec.frame_ms / 10, 1);
  const std::size_t frame_samples = static_cast<std::size_t>(spec.frame_ms) * 48;

  std::uint64_t last_arrival = 0;
  std::uint64_t sent = 0;
  std::uint64_t wire_lost = 0;
  std::vector<std::pair<std::uint64_t, Bytes>> in_flight;
  std::optional<Feedback> feedback;
  AudioFrame frame;
  std::vector<float> out;

  const std::stop_token stop = base::process_stop_token();
  for (std::uint64_t t = 0; t < frames + kExtraTicks; ++t) {
    // A check runs for seconds of CPU: it ends when the program closes.
    if (stop.stop_requested()) return Err{std::string("The audio check was stopped.")};
    const std::uint64_t end_us = (t + 1) * frame_us;
    if (t < frames) {
      const std::uint64_t start = kStartUs + t * frame_us;
      if (start >= kFirstMeasuredUs && (t * advance) % kMarkerPeriod == 0) rx.marker_sent.push_back(start);
      fill_test_tone(frame, tone, frame_samples, start);
      auto datagram = audio_encode_frame(enc, frame);
      if (!datagram) return Err{datagram.error().message()};
      std::optional<Bytes> parity = enc.take_parity_datagram();

      auto send = [&](Bytes&& d) {
        ++sent;
        if (loss.lost(rng)) {
          ++wire_lost;
          return;
        }
        const std::uint64_t delay = jitter_us > 0 ? rng.next() % (jitter_us + 1) : 0;
        const std::uint64_t arrival = std::max(last_arrival, kStartUs + end_us + one_way_us + delay);
        last_arrival = arrival;
        in_flight.emplace_back(arrival, std::move(d));
      };
      send(std::move(*datagram));
      if (parity) send(std::move(*parity));
    }

    std::stable_sort(in_flight.begin(), in_flight.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::uint64_t now = kStartUs + end_us + kDeliveryLagUs;
    std::size_t delivered = 0;
    while (delivered < in_flight.size() && in_flight[delivered].first <= now) {
      jitter_push(rx, in_flight[delivered].second, in_flight[delivered].first);
      ++delivered;
    }
    in_flight.erase(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(delivered));

    jitter_pull(rx, now, out);

    if (t % kFeedbackEvery == 0) {
      const bool adaptive = spec.red_dist == 0;
      if (adaptive || spec.feed_loss) {
        if (feedback) {
          if (adaptive) enc.set_red_distance(feedback->red);
          auto set = enc.set_expected_loss(feedback->loss);
          if (!set) return Err{set.error().message()};
        }
        feedback = take_feedback(rx.loss_avg());
      }
    }
    if (rx.next_index() >= frames) break;
  }

  rx.add_markers_missed(rx.marker_sent.size());
  rx.marker_sent.clear();

  SimResult result;
  std::vector<std::uint64_t> latencies = rx.marker_latencies();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    result.p50_ms = percentile(latencies, 0.5);
    result.p95_ms = percentile(latencies, 0.95);
  }
  const ReceiverCounters& c = rx.counters();
  const std::uint64_t repaired = c.red_repaired + c.parity_repaired + c.fec_repaired;
  const std::uint64_t total = c.in_order + repaired + c.concealed;
  if (total > 0) {
    result.gap_pct = static_cast<double>(c.concealed) * 100.0 / static_cast<double>(total);
    result.repaired_pct = static_cast<double>(repaired) * 100.0 / static_cast<double>(total);
  }
  if (result.p50_ms) result.mos = estimate_mos(*result.p50_ms, result.gap_pct);
  result.wire_loss_pct = static_cast<double>(wire_lost) * 100.0 / static_cast<double>(std::max<std::uint64_t>(sent, 1));
  result.kbps = static_cast<double>(enc.bytes_sent()) * 8.0 / static_cast<double>(spec.seconds * 1000);
  result.markers_seen = latencies.size();
  result.markers_missing = rx.markers_missed();
  result.max_plc_run = c.max_concealment_run;
  return result;
}

}  // namespace tr::audio
