#pragma once
// Clocks. Link and media times are microseconds of the monotonic clock;
// stored times are milliseconds since the Unix epoch.

#include <atomic>
#include <cstdint>

namespace tr::base {

// Monotonic clock (CLOCK_MONOTONIC), microseconds.
std::uint64_t monotonic_us();
// The engine clock, microseconds: it stamps frames, input events and audio,
// and is what the user interface reads as the engine's time. It is the
// monotonic clock too (stands still while the computer sleeps): the link
// measures the peer's clock offset on it, and the web views' performance
// clock runs on it, so a time stamped here, moved to the other computer or
// compared with the page's, is on one clock and its differences are ages.
std::uint64_t uptime_us();
// Wall clock, milliseconds since the Unix epoch.
std::int64_t unix_ms();

// a - b, or 0 when b is later: time differences never go negative.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A clock that can be swapped for a manual one in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_us() const = 0;
};

class MonotonicClock final : public Clock {
 public:
  std::uint64_t now_us() const override { return monotonic_us(); }
  static const MonotonicClock& instance();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_us = 1'000'000) : now_(start_us) {}
  std::uint64_t now_us() const override { return now_.load(std::memory_order_acquire); }
  void set_us(std::uint64_t t) { now_.store(t, std::memory_order_release); }
  void advance_us(std::uint64_t d) { now_.fetch_add(d, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace tr::base
