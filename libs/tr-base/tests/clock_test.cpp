#include "tr/base/clock.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

// Frame and input stamps are compared with the link's times and the page's
// clock: the engine clock must be the monotonic clock itself, not one that
// runs beside it (the raw clock differs from it by whatever NTP has slewed).
TEST(Clock, TheEngineClockIsTheMonotonicClock) {
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t before = monotonic_us();
    const std::uint64_t engine = uptime_us();
    const std::uint64_t after = monotonic_us();
    ASSERT_LE(before, engine);
    ASSERT_LE(engine, after);
  }
}

}  // namespace
}  // namespace tr::base
