#pragma once
// The feeder's loop, the one way a table is fed and ticked.
//
// A table's owner hands it what arrived and ticks it at least every 5 ms.
// The order of the two matters: a tick judges time-outs by the clock, so a
// tick run while acknowledgements still wait unread behind the feeder takes
// a slow feeder for a lost peer, resends what was never lost and cuts the
// window the whole table shares. So once a tick is due the feeder first
// takes everything already waiting (bounded, so that the tick is never held
// up for long) and only then ticks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::stream {

// Where a feeder's datagrams come from (a link's lane, a test's pipe).
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  // Moves at most `max` received datagrams into `out` (empty on entry),
  // waiting at most `wait` for the first; returns how many it moved. A zero
  // wait only takes what is already there.
  virtual std::size_t take(std::vector<tr::base::Bytes>& out, std::size_t max, std::chrono::microseconds wait) = 0;
  // The buffers of datagrams the table is done with; `used` is left empty.
  virtual void give_back(std::vector<tr::base::Bytes>& used) = 0;
};

class StreamFeeder {
 public:
  // Wait for the first datagram of a round, and the most one batch takes.
  static constexpr std::chrono::microseconds kWait{5'000};
  // The same while a reader was left asleep with bytes to read: it is woken
  // when none came within this.
  static constexpr std::chrono::microseconds kIdleWait{200};
  static constexpr std::size_t kBatch = 256;
  // Bounds of the draining before a tick, in batches and in time.
  static constexpr std::size_t kMaxDrainBatches = 64;
  static constexpr std::uint64_t kMaxDrainUs = 2'000;
  // Bounds of the feeding before readers and writers are woken.
  static constexpr std::size_t kMaxWakeDelayBatches = 8;
  static constexpr std::uint64_t kMaxWakeDelayUs = 500;

  explicit StreamFeeder(std::shared_ptr<StreamTable> table);

  // One round: waits up to kWait for datagrams and feeds them; when a tick
  // is due (5 ms since the last), takes what is waiting first, then ticks.
  void step(FeedSource& source);

 private:
  // Feeds the batch in hand (the waiters it gives news are woken later).
  void feed(FeedSource& source);

  std::shared_ptr<StreamTable> table_;
  std::vector<tr::base::Bytes> batch_;
  std::uint64_t last_tick_ = 0;
};

}  // namespace tr::stream
