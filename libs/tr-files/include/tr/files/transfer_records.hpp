#pragma once
// The records every file transfer shares: the options a job obeys, the record
// through which a running job reports and the user interface shows it, and
// the callback that carries that record out of the job.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/files/frame.hpp"
#include "tr/files/messages.hpp"

namespace tr::files {

inline constexpr std::uint32_t kMinChunkSize = 65'536;
inline constexpr std::uint32_t kMaxChunkSize = 67'108'864;

// Fields in their declared order: an options array is read by position.
struct TransferOpts {
  std::uint32_t chunk_size = 4'194'304;
  std::uint64_t lanes = 4;
  ConflictPolicy conflict = ConflictPolicy::Overwrite;
  bool delta = true;
  VerifyMode verify = VerifyMode::Chunks;
  std::uint32_t max_retries = 5;
  std::uint64_t reconnect_secs = 60;
  bool cdc = true;
  bool operator==(const TransferOpts&) const = default;
};

// 65,536 .. 67,108,864 bytes.
constexpr std::uint32_t bound_chunk_size(std::uint32_t n) {
  return n < kMinChunkSize ? kMinChunkSize : (n > kMaxChunkSize ? kMaxChunkSize : n);
}

// The most chunks an upload can have: its "putCommit" lists every chunk's
// hash (64 digits, two quotes and a comma each) and must fit in one frame,
// with room left for the rest of the message.
inline constexpr std::uint64_t kMaxCommitChunks = (kMaxFrameJson - 1024) / 67;
// The largest upload any chunk size can commit.
inline constexpr std::uint64_t kMaxCommittableSize = kMaxCommitChunks * kMaxChunkSize;

// The chunk size an upload of `size` bytes uses when `wanted` was asked for:
// `wanted` within bounds, raised in whole 64 KiB steps when its commit would
// not fit in one frame (up to the largest chunk size).
constexpr std::uint32_t upload_chunk_size(std::uint64_t size, std::uint32_t wanted) {
  const std::uint64_t c = bound_chunk_size(wanted);
  if ((size + c - 1) / c <= kMaxCommitChunks) return static_cast<std::uint32_t>(c);
  std::uint64_t need = (size + kMaxCommitChunks - 1) / kMaxCommitChunks;
  need = (need + kMinChunkSize - 1) / kMinChunkSize * kMinChunkSize;
  return static_cast<std::uint32_t>(need < kMaxChunkSize ? need : kMaxChunkSize);
}

// The order matters: a status later than Running is a final (or paused) one.
enum class JobStatus { Queued, Running, Paused, Done, Failed, Cancelled, Skipped };
enum class TransferDirection { Upload, Download };

std::string_view job_status_name(JobStatus s);
std::string_view direction_name(TransferDirection d);
std::optional<TransferDirection> parse_direction(std::string_view s);

struct TransferJob {
  std::string id;
  TransferDirection direction = TransferDirection::Upload;
  std::string name;
  std::string local;
  std::string root;
  std::string path;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t done_chunks = 0;
  std::uint64_t lanes = 0;
  double bps = 0;
  double avg_bps = 0;
  std::optional<double> eta_secs;
  JobStatus status = JobStatus::Queued;
  std::optional<std::string> error;
  std::uint64_t retries = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t cdc_reused_bytes = 0;
  std::optional<std::string> root_hash;
  double elapsed_secs = 0;
};

// Called by a running job with a copy of its record, never under the job's lock.
using ProgressCallback = std::function<void(const TransferJob&)>;

// One JSON object with the 23 keys in record order; floats that are not
// finite are written as null.
tr::base::Json write_transfer_job(const TransferJob& job);
tr::base::Json write_job_list(const std::vector<TransferJob>& jobs);

}  // namespace tr::files
