#pragma once
// The transfer queue of one connected file peer. The user queues uploads and
// downloads; the queue thread ("tr-files-queue") starts queued jobs in queue
// order on job threads of their own ("tr-files-{id}"), at most maxActive at
// once; a job thread whose job ends goes on with the next queued job itself
// (renamed after it) while its slot allows. Changes reach the listener, which the application turns into the
// event "files://queue", as the whole list of records, coalesced: at most one
// list per emit interval (longer for long lists), each the latest. The first
// change a command makes after a quiet interval goes out at once on its
// thread; other changes are sent by the queue thread once the interval has
// passed and no job waits to start, so the latest state always goes out.
// (Sending every change made queueing n jobs cost n lists of up to n
// records each, serialised on the threads that run the jobs.)
//
// One lock guards the entries and is held only for bookkeeping: never while
// a job runs, the listener runs or a thread starts. Callers that hold a
// higher lock (the file commands' state) take it before this one, so the
// listener must not take that higher lock, nor change the queue. Lists reach
// the listener one at a time, in the order they were taken. Every wait is
// timed (100 ms), so a lost wake-up costs at most that.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/files/client.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/stream.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {

inline constexpr std::string_view kQueueEvent = "files://queue";
inline constexpr std::chrono::milliseconds kQueueEmitInterval{100};
// A long list is sent less often: the interval grows by this much per job,
// so that over a whole send of n files the lists cost O(n), not O(n^2).
inline constexpr std::chrono::microseconds kQueueEmitPerJob{100};

// What a job thread needs to run one queued job.
struct JobSpec {
  std::string id;
  TransferDirection direction = TransferDirection::Upload;
  std::string local;
  std::string root;
  std::string path;
  TransferOpts opts;
  // What held the destination's name when the job was queued, for a job that
  // replaces it: the job replaces only that (partial_file.hpp). None: the
  // job looks when it starts.
  std::optional<SeenTarget> replaces;
};

// Runs one whole job on the calling thread: the final record, or the error
// of a job that could not produce one. The real runner drives upload_job and
// download_job on the peer's FileClient (transfer.hpp).
using JobOutcome = tr::base::Result<TransferJob, FileClientError>;
using JobRunner =
    std::function<JobOutcome(const JobSpec&, const std::shared_ptr<CancelToken>&, const ProgressCallback&)>;
// Removes what an earlier run of a job left behind, for a job cancelled while
// it is not running (paused or failed): called outside the queue lock.
using JobDiscard = std::function<void(const TransferJob&)>;
// Receives the complete list of a queue's records, in queue order.
using QueueListener = std::function<void(const std::vector<TransferJob>&)>;

// The options a queued job runs with. None given: lanes and chunk size from
// the settings, the rest at their defaults. Either way the chunk size is
// bounded to 65,536 .. 67,108,864 bytes; nothing else is bounded here.
TransferOpts settle_transfer_opts(const std::optional<TransferOpts>& given, std::uint64_t default_lanes,
                                  std::uint64_t default_chunk_mb);

// The name a queued job shows: for a download the remote path after its last
// "/", for an upload the local path's last component ("" when it has none).
std::string queued_display_name(TransferDirection direction, const std::string& local, const std::string& path);

class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
 public:
  // An emit interval of 0 sends every change at once.
  static std::shared_ptr<TransferQueue> make(JobRunner runner, QueueListener listener, std::uint64_t max_active,
                                             JobDiscard discard = nullptr,
                                             std::chrono::milliseconds emit_interval = kQueueEmitInterval);
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Starts the queue thread; it runs until stop().
  tr::base::Result<void, std::string> start();

  // Appends a queued job ("job-{n}", numbered from 1 per queue) and returns
  // its id. `replaces`: what the job may replace at its destination (JobSpec).
  std::string enqueue(TransferDirection direction, std::string local, std::string root, std::string path,
                      TransferOpts opts, std::optional<SeenTarget> replaces = std::nullopt);

  std::vector<TransferJob> queue_snapshot() const;
  bool queue_pause(const std::string& id);
  bool queue_resume(const std::string& id);
  bool queue_cancel(const std::string& id);
  bool queue_move(const std::string& id, std::int64_t delta);
  void queue_clear();
  void queue_set_max_active(std::uint64_t n);
  // Sets stop and cancels every job; the queue thread ends at its next look
  // (within 100 ms) and running jobs end when their cancelled runs return.
  void stop();
  // Waits until the queue thread and every job thread have ended.
  bool wait_stopped(std::chrono::milliseconds limit);

  // The queue's progress callback for one job.
  void report_job_progress(const std::string& id, const TransferJob& record);

 private:
  struct Entry {
    TransferJob job;
    std::string id;
    JobSpec spec;
    std::shared_ptr<CancelToken> token;
    bool taken = false;
  };

  using Clock = std::chrono::steady_clock;

  TransferQueue(JobRunner runner, QueueListener listener, std::uint64_t max_active, JobDiscard discard,
                std::chrono::milliseconds emit_interval);
  // A job's own changes (its start, progress and outcome) are left to the
  // queue thread to send, unless every change is sent at once.
  void notify(bool from_job = false);
  void wake();
  // Marks the list changed and sends it when the interval allows.
  void emit_list(bool from_job = false);
  // Sends the latest list when a change is waiting and its interval has
  // passed. Never with mu_ held.
  void send_pending_list();
  void send_locked();  // caller holds emit_mu_
  // When the queue thread must look again: at most 100 ms ahead, sooner when
  // a waiting list falls due. Caller holds mu_.
  Clock::time_point next_look() const;
  // The emit interval for the list as long as it is now. Caller holds mu_.
  Clock::duration interval_locked() const;
  void run_queue();
  // Runs the job, then, while a slot allows, the next queued jobs in turn.
  void run_job(JobSpec spec, std::shared_ptr<CancelToken> token);
  // Marks the first queued, untaken entry running and returns it, or
  // nothing. Caller holds mu_.
  Entry* take_next_locked();
  Entry* find(const std::string& id);
  void thread_ended();

  const JobRunner runner_;
  const QueueListener listener_;
  const JobDiscard discard_;
  const std::chrono::milliseconds emit_interval_;
  // Taken around each list handed to the listener, so lists leave in the
  // order they were taken; taken before mu_, never with it held.
  std::mutex emit_mu_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  std::uint64_t max_active_;
  std::uint64_t next_number_ = 1;
  bool stop_ = false;
  bool list_changed_ = false;  // a change the listener has not seen yet
  Clock::time_point last_sent_{};
  // Entries before this index are known not to be waiting to start, so the
  // scheduler does not rescan a long finished head of the list every time.
  std::size_t scan_from_ = 0;

  std::atomic<std::uint64_t> active_{0};
  // Queue thread plus job threads still alive, for wait_stopped().
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  std::uint64_t live_threads_ = 0;
};

}  // namespace tr::files
