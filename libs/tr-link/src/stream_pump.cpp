#include "tr/link/stream_pump.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "tr/base/thread.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_feeder.hpp"

namespace tr::link {

namespace {

// The lane's received payloads as a feeder takes them.
class LaneSource final : public stream::FeedSource {
 public:
  explicit LaneSource(LaneHandle& lane) : lane_(lane) {}
  std::size_t take(std::vector<base::Bytes>& out, std::size_t max, std::chrono::microseconds wait) override {
    if (wait.count() == 0) return lane_.inbound.try_pop_batch(out, max);
    if (std::size_t n = lane_.inbound.pop_batch_wait(out, max, wait)) return n;
    // The link thread has gone: nothing more will arrive, but the timer
    // must still run until the link stops, so wait the usual period.
    if (lane_.inbound.disconnected()) std::this_thread::sleep_for(wait);
    return 0;
  }
  // The table has copied them: the buffers go back to be filled again.
  void give_back(std::vector<base::Bytes>& used) override {
    (void)lane_.spares.push_all(used, false);
    used.clear();
  }

 private:
  LaneHandle& lane_;
};

}  // namespace

void stream_pump_loop(LaneHandle lane, std::shared_ptr<stream::StreamTable> table,
                      std::shared_ptr<std::atomic<bool>> stop) {
  // The pump clocks the streams (acks, the data they release, resends): held
  // up behind other work it stretches every round trip the window is sized
  // by, so it runs at the link thread's priority.
  base::raise_thread_priority();
  static_assert(stream::StreamFeeder::kBatch == 1 + kPumpBatchExtra);
  LaneSource source(lane);
  stream::StreamFeeder feeder(std::move(table));
  auto stopped = [&] {
    return (stop && stop->load(std::memory_order_acquire)) || (lane.stop && lane.stop->load(std::memory_order_acquire));
  };
  while (!stopped()) feeder.step(source);
}

base::Result<void, std::string> link_start_stream_pump(MediaLink& link, Lane lane,
                                                       std::shared_ptr<stream::StreamTable> table) {
  if (!payload_lane_index(lane)) return base::Err{std::string("stream pumps run on the payload lanes only")};
  std::lock_guard lock(link.pumps_mutex);
  if (link.pumps.size() >= kMaxStreamPumps) return base::Err{std::string("this link already runs four stream pumps")};
  auto thread = base::spawn_named("tr-files-chan", [lane = link_lane(link, lane), table = std::move(table)]() mutable {
    stream_pump_loop(std::move(lane), std::move(table));
  });
  if (!thread) return base::Err{"Could not start the session thread: " + thread.error()};
  link.pumps.push_back(std::move(*thread));
  return base::ok_result;
}

}  // namespace tr::link
