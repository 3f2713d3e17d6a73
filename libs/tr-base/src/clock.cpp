#include "tr/base/clock.hpp"

#include <ctime>

namespace tr::base {
namespace {
std::uint64_t read_us(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

std::uint64_t monotonic_us() { return read_us(CLOCK_MONOTONIC); }
std::uint64_t uptime_us() { return read_us(CLOCK_MONOTONIC); }
std::int64_t unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

const MonotonicClock& MonotonicClock::instance() {
  // Never destroyed: detached threads (stream pumps of a link that is going
  // away) may still read the clock while the process runs its exit handlers.
  static const MonotonicClock* const clock = new MonotonicClock;
  return *clock;
}

}  // namespace tr::base
