#include "tr/link/stream_pump.hpp"

#include <chrono>

#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::link {

namespace {
constexpr std::chrono::milliseconds kPumpWait{5};
constexpr std::uint64_t kTickPeriodUs = 5'000;
}  // namespace

void stream_pump_loop(LaneHandle lane, std::shared_ptr<stream::StreamTable> table) {
  // The pump clocks the streams (acks, the data they release, resends): held
  // up behind other work it stretches every round trip the window is sized
  // by, so it runs at the link thread's priority.
  base::raise_thread_priority();
  std::uint64_t last_tick = base::monotonic_us();
  std::vector<base::Bytes> batch;
  batch.reserve(1 + kPumpBatchExtra);
  while (!lane.stop || !lane.stop->load(std::memory_order_acquire)) {
    batch.clear();
    if (lane.inbound.pop_batch_wait(batch, 1 + kPumpBatchExtra, kPumpWait) > 0) {
      stream::rstream_on_datagrams(*table, batch);
      stream::stream_table_wake(*table);
      // The table has copied them: the buffers go back to be filled again.
      (void)lane.spares.push_all(batch, false);
    } else if (lane.inbound.disconnected()) {
      // The link thread has gone: nothing more will arrive, but the timer
      // must still run until the link stops, so wait the usual period.
      std::this_thread::sleep_for(kPumpWait);
    }
    std::uint64_t now = base::monotonic_us();
    if (now - last_tick >= kTickPeriodUs) {
      stream::rstream_tick(*table);
      last_tick = now;
    }
  }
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
