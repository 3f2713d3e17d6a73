#pragma once
// Moving a fixed amount of bytes over reliable streams between two tables,
// shared by the stream benchmarks so that the in-memory pipe and the sealed
// link are timed the same way.

#include <cstddef>
#include <memory>
#include <string>

#include "tr/base/result.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::bench {

// Seconds to move `total_bytes` from `from` to `to`, split evenly over
// `streams` streams, each with its own writer and reader thread. Both tables
// must already be fed and ticked. On the first failure both tables are failed
// so that every thread ends, and the failure's text is returned. With
// `cpu_seconds`, adds the process's CPU time over the same span (without
// making and ending the threads) to it.
base::Result<double, std::string> move_over_streams(const std::shared_ptr<stream::StreamTable>& from,
                                                    const std::shared_ptr<stream::StreamTable>& to, int streams,
                                                    std::size_t total_bytes, double* cpu_seconds = nullptr);

}  // namespace tr::bench
