/*
 * Pins down what the bounded queue behind make_channel does when it is full, when one side has
 * left and when threads meet on it. The tests make channels of one to eight places, push through
 * the sender and judge by the returned result and by what the receiver then pops. Most steps run
 * on one thread, so short timeouts are meant to expire; a second thread appears where a push waits
 * for room or a doorbell is rung from elsewhere.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tr/link/link_channel.hpp"

namespace tr::link {
namespace {

using namespace std::chrono_literals;

// The two places go from holding 1, 2 to holding 2, 4: the 3 is refused, the 4 pushes out the 1,
// and the 5 finds no room in its millisecond because nobody pops meanwhile.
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
  // The queue of three already holds 0. Without eviction 1 and 2 fit and 3, 4, 5 are dropped; with
  // it 0, 1 and 2 go, so evicted counts items of the same batch as well as older ones.
  const Case cases[] = {
      {"newest dropped", false, {0, 1, 2}, 3, 0},
      {"oldest discarded instead", true, {3, 4, 5}, 0, 3},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<int>(3);
    ASSERT_EQ(tx.try_push(0), PushResult::Accepted);
    std::vector<int> batch = {1, 2, 3, 4, 5};
    const auto pushed = tx.push_all(batch, c.evict_oldest);
    // Accepted does not mean that the whole batch was queued; a caller learns of losses from
    // dropped and evicted.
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
    // The thread receives through its own copy of rx. The outer one stays open, so in the
    // undrained case the push meets a full queue and not a closed one after the thread has ended.
    std::thread consumer([&, rx = rx]() mutable {
      // pushing is read before the size: once it is false the push has returned, so an empty queue
      // is final. Read the other way round, items queued between the two reads could be left
      // behind.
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
  // disconnected needs both no sender and an empty queue, so it turns true once the 7 has been
  // popped.
  EXPECT_FALSE(rx3.disconnected()) << "queued items are still delivered";
  EXPECT_EQ(rx3.pop_wait(1s), 7);
  EXPECT_TRUE(rx3.disconnected());
  EXPECT_EQ(rx3.pop_wait(1s), std::nullopt) << "returns at once without senders";
}

// One consumer of two channels waits on one bell: a push on either wakes
// it, every way of pushing rings, a ring made before the wait is kept, and
// a full channel that queues nothing does not ring.
TEST(LinkChannel, ADoorbellWakesTheConsumerOfSeveralChannels) {
  auto [a_tx, a_rx] = make_channel<int>(1);
  auto b = make_channel<int>(8);
  ChannelSender<int>& b_tx = b.first;
  ChannelReceiver<int>& b_rx = b.second;
  auto bell = std::make_shared<Doorbell>();
  a_rx.set_doorbell(bell);
  b_rx.set_doorbell(bell);
  EXPECT_FALSE(bell->wait(1ms)) << "nothing queued yet";

  struct Case {
    const char* name;
    std::function<PushResult()> push;
  };
  std::vector<int> batch{1, 2};
  const Case cases[] = {
      {"try_push", [&] { return b_tx.try_push(1); }},
      {"push_evict_oldest", [&] { return b_tx.push_evict_oldest(1); }},
      {"push_wait", [&] { return b_tx.push_wait(1, 1ms); }},
      {"push_all", [&] { return b_tx.push_all(batch, false).result; }},
  };
  // The four pushes queue five items in eight places, so none is refused. A wait of zero can
  // report just a ring already made, and the second one shows that the two-item batch leaves a
  // single ring to collect.
  for (const Case& c : cases) {
    ASSERT_EQ(c.push(), PushResult::Accepted) << c.name;
    EXPECT_TRUE(bell->wait(0ms)) << c.name << ": rung before the wait";
    EXPECT_FALSE(bell->wait(0ms)) << c.name << ": the wait cleared it";
  }

  ASSERT_EQ(a_tx.try_push(1), PushResult::Accepted);
  // This uses up the ring of the accepted push, so the next wait answers for the refused one
  // alone.
  ASSERT_TRUE(bell->wait(0ms));
  EXPECT_EQ(a_tx.try_push(2), PushResult::Full);
  EXPECT_FALSE(bell->wait(0ms)) << "a refused push does not ring";

  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    (void)b_tx.try_push(9);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(bell->wait(10s)) << "a push from another thread wakes the wait";
  // Half the timeout, so the ring ended the wait and not the clock.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  later.join();
}

}  // namespace
}  // namespace tr::link
