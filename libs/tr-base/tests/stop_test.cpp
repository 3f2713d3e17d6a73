/*
 * Checks that sleep_unless_stopped returns true when its time runs out and false when a stop is
 * asked for.
 */
#include "tr/base/stop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

namespace tr::base {
namespace {

using namespace std::chrono_literals;

TEST(Stop, ASleepEndsWhenItsStopIsAsked) {
  std::stop_source stop;
  EXPECT_TRUE(sleep_unless_stopped(1ms, stop.get_token())) << "a short sleep runs out";
  auto sleeping = std::async(std::launch::async, [&] { return sleep_unless_stopped(1h, stop.get_token()); });
  // The request may land before the other thread has begun to sleep; the result must be false
  // either way.
  stop.request_stop();
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready) << "the sleep went on";
  EXPECT_FALSE(sleeping.get());
  EXPECT_FALSE(sleep_unless_stopped(1h, stop.get_token())) << "once stopped, no sleep at all";
}

}  // namespace
}  // namespace tr::base
