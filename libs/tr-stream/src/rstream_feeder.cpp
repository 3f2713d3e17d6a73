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
  stream_table_wake(*table_);
  source.give_back(batch_);
  batch_.clear();
}

void StreamFeeder::step(FeedSource& source) {
  batch_.clear();
  if (source.take(batch_, kBatch, kWait) > 0) feed(source);
  const std::uint64_t now = table_->now();
  if (tr::base::saturating_sub(now, last_tick_) < kTickPeriodUs) return;
  // Acks already here are news the tick must see before it judges any
  // segment lost.
  for (std::size_t i = 0; i < kMaxDrainBatches && tr::base::saturating_sub(table_->now(), now) < kMaxDrainUs; ++i) {
    if (source.take(batch_, kBatch, std::chrono::microseconds(0)) == 0) break;
    feed(source);
  }
  rstream_tick(*table_);
  last_tick_ = table_->now();
}

}  // namespace tr::stream
