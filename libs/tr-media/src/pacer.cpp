/*
 * Two token buckets that decide when a packet may leave, counted in bytes and refilled from the
 * time between calls. Pacer charges the packet as it admits it, while SendBudget's check leaves
 * the charge to a separate step. Both admit while the balance is above zero, so one packet may
 * overdraw the bucket and later ones wait for the debt to be refilled.
 */
#include "tr/media/pacer.hpp"

#include <algorithm>
#include <cmath>

#include "tr/base/clock.hpp"

namespace tr::media {
namespace {

constexpr std::uint64_t kMinWaitUs = 50;
constexpr std::uint64_t kMaxWaitUs = 1000;

}  // namespace

std::uint64_t pacing_rate_for(double target_bps) {
  const double rate = std::floor(kPacingFactor * std::floor(std::max(target_bps, 0.0)));
  // At least 1, so a zero or negative target still gives a usable rate.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate));
}

Pacer::Pacer(std::uint64_t start_bitrate)
    : rate_(pacing_rate_for(static_cast<double>(start_bitrate))), balance_(capacity()) {}

double Pacer::capacity() const {
  return std::max(bytes_per_second() * static_cast<double>(window_us_) / 1e6, kMinBucketBytes);
}

bool Pacer::allow(std::uint64_t now_us, std::uint64_t wire_size) {
  // The first call adds no time, and a clock that steps back counts as zero elapsed.
  const std::uint64_t elapsed = refilled_ ? base::saturating_sub(now_us, last_refill_us_) : 0;
  refilled_ = true;
  last_refill_us_ = now_us;
  balance_ = std::min(balance_ + static_cast<double>(elapsed) * bytes_per_second() / 1e6, capacity());
  if (balance_ <= 0) return false;
  // With 100 bytes left, a 1200-byte packet passes and leaves -1100; the next call is refused
  // unless the refill lifts the balance above zero.
  balance_ -= static_cast<double>(wire_size);
  return true;
}

std::uint64_t Pacer::wait_us() const {
  if (balance_ > 0) return kMinWaitUs;
  // Time until the balance reaches one byte: -1100 at 1,000,000 bytes per second needs 1101 us,
  // which the clamp cuts to 1000, so callers must ask again after waiting.
  const double wait = std::ceil((1.0 - balance_) * 1e6 / bytes_per_second());
  const double bounded = std::clamp(wait, static_cast<double>(kMinWaitUs), static_cast<double>(kMaxWaitUs));
  return static_cast<std::uint64_t>(bounded);
}

SendBudget::SendBudget(std::uint64_t target_bps) : rate_(1), balance_(0) {
  set_rate(target_bps);
  balance_ = capacity();
}

void SendBudget::set_rate(std::uint64_t target_bps) {
  rate_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kSendBudgetFactor * static_cast<double>(target_bps)));
}

double SendBudget::capacity() const {
  return std::max(bytes_per_second() * static_cast<double>(kSendBudgetWindowUs) / 1e6, kMinBucketBytes);
}

bool SendBudget::allows(std::uint64_t now_us) {
  const std::uint64_t elapsed = refilled_ ? base::saturating_sub(now_us, last_refill_us_) : 0;
  refilled_ = true;
  last_refill_us_ = now_us;
  balance_ = std::min(balance_ + static_cast<double>(elapsed) * bytes_per_second() / 1e6, capacity());
  return balance_ > 0;
}

std::uint64_t SendBudget::wait_us() const {
  if (balance_ > 0) return kMinWaitUs;
  const double wait = std::ceil((1.0 - balance_) * 1e6 / bytes_per_second());
  return static_cast<std::uint64_t>(std::clamp(wait, static_cast<double>(kMinWaitUs), static_cast<double>(kMaxWaitUs)));
}

}  // namespace tr::media
