#pragma once
// The state one running transfer job shares with its lanes: which chunks are
// claimed or finished, their hashes, the first lane error, and the job's
// record with its speed window and report throttle. Everything mutable sits
// under one mutex, which is never held while a chunk moves nor while the
// progress callback runs.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/clock.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {

inline constexpr std::uint64_t kMaxLanes = 32;

// n = min(lanes, max(chunks, 1), 32); lanes 0 runs one lane.
std::uint64_t lane_count(std::uint64_t lanes, std::uint32_t total_chunks);
std::uint32_t chunk_count_of(std::uint64_t size, std::uint32_t chunk_size);

// A fresh running record for a file of `size` bytes.
TransferJob new_job_record(std::string id, TransferDirection direction, std::string local, std::string root,
                           std::string path, std::uint64_t size, std::uint32_t chunk_size, std::uint64_t lanes);

class TransferJobState {
 public:
  TransferJobState(TransferJob job, std::uint64_t size, std::uint32_t chunk_size, ProgressCallback progress,
                   const tr::base::Clock& clock = tr::base::MonotonicClock::instance());

  std::uint64_t size() const { return size_; }
  std::uint32_t chunk_size() const { return chunk_size_; }
  std::uint32_t total_chunks() const { return total_chunks_; }
  std::uint64_t chunk_len(std::uint32_t index) const;

  // The lowest free chunk, now claimed; none once an error is recorded.
  std::optional<std::uint32_t> claim();
  void give_up(std::uint32_t index);
  // Counts a finished chunk (skipped: the other side had it) and reports
  // when one is due.
  void finish_chunk(std::uint32_t index, std::string hash, bool skipped);
  // Only the first error stays.
  void record_error(std::string text);
  std::optional<std::string> take_error();

  // Runs `f` on the record under the mutex.
  template <class F>
  void update(F&& f) {
    std::lock_guard lk(mu_);
    f(job_);
  }
  // Sets the status (and the error text, when given), then reports. Paused,
  // cancelled and failed also zero the current rate.
  void set_status(JobStatus status, std::optional<std::string> error = std::nullopt);
  // A progress report: refreshes the rates and the estimate, then hands a
  // copy to the callback outside the mutex. Returns that copy.
  TransferJob report();
  TransferJob snapshot() const;

  // The hash of every chunk, an empty text for a missing one.
  std::vector<std::string> hashes() const;
  // Forgets a chunk the other side found bad, so the next pass sends it again.
  void reset_chunk(std::uint32_t index);
  // Whether a chunk was reset after a failed commit: such a chunk is sent
  // whatever the other side claimed to have when the upload began.
  bool was_reset(std::uint32_t index) const;

 private:
  TransferJob report_locked();

  const tr::base::Clock& clock_;
  const std::uint64_t start_us_;
  const ProgressCallback progress_;
  const std::uint64_t size_;
  const std::uint32_t chunk_size_;
  const std::uint32_t total_chunks_;

  mutable std::mutex mu_;
  TransferJob job_;
  std::vector<std::uint8_t> claims_;
  std::vector<std::optional<std::string>> hashes_;
  std::vector<std::uint8_t> reset_;
  std::optional<std::string> error_;
  std::uint64_t last_report_us_ = 0;
  std::uint64_t window_start_us_ = 0;
  std::uint64_t window_bytes_ = 0;
};

}  // namespace tr::files
