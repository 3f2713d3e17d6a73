/*
 * Decides how many repair shards a video frame gets and builds them. `choose_repair_count` looks
 * for the smallest count whose failure chance, modelled by `fec_failure_probability`, meets a
 * target picked from the frame's size, flags and round trip. `build_repair_packets` then encodes
 * the frame's fragments into the count it is given. Nothing is kept between calls.
 */
#include "tr/media/fec_policy.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "tr/fec/fec.hpp"

namespace tr::media {
namespace {

// A divisor 1 - x is never allowed to reach 0.
constexpr double kMinDivisor = 1e-300;
// Burst lengths this close to 1 are single losses.
constexpr double kBurstEpsilon = 1e-9;
// Loss rates at or below this get no repair beyond the minimum.
constexpr double kNegligibleLoss = 0.000001;

// Squares the base once per bit of the exponent: for 5 (binary 101) it multiplies base^1 by
// base^4. An exponent of 0 gives 1.
double ipow(double base, std::size_t exp) {
  double result = 1.0;
  while (exp > 0) {
    if (exp & 1) result *= base;
    base *= base;
    exp >>= 1;
  }
  return result;
}

// Walks the binomial terms C(trials, i) p^i (1 - p)^(trials - i), i = 0, 1, ...
class BinomialTerms {
 public:
  BinomialTerms(std::size_t trials, double p)
      : trials_(trials), ratio_(p / std::max(1.0 - p, kMinDivisor)), term_(ipow(1.0 - p, trials)) {}
  double current() const { return term_; }
  void advance() {
    ++i_;
    // Each binomial coefficient follows from the one before, so no factorial can overflow: with 4
    // trials, going from i = 1 to 2 turns 4 into 4 * 3 / 2 = 6.
    term_ = term_ * static_cast<double>(trials_ - i_ + 1) / static_cast<double>(i_) * ratio_;
  }

 private:
  std::size_t trials_;
  double ratio_;
  double term_;
  std::size_t i_ = 0;
};

std::size_t ceil_size(double x) { return static_cast<std::size_t>(std::ceil(x)); }

}  // namespace

// The chance that a frame of n data and k repair shards loses more than k of them, with loss
// events starting at rate q and lasting b shards on average. For single losses with n = 2, k = 1,
// q = 0.1, the repairable part is 0.729 + 0.243, so the result is 0.028.
double fec_failure_probability(std::size_t n, std::size_t k, double q, double b) {
  const std::size_t total = n + k;
  if (b <= 1.0 + kBurstEpsilon) {
    if (k >= total) return 0.0;
    BinomialTerms events(total, q);
    double repairable = 0.0;
    for (std::size_t i = 0; i <= k; ++i) {
      repairable += events.current();
      if (i < k) events.advance();
    }
    return std::max(1.0 - repairable, 0.0);
  }

  // j loss events are repairable when their runs lose at most k shards in all,
  // which happens with probability P(Binomial(k, 1/b) >= j).
  const double run_end = 1.0 / b;
  BinomialTerms events(total, q);
  BinomialTerms run_ends(k, run_end);
  double below_j = 0.0;  // P(Binomial(k, 1/b) < j)
  double repairable = 0.0;
  for (std::size_t j = 0; j <= k; ++j) {
    // `below_j` is added to after this use, so it holds the terms before j. With k = 2 and b = 2,
    // one event fits with 1 - 0.25 = 0.75 and two with 1 - 0.75 = 0.25.
    const double fits = j == 0 ? 1.0 : std::max(1.0 - below_j, 0.0);
    repairable += events.current() * fits;
    below_j += run_ends.current();
    if (j < k) {
      events.advance();
      run_ends.advance();
    }
  }
  // Rounding can push the sum slightly above 1.
  return std::max(1.0 - repairable, 0.0);
}

std::size_t choose_repair_count(std::size_t n, std::uint8_t flags, const LossFigures& figures,
                                const FecConfig& config) {
  if (n == 0) return 0;
  const bool important = (flags & kImportantFrameFlags) != 0;
  const bool large = important || n >= config.small_frame_limit;
  double target = config.small_frame_target;
  if (large)
    target = config.large_frame_target;
  else if (figures.rtt_us > config.rtt_threshold_us)
    target = config.high_rtt_target;

  const double p = figures.loss;
  const bool high_loss = p >= config.loss_threshold;
  const double ratio = high_loss ? config.high_loss_ratio : config.low_loss_ratio;
  const std::size_t floor = high_loss ? config.high_loss_cap_floor : config.low_loss_cap_floor;
  // The cap bounds the search alone; a larger minimum still wins at the return.
  const std::size_t cap = std::max<std::size_t>({floor, ceil_size(ratio * static_cast<double>(n)), 1});

  std::size_t minimum = 0;
  if (large) minimum = std::max<std::size_t>(ceil_size(config.min_ratio * static_cast<double>(n)), 1);
  if (important) minimum = std::max(minimum, config.important_minimum);

  std::size_t k0 = 0;
  if (p > kNegligibleLoss) {
    const double b = std::max(figures.burst, 1.0);
    // A burst counts as one event, so the event rate is the loss rate over the burst length: 0.06
    // with bursts of 3 gives 0.02.
    const double q = std::min(p / b, 1.0);
    if (fec_failure_probability(n, cap, q, b) > target) {
      // Even the cap misses the target, so it is the best on offer.
      k0 = cap;
    } else {
      // Bisection relies on failure not rising with k, and `hi` always meets the target. With a
      // cap of 4 and 3 as the answer, mid = 2 fails and lo becomes 3, then mid = 3 passes and the
      // search ends.
      std::size_t lo = 0;
      std::size_t hi = cap;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (fec_failure_probability(n, mid, q, b) <= target)
          hi = mid;
        else
          lo = mid + 1;
      }
      k0 = lo;
    }
  }
  return std::max(minimum, k0);
}

// The fragments must all belong to one frame, in order, as the parity headers are copied from the
// first. A packet of another kind or a failed encode yields an empty list, never a partial one.
std::vector<proto::Packet> build_repair_packets(const std::vector<proto::Packet>& fragments, std::size_t k,
                                                std::size_t piece_size) {
  if (k == 0 || fragments.empty()) return {};
  const auto* first = fragments.front().get<proto::VideoFragment>();
  if (!first) return {};

  std::vector<base::ByteView> data;
  data.reserve(fragments.size());
  for (const auto& packet : fragments) {
    const auto* fragment = packet.get<proto::VideoFragment>();
    if (!fragment) return {};
    // A view of the payload, not a copy, so `fragments` must stay unchanged until the encode is
    // done.
    data.emplace_back(fragment->payload);
  }
  auto shards = fec::fec_encode(std::span<const base::ByteView>(data), k, piece_size, first->frame_len);
  if (!shards) return {};

  std::vector<proto::Packet> repair;
  repair.reserve(k);
  for (std::size_t j = 0; j < shards->size(); ++j) {
    proto::FecParity parity;
    parity.frame_id = first->frame_id;
    parity.capture_us = first->capture_us;
    parity.encode_done_us = first->encode_done_us;
    parity.data_count = static_cast<std::uint16_t>(fragments.size());
    parity.parity_index = static_cast<std::uint16_t>(j);
    parity.parity_count = static_cast<std::uint16_t>(k);
    parity.codec = first->codec;
    parity.flags = first->flags;
    parity.frame_len = first->frame_len;
    parity.shard = std::move((*shards)[j]);
    repair.push_back(proto::Packet{0, std::move(parity)});
  }
  return repair;
}

}  // namespace tr::media
