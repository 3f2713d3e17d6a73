/*
 * Drives the two send limiters with made-up timestamps, so refills and waits come out exact
 * without sleeping. Pacer checks and spends in a single allow call, while SendBudget splits this
 * into allows, which refills and answers, and take, which spends without asking. Both let a
 * positive balance go into debt and then refuse until time has paid it back.
 */
#include "tr/media/pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr::media {
namespace {

TEST(PacerTest, StartsAtTwoAndAHalfTimesTheStartRateWithAFullBucket) {
  struct Case {
    std::string name;
    std::uint64_t start_bitrate;
    std::uint64_t rate;
    double balance;
  };
  // 8,000,000 * 2.5 is 20,000,000 bit/s, and the bucket holds 16 ms of that, 40,000 bytes. At
  // 1,000,000 bit/s 16 ms would be only 2,000 bytes, so the minimum of 2,400 applies.
  const std::vector<Case> cases = {
      {"eight megabit start", 8'000'000, 20'000'000, 40'000},
      {"five megabit start", 5'000'000, 12'500'000, 25'000},
      {"small rates keep two datagrams", 400'000, 1'000'000, 2400},
      {"zero still paces", 0, 1, 2400},
  };
  for (const auto& c : cases) {
    Pacer p(c.start_bitrate);
    EXPECT_EQ(p.rate(), c.rate) << c.name;
    EXPECT_DOUBLE_EQ(p.balance(), c.balance) << c.name;
  }
}

TEST(PacerTest, SpendsTheBalanceAndRefillsWithTime) {
  Pacer p(400'000);  // 1,000,000 bit/s: 125 bytes per ms, bucket 2400
  const std::uint64_t t0 = 5'000'000;
  struct Step {
    std::string name;
    std::uint64_t at_us;
    std::uint64_t size;
    bool allowed;
    double balance_after;
  };
  // The steps share one pacer, so their order matters. From -800, 4 ms add 500 bytes and leave
  // -300, still refused; 4 ms more give 200, and sending 100 leaves 100. A refused packet costs
  // nothing.
  const std::vector<Step> steps = {
      {"full bucket lets a packet go", t0, 1200, true, 1200},
      {"positive balance lets a larger one go into debt", t0, 2000, true, -800},
      {"debt refuses", t0, 100, false, -800},
      {"refill of 4 ms is not yet enough", t0 + 4'000, 100, false, -300},
      {"refill of 8 ms clears the debt", t0 + 8'000, 100, true, 100},
      {"a long pause refills only to the bucket size", t0 + 1'000'000, 0, true, 2400},
      {"a clock going back refills nothing", t0, 2400, true, 0},
      {"zero balance refuses", t0, 1, false, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(p.allow(s.at_us, s.size), s.allowed) << s.name;
    EXPECT_DOUBLE_EQ(p.balance(), s.balance_after) << s.name;
  }
}

TEST(PacerTest, WaitIsTheTimeToOneByteClamped) {
  struct Case {
    std::string name;
    std::uint64_t debt;
    std::uint64_t rate_bps;
    std::uint64_t wait;
  };
  // The wait runs until the balance reaches one byte, so a debt of 500 needs 501 bytes, 501 us at
  // one byte per us. The limits are 50 and 1,000 us.
  const std::vector<Case> cases = {
      {"deep debt waits at most a millisecond", 3000, 8'000'000, 1000},
      {"small debt waits at least 50 us", 10, 8'000'000, 50},
      {"middling debt waits its time", 500, 8'000'000, 501},
      {"slow rate still waits at most a millisecond", 1, 1, 1000},
  };
  for (const auto& c : cases) {
    Pacer p(0);
    p.set_rate(c.rate_bps);
    // Empty the bucket exactly, then go into debt.
    ASSERT_TRUE(p.allow(1'000, static_cast<std::uint64_t>(p.balance()) + c.debt)) << c.name;
    EXPECT_EQ(p.wait_us(), c.wait) << c.name;
  }
  // A pacer with balance to spare still reports the minimum wait, never zero.
  Pacer fresh(8'000'000);
  EXPECT_EQ(fresh.wait_us(), 50u);
}

TEST(PacingRateTest, FollowsTheControllerTarget) {
  // The target loses its fraction before it is multiplied; otherwise 8,000,000.7 would give
  // 20,000,001. The product is cut as well, 2.5 to 2, and a result of zero is raised to 1.
  EXPECT_EQ(pacing_rate_for(8'000'000.7), 20'000'000u);
  EXPECT_EQ(pacing_rate_for(1.0), 2u);
  EXPECT_EQ(pacing_rate_for(0.2), 1u);
}

}  // namespace
}  // namespace tr::media

namespace tr::media {
namespace {

TEST(SendBudgetTest, EveryPacketCountsAndTheBudgetRefillsNearTheTarget) {
  // Target 8,000,000 bit/s: the budget runs at 8,800,000 (1,100 bytes per ms)
  // and holds 50 ms of it, 55,000 bytes: a keyframe bursts no more than that
  // into the path's queue, the rest leaves at the budget's rate.
  SendBudget b(8'000'000);
  EXPECT_EQ(b.rate(), 8'800'000u);
  const std::uint64_t t0 = 1'000'000;
  ASSERT_TRUE(b.allows(t0));
  b.take(55'000);
  struct Step {
    const char* name;
    std::uint64_t at_us;
    bool allowed;
    std::uint64_t then_take;
  };
  // Each step asks first and spends afterwards, so a row starts from what the row before left. A
  // balance of exactly zero refuses.
  const Step steps[] = {
      {"the first burst spends the whole bucket", t0, false, 0},
      {"1 ms refills 1,100 bytes", t0 + 1'000, true, 1'100},
      {"an idle second refills only the 50 ms bucket", t0 + 1'001'000, true, 55'000},
      {"the bucket is spent", t0 + 1'001'000, false, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(b.allows(s.at_us), s.allowed) << s.name;
    b.take(s.then_take);
  }
  // The balance falls to -5,000 and 1 ms brings it to -3,900, which would take over 3.5 ms to
  // clear, hence the clamped wait. A further 3.7 ms add 4,070 bytes and leave 170.
  b.take(5'000);
  EXPECT_FALSE(b.allows(t0 + 1'002'000)) << "a packet larger than the balance puts it in debt";
  EXPECT_EQ(b.wait_us(), 1'000u) << "the wait is clamped to 1 ms";
  EXPECT_TRUE(b.allows(t0 + 1'002'000 + 3'700)) << "the 3,900-byte debt is gone after 3.7 ms";
}

TEST(SendBudgetTest, FollowsTheTargetWhenItChanges) {
  SendBudget b(8'000'000);
  // The budget stays at 1.1 times the new target, and a target of zero still leaves a rate of 1.
  b.set_rate(1'000'000);
  EXPECT_EQ(b.rate(), 1'100'000u);
  b.set_rate(0);
  EXPECT_EQ(b.rate(), 1u);
}

}  // namespace
}  // namespace tr::media
