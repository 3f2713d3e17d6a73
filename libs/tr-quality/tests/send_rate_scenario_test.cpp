// The controller against a simulated bottleneck: a link of fixed capacity
// with a drop-tail queue, in simulated time.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "tr/quality/send_rate.hpp"

namespace tr::quality {
namespace {

// Simulates a sender, a bottleneck link and the reports coming back on one simulated clock, to
// check how the controller behaves over many seconds. Each tick turns the current target rate into
// packets, works out at once when each one arrives or that it is dropped, and queues the result.
// Every 50 ms the known fates go to the controller, whose new target paces the following ticks and
// so closes the loop. Nothing is random, so a run repeats exactly; the tests sample the controller
// through a callback after each update.
constexpr std::uint64_t kPacketBytes = 1200;
constexpr std::uint64_t kTickUs = 5'000;
constexpr std::uint64_t kFeedbackEveryUs = 50'000;
constexpr std::uint64_t kPropagationUs = 20'000;

struct Sent {
  std::uint64_t send_us;
  std::uint64_t arrival_us;  // 0 when dropped at the queue
};

// Sender, bottleneck and feedback loop. The sender paces the controller's
// target rate in 5 ms ticks; the bottleneck serves packets one after the
// other at `capacity_bps` and drops those that find `queue_us` of backlog.
class Bottleneck {
 public:
  Bottleneck(std::uint64_t capacity_bps, std::uint64_t queue_us, std::uint64_t start_bps, std::uint64_t max_bps)
      : capacity_bps_(capacity_bps), queue_us_(queue_us), ctl_(start_bps, max_bps) {}

  void set_capacity(std::uint64_t bps) { capacity_bps_ = bps; }
  const SendRateController& controller() const { return ctl_; }
  std::uint64_t now_us() const { return now_; }
  std::uint64_t last_queue_delay_us() const { return last_queue_delay_; }
  std::uint64_t delivered_bytes() const { return delivered_bytes_; }

  // Runs until `until_us`, calling `observe` after every controller update.
  template <class F>
  void run_until(std::uint64_t until_us, F&& observe) {
    while (now_ < until_us) {
      now_ += kTickUs;
      send_tick();
      if (now_ % kFeedbackEveryUs == 0) {
        feedback();
        observe(*this);
      }
    }
  }

 private:
  void send_tick() {
    // Bits too few for a packet carry over to the next tick. At a steady 2 Mbit/s a tick earns
    // 10,000 bits, sends one packet of 9,600 and keeps 400, so one extra packet goes out every 24
    // ticks.
    budget_bits_ += ctl_.target_rate * static_cast<double>(kTickUs) / 1e6;
    const std::uint64_t tick_start = now_ - kTickUs;
    std::uint64_t n = 0;
    while (budget_bits_ >= kPacketBytes * 8) {
      budget_bits_ -= kPacketBytes * 8;
      // Packets of a tick leave 100 us apart. Even at 20 Mbit/s a tick holds at most 11, so send
      // times stay in order and do not wrap.
      const std::uint64_t send = tick_start + (n++ * 100) % kTickUs;
      const std::uint64_t backlog = link_free_at_ > send ? link_free_at_ - send : 0;
      if (backlog > queue_us_) {
        sent_.push_back({send, 0});
        continue;
      }
      // At 4 Mbit/s a packet takes 2,400 us, at 2 Mbit/s 4,800 us. The capacity is read per
      // packet, so a change leaves packets already queued on their old schedule.
      const std::uint64_t service = kPacketBytes * 8 * 1'000'000 / capacity_bps_;
      link_free_at_ = std::max(link_free_at_, send) + service;
      // Includes the packet's own service time but not the propagation, so an idle link at 4
      // Mbit/s reads 2,400 us, not 0. A drop leaves the last value standing.
      last_queue_delay_ = link_free_at_ - send;
      sent_.push_back({send, link_free_at_ + kPropagationUs});
    }
  }

  // Reports every packet whose fate is known: arrivals up to now, and drops
  // sent before the newest reported arrival.
  void feedback() {
    std::vector<FeedbackSample> samples;
    std::uint64_t lost = 0;
    std::uint64_t expected = 0;
    while (!sent_.empty()) {
      const Sent& p = sent_.front();
      // Reported packets have left the deque, so any arrival found here was sent after this drop.
      // Until there is one the drop waits, as a receiver notices a gap only from a later packet.
      if (p.arrival_us == 0) {
        const bool later_arrived = std::any_of(
            sent_.begin(), sent_.end(), [&](const Sent& q) { return q.arrival_us != 0 && q.arrival_us <= now_; });
        if (!later_arrived) break;
        ++lost;
        ++expected;
      } else if (p.arrival_us <= now_) {
        samples.push_back({p.send_us, p.arrival_us, kPacketBytes});
        delivered_bytes_ += kPacketBytes;
        ++expected;
      } else {
        break;
      }
      sent_.pop_front();
    }
    // Called even when nothing was reported, so the controller's clock still advances every 50 ms.
    send_rate_update(ctl_, now_, samples, lost, expected);
  }

