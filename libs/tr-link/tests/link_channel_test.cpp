#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tr/link/link_channel.hpp"

namespace tr::link {
namespace {

using namespace std::chrono_literals;

TEST(LinkChannel, FullQueueRules) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_push(1), PushResult::Accepted);
  EXPECT_EQ(tx.try_push(2), PushResult::Accepted);
  EXPECT_EQ(tx.try_push(3), PushResult::Full) << "new item dropped";
  EXPECT_EQ(tx.push_evict_oldest(4), PushResult::Accepted) << "oldest discarded instead";
  EXPECT_EQ(tx.push_wait(5, 1ms), PushResult::Full);
  EXPECT_EQ(rx.try_pop(), 2);
  EXPECT_EQ(rx.try_pop(), 4);
  EXPECT_EQ(rx.try_pop(), std::nullopt);
}

TEST(LinkChannel, BatchPushKeepsOrderAndTheFullQueueRules) {
  struct Case {
    const char* name;
    bool evict_oldest;
    std::vector<int> expected;
    std::size_t dropped;
    std::size_t evicted;
  };
  const Case cases[] = {
      {"newest dropped", false, {0, 1, 2}, 3, 0},
      {"oldest discarded instead", true, {3, 4, 5}, 0, 3},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<int>(3);
    ASSERT_EQ(tx.try_push(0), PushResult::Accepted);
    std::vector<int> batch = {1, 2, 3, 4, 5};
    const auto pushed = tx.push_all(batch, c.evict_oldest);
    EXPECT_EQ(pushed.result, PushResult::Accepted) << c.name;
    EXPECT_EQ(pushed.dropped, c.dropped) << c.name;
    EXPECT_EQ(pushed.evicted, c.evicted) << c.name;
    std::vector<int> got;
    EXPECT_EQ(rx.pop_batch_wait(got, 10, 1ms), c.expected.size()) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
  auto [tx, rx] = make_channel<int>(3);
  rx.reset();
  std::vector<int> batch = {1};
  EXPECT_EQ(tx.push_all(batch, false).result, PushResult::Closed);
}

TEST(LinkChannel, WaitingBatchPushQueuesWhatFindsRoomBeforeTheDeadline) {
  struct Case {
    const char* name;
    bool drained;  // a consumer takes items while the push waits
    std::size_t dropped;
  };
  const Case cases[] = {
      {"a draining consumer makes room for every item", true, 0},
      {"nobody drains: what finds no room by the deadline is dropped", false, 3},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<int>(2);
    std::vector<int> got;
    std::atomic<bool> pushing{true};
    std::thread consumer([&, rx = rx] () mutable {
      while (c.drained && (pushing || rx.size() > 0)) {
        if (rx.try_pop_batch(got, 1) == 0) std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<int> batch = {1, 2, 3, 4, 5};
    const auto pushed = tx.push_all_wait(batch, std::chrono::steady_clock::now() + (c.drained ? 10s : 50ms));
    pushing = false;
    consumer.join();
    if (!c.drained) rx.try_pop_batch(got, 10);
    EXPECT_EQ(pushed.result, PushResult::Accepted) << c.name;
    EXPECT_EQ(pushed.dropped, c.dropped) << c.name;
    const std::vector<int> expected = c.drained ? std::vector<int>{1, 2, 3, 4, 5} : std::vector<int>{1, 2};
    EXPECT_EQ(got, expected) << c.name << ": in order, nothing twice";
  }
  auto [tx, rx] = make_channel<int>(1);
  rx.reset();
  std::vector<int> batch = {1, 2};
  EXPECT_EQ(tx.push_all_wait(batch, std::chrono::steady_clock::now() + 10s).result, PushResult::Closed)
      << "returns at once without receivers";
}

TEST(LinkChannel, EndsNoticeTheOtherSideLeaving) {
  auto [tx, rx] = make_channel<int>(4);
  auto rx2 = rx;
  rx.reset();
  EXPECT_EQ(tx.try_push(1), PushResult::Accepted) << "a clone still receives";
  rx2.reset();
  EXPECT_EQ(tx.try_push(2), PushResult::Closed);
  EXPECT_FALSE(tx.has_receivers());

  auto [tx3, rx3] = make_channel<int>(4);
  ASSERT_EQ(tx3.try_push(7), PushResult::Accepted);
  tx3.reset();
  EXPECT_FALSE(rx3.disconnected()) << "queued items are still delivered";
  EXPECT_EQ(rx3.pop_wait(1s), 7);
  EXPECT_TRUE(rx3.disconnected());
  EXPECT_EQ(rx3.pop_wait(1s), std::nullopt) << "returns at once without senders";
}

}  // namespace
}  // namespace tr::link
