#include "tr/stream/rstream_feeder.hpp"

#include "rstream_table.hpp"

namespace tr::stream {

namespace {
constexpr std::uint64_t kTickPeriodUs = 5'000;
}  // namespace

StreamFeeder::StreamFeeder(std::shared_ptr<StreamTable> table)
    : table_(std::move(table)), last_tick_(table_->now()) {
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
  if (source.take(batch_, kBatch, deferred ? kIdleWait : kWait) == 0) {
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
  if (tr::base::saturating_sub(now, last_tick_) < kTickPeriodUs) return;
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