  std::uint64_t capacity_bps_;
  std::uint64_t queue_us_;
  SendRateController ctl_;
  std::uint64_t now_ = 0;
  double budget_bits_ = 0;
  std::uint64_t link_free_at_ = 0;
  std::uint64_t last_queue_delay_ = 0;
  std::uint64_t delivered_bytes_ = 0;
  std::deque<Sent> sent_;
};

// Figures of one stretch of simulated time.
struct Stretch {
  double sum_target = 0;
  double max_target = 0;
  std::uint64_t updates = 0;
  std::uint64_t max_queue_us = 0;
  void add(const Bottleneck& s) {
    sum_target += s.controller().target_rate;
    max_target = std::max(max_target, s.controller().target_rate);
    max_queue_us = std::max(max_queue_us, s.last_queue_delay_us());
    ++updates;
  }
  // Needs at least one `add` first; without updates this divides 0 by 0.
  double mean_target() const { return sum_target / static_cast<double>(updates); }
};

constexpr std::uint64_t kSecond = 1'000'000;

TEST(SendRateScenario, SettlesBelowAFixedCapacity) {
  constexpr double kCapacity = 4'000'000;
  Bottleneck b(4'000'000, 400'000, 2'000'000, 20'000'000);

  // Growing 8 % a second from half the capacity reaches it after about 9 s.
  b.run_until(8 * kSecond, [](const Bottleneck&) {});
  EXPECT_EQ(b.controller().decreases, 0u) << "no backoff while below the capacity";
  b.run_until(12 * kSecond, [](const Bottleneck&) {});
  EXPECT_GE(b.controller().decreases, 1u) << "the queue growth past the capacity was detected";

  b.run_until(20 * kSecond, [](const Bottleneck&) {});
  const std::uint64_t delivered_before = b.delivered_bytes();
  Stretch tail;
  b.run_until(60 * kSecond, [&](const Bottleneck& s) { tail.add(s); });
  EXPECT_LT(tail.mean_target(), kCapacity);
  EXPECT_GT(tail.mean_target(), 0.8 * kCapacity);
  EXPECT_LT(tail.max_target, 1.1 * kCapacity);
  EXPECT_LT(tail.max_queue_us, 100'000u) << "the queue never builds up for long";
  const double delivered_bps = static_cast<double>(b.delivered_bytes() - delivered_before) * 8 / 40;
  EXPECT_GT(delivered_bps, 0.8 * kCapacity);
  EXPECT_EQ(b.controller().loss_events, 0u);
  EXPECT_GE(b.controller().decreases, 4u) << "probing keeps finding the capacity";
}

TEST(SendRateScenario, BacksOffWhenTheCapacityDrops) {
  constexpr double kNewCapacity = 2'000'000;
  Bottleneck b(4'000'000, 400'000, 2'000'000, 20'000'000);
  b.run_until(30 * kSecond, [](const Bottleneck&) {});
  const std::uint64_t decreases_before = b.controller().decreases;

  // An unchanged 4 Mbit/s would now add a second of backlog every second and fill the 400 ms queue
  // in 0.4 s.
  b.set_capacity(2'000'000);
  b.run_until(32 * kSecond, [](const Bottleneck&) {});
  EXPECT_LT(b.controller().target_rate, kNewCapacity) << "sustained delay growth lowers the rate";
  EXPECT_GT(b.controller().decreases, decreases_before);
  b.run_until(35 * kSecond, [](const Bottleneck&) {});
  EXPECT_LT(b.last_queue_delay_us(), 50'000u) << "the queue drained";

  Stretch tail;
  b.run_until(50 * kSecond, [&](const Bottleneck& s) { tail.add(s); });
  EXPECT_LT(tail.mean_target(), kNewCapacity);
  EXPECT_GT(tail.mean_target(), 0.75 * kNewCapacity);
  EXPECT_LT(tail.max_queue_us, 100'000u);
}

TEST(SendRateScenario, RisesToTheMaximumOnAWideLink) {
  // A packet takes 96 us at 100 Mbit/s, less than the 100 us between sends, so no queue forms and
  // the delay stays flat. Growing 8 % a second, 2 Mbit/s needs about 18 s to reach 8 Mbit/s.
  Bottleneck b(100'000'000, 400'000, 2'000'000, 8'000'000);
  b.run_until(30 * kSecond, [](const Bottleneck&) {});
  EXPECT_EQ(b.controller().target_rate, 8'000'000);
  EXPECT_EQ(b.controller().decreases, 0u);
}

}  // namespace
}  // namespace tr::quality
