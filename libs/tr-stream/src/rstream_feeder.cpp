#include "tr/stream/rstream_feeder.hpp"

#include <algorithm>

#include "rstream_table.hpp"

namespace tr::stream {

namespace {
constexpr std::uint64_t kTickPeriodUs = 5'000;
}  // namespace

StreamFeeder::StreamFeeder(std::shared_ptr<StreamTable> table) : table_(std::move(table)), last_tick_(table_->now()) {
  batch_.reserve(kBatch);
}

void StreamFeeder::feed(FeedSource& source) {
  rstream_on_datagrams(*table_, batch_);
  source.give_back(batch_);
  batch_.clear();
}

void StreamFeeder::step(FeedSource& source) {
  batch_.clear();
  // A reader left asleep with bytes to read is woken once nothing more has
  // come for a moment, not at the next tick.
  const bool deferred = table_->any_deferred();
  std::chrono::microseconds wait = deferred ? kIdleWait : kWait;
  // A loss falls due before then: wake for it rather than leave the hole
  // open until the next ack or tick.
  const std::uint64_t due = rstream_recover_due(*table_);
  if (due != UINT64_MAX) {
    const std::uint64_t until = tr::base::saturating_sub(due, table_->now());
    wait = std::min(wait, std::chrono::microseconds(until));
  }
  if (source.take(batch_, kBatch, wait) == 0) {
    if (deferred) table_->wake_deferred(true);
  } else {
    // A full batch means more are waiting: those are fed before the readers
    // and writers are woken, so that each wakes once for all of it rather
    // than for every batch (a wake costs the feeder more than a batch's
    // bookkeeping), bounded so that none waits long.
    const std::uint64_t start = table_->now();
    for (std::size_t i = 1; batch_.size() == kBatch && i < kMaxWakeDelayBatches &&
                            tr::base::saturating_sub(table_->now(), start) < kMaxWakeDelayUs;
         ++i) {
      feed(source);
      if (source.take(batch_, kBatch, std::chrono::microseconds(0)) == 0) break;
    }
    if (!batch_.empty()) feed(source);
    stream_table_wake(*table_);
  }
  const std::uint64_t now = table_->now();
  if (tr::base::saturating_sub(now, last_tick_) < kTickPeriodUs) {
    if (rstream_recover_due(*table_) <= now) rstream_recover(*table_);
    return;
  }
  // Acks already here are news the tick must see before it judges any
  // segment lost.
  for (std::size_t i = 0; i < kMaxDrainBatches && tr::base::saturating_sub(table_->now(), now) < kMaxDrainUs; ++i) {
    if (source.take(batch_, kBatch, std::chrono::microseconds(0)) == 0) break;
    feed(source);
  }
  stream_table_wake(*table_);
  rstream_tick(*table_);
  last_tick_ = table_->now();
}

}  // namespace tr::stream
