#pragma once
// The thread that feeds a lane's received datagrams into a reliable-stream
// table and drives the table's timer.

#include <atomic>
#include <memory>

#include "tr/link/media_link.hpp"

namespace tr::link {

inline constexpr std::size_t kMaxStreamPumps = 4;
inline constexpr std::size_t kPumpBatchExtra = 255;  // taken without waiting after the first

// Runs until the lane's stop flag (the link's) is raised, or `stop` when
// one is given.
void stream_pump_loop(LaneHandle lane, std::shared_ptr<stream::StreamTable> table,
                      std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace tr::link
