/*
 * Tracks one file transfer that is split into chunks and worked on by several threads, with the
 * shared state behind one mutex. A worker claims an index, then either finishes it or gives it up,
 * and a finished chunk can be reopened by a reset. Each step updates the job record, and copies of
 * that record go to the progress callback. A recorded error stops further claims until it is
 * taken.
 */
#include "tr/files/transfer_state.hpp"

#include <algorithm>

namespace tr::files {

namespace {
constexpr std::uint64_t kSpeedWindowUs = 500'000;
constexpr std::uint64_t kReportGapUs = 100'000;
}  // namespace

// More lanes than chunks would have nothing to do: 8 lanes for 3 chunks come down to 3 at most. An
// empty file still gets one lane.
std::uint64_t lane_count(std::uint64_t lanes, std::uint32_t total_chunks) {
  if (lanes == 0) return 1;
  return std::min({lanes, std::max<std::uint64_t>(total_chunks, 1), kMaxLanes});
}

std::uint32_t chunk_count_of(std::uint64_t size, std::uint32_t chunk_size) {
  if (chunk_size == 0) return 0;
  // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3, and an empty file gives 0.
  return static_cast<std::uint32_t>((size + chunk_size - 1) / chunk_size);
}

TransferJob new_job_record(std::string id, TransferDirection direction, std::string local, std::string root,
                           std::string path, std::uint64_t size, std::uint32_t chunk_size, std::uint64_t lanes) {
  TransferJob j;
  j.id = std::move(id);
  j.direction = direction;
  // The name is the last component of the local path.
  std::string_view l = local;
  while (l.size() > 1 && l.back() == '/') l.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/b/" gives "b". A lone "/" survives the loop and gives
  // an empty name.
  auto slash = l.rfind('/');
  j.name = std::string(slash == std::string_view::npos ? l : l.substr(slash + 1));
  // Moved only after the name is copied out, because l is a view into this string.
  j.local = std::move(local);
  j.root = std::move(root);
  j.path = std::move(path);
  j.total_bytes = size;
  j.total_chunks = chunk_count_of(size, chunk_size);
  j.lanes = lanes;
  j.status = JobStatus::Running;
  return j;
}

// The chunk count is worked out again from size and chunk_size, so both must be the values the job
// record was made with.
TransferJobState::TransferJobState(TransferJob job, std::uint64_t size, std::uint32_t chunk_size,
                                   ProgressCallback progress, const tr::base::Clock& clock)
    : clock_(clock),
      start_us_(clock.now_us()),
      progress_(std::move(progress)),
      size_(size),
      chunk_size_(chunk_size),
      total_chunks_(chunk_count_of(size, chunk_size)),
      job_(std::move(job)),
      claims_(total_chunks_, 0),
      hashes_(total_chunks_),
      reset_(total_chunks_, 0),
      window_start_us_(start_us_) {}

// The last chunk may be short: with 10 bytes in chunks of 4, index 2 starts at 8 and has 2 bytes,
// while index 3 starts past the end and has 0. The offset is computed in 64 bits so that it can't
// wrap for large files.
std::uint64_t TransferJobState::chunk_len(std::uint32_t index) const {
  std::uint64_t off = std::uint64_t{index} * chunk_size_;
  if (off >= size_) return 0;
  return std::min<std::uint64_t>(chunk_size_, size_ - off);
}

// Hands out the lowest free index. An empty result means either that no chunk is free or that an
// error is recorded.
std::optional<std::uint32_t> TransferJobState::claim() {
  std::lock_guard lk(mu_);
  if (error_) return std::nullopt;
  for (std::uint32_t i = 0; i < total_chunks_; ++i) {
    if (claims_[i] == 0) {
      claims_[i] = 1;
      return i;
    }
  }
  return std::nullopt;
}

// Frees the claim and leaves the counters alone, so it suits a chunk that was not finished;
// reset_chunk is for one that was.
void TransferJobState::give_up(std::uint32_t index) {
  std::lock_guard lk(mu_);
  if (index < total_chunks_) claims_[index] = 0;
}

// Expects one call per claimed chunk, since the counters go up on each call.
void TransferJobState::finish_chunk(std::uint32_t index, std::string hash, bool skipped) {
  std::optional<TransferJob> copy;
  {
    std::lock_guard lk(mu_);
    if (index >= total_chunks_) return;
    const std::uint64_t len = chunk_len(index);
    job_.done_chunks += 1;
    job_.done_bytes += len;
    // Skipped bytes count as done but stay out of the speed figures.
    if (skipped) {
      job_.skipped_bytes += len;
    } else {
      job_.wire_bytes += len;
      window_bytes_ += len;
    }
    hashes_[index] = std::move(hash);
    const std::uint64_t now = clock_.now_us();
    const std::uint64_t window = tr::base::saturating_sub(now, window_start_us_);
    // The speed is renewed only when the window is full: 1,000,000 bytes in 500,000 µs give
    // 2,000,000 bytes per second. Until then the previous figure stands.
    if (window >= kSpeedWindowUs) {
      job_.bps = static_cast<double>(window_bytes_) / (static_cast<double>(window) / 1e6);
      window_start_us_ = now;
      window_bytes_ = 0;
    }
    // Reports about 50 times per transfer: 200 chunks give one every 4 chunks, and fewer than 100
    // give one for each.
    const std::uint32_t every = std::max<std::uint32_t>(total_chunks_ / 50, 1);
    if (tr::base::saturating_sub(now, last_report_us_) >= kReportGapUs || job_.done_chunks % every == 0 ||
        job_.done_chunks == total_chunks_) {
      last_report_us_ = now;
      copy = report_locked();
    }
  }
  // Called with the lock released, so the callback may use this object's methods; two threads can
  // be inside it at once.
  if (copy && progress_) progress_(*copy);
}

// The first error wins; later ones are dropped while it is held.
void TransferJobState::record_error(std::string text) {
  std::lock_guard lk(mu_);
  if (!error_) error_ = std::move(text);
}

// Taking the error also clears it, which lets claim hand out chunks again.
std::optional<std::string> TransferJobState::take_error() {
  std::lock_guard lk(mu_);
  return std::exchange(error_, std::nullopt);
}

// Without an error argument, an error text already in the job stays.
void TransferJobState::set_status(JobStatus status, std::optional<std::string> error) {
  update([&](TransferJob& j) {
    j.status = status;
    if (error) j.error = std::move(error);
    if (status == JobStatus::Paused || status == JobStatus::Cancelled || status == JobStatus::Failed) j.bps = 0;
  });
  report();
}

// The caller must hold mu_. Elapsed time has a floor of 1 µs so that the division is defined. With
// 10 MB in total, 4 MB done and all 4 MB sent in 2 s, the average is 2 MB/s and 3 s remain.
TransferJob TransferJobState::report_locked() {
  const double elapsed =
      std::max(static_cast<double>(tr::base::saturating_sub(clock_.now_us(), start_us_)) / 1e6, 0.000001);
  job_.elapsed_secs = elapsed;
  job_.avg_bps = static_cast<double>(job_.wire_bytes) / elapsed;
  if (job_.avg_bps > 0 && job_.status == JobStatus::Running)
    job_.eta_secs = static_cast<double>(tr::base::saturating_sub(job_.total_bytes, job_.done_bytes)) / job_.avg_bps;
  else
    job_.eta_secs.reset();
  return job_;
}

TransferJob TransferJobState::report() {
  TransferJob copy;
  {
    std::lock_guard lk(mu_);
    copy = report_locked();
  }
  if (progress_) progress_(copy);
  return copy;
}

// Elapsed time, average and estimate are as of the last report; they are not worked out anew here.
TransferJob TransferJobState::snapshot() const {
  std::lock_guard lk(mu_);
  return job_;
}

// An unfinished chunk gives an empty string, so positions still match chunk indexes.
std::vector<std::string> TransferJobState::hashes() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(hashes_.size());
  for (const auto& h : hashes_) out.push_back(h.value_or(std::string()));
  return out;
}

// Takes back the done counts of a finished chunk and frees it to be claimed again. The wire and
// skipped totals stay, so a chunk sent twice counts twice on the wire.
void TransferJobState::reset_chunk(std::uint32_t index) {
  std::lock_guard lk(mu_);
  if (index >= total_chunks_) return;
  claims_[index] = 0;
  hashes_[index].reset();
  reset_[index] = 1;
  const std::uint64_t len = chunk_len(index);
  job_.done_chunks = job_.done_chunks > 0 ? job_.done_chunks - 1 : 0;
  job_.done_bytes = tr::base::saturating_sub(job_.done_bytes, len);
  job_.retries += 1;
}

bool TransferJobState::was_reset(std::uint32_t index) const {
  std::lock_guard lk(mu_);
  return index < total_chunks_ && reset_[index] != 0;
}

}  // namespace tr::files
