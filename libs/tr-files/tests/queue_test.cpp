/*
 * Drives the transfer queue with fake jobs, so that the test decides when each run ends and how.
 * The queue calls the fake runner on its own threads; the runner notes the start and then blocks
 * until the test supplies an outcome or the job's token is stopped. Each change the queue reports
 * reaches a recording listener, and tests compare those lists and the queue's snapshot with short
 * strings such as "job-1:running job-2:queued". Runner and listener point into the fixture, so the
 * queue has to be stopped before the fixture goes away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tr/files/queue.hpp"

namespace tr::files {
namespace {

using namespace std::chrono_literals;

// Jobs that run until the test finishes them, or until their token asks them
// to stop (then they return paused or cancelled, as real jobs do).
class FakeJobs {
 public:
  // The returned function keeps a pointer to this object, which must outlive each run. A run
  // records its start first and wakes wait_started, and only then begins to wait, so a test that
  // has seen the start can rely on the spec and the progress callback being there.
  JobRunner runner() {
    return [this](const JobSpec& spec, const std::shared_ptr<CancelToken>& token, const ProgressCallback& progress) {
      {
        std::lock_guard lk(mu_);
        started_.push_back(spec.id);
        specs_[spec.id] = spec;
        progress_[spec.id] = progress;
      }
      cv_.notify_all();
      std::unique_lock lk(mu_);
      for (;;) {
        // Looked up before the token, so an outcome set by the test wins over a pause or cancel
        // that arrives at the same time. It is removed when used; otherwise a resumed job with the
        // same id would end at once with the old outcome.
        if (auto it = outcomes_.find(spec.id); it != outcomes_.end()) {
          JobOutcome out = std::move(it->second);
          outcomes_.erase(it);
          return out;
        }
        if (!token->active()) {
          TransferJob j;
          j.id = spec.id;
          j.status = token->cancelled() ? JobStatus::Cancelled : JobStatus::Paused;
          return JobOutcome(j);
        }
        // The token does not signal this condition variable, so the loop looks at it again every 5
        // ms. An outcome wakes it at once through set.
        cv_.wait_for(lk, 5ms);
      }
    };
  }
  void finish(const std::string& id, JobStatus status) {
    TransferJob j;
    j.id = id;
    j.status = status;
    // Rate and estimate are deliberately not zero, so that tests can see the queue clear them once
    // the job is no longer running.
    j.bps = 99;
    j.eta_secs = 3;
    set(id, JobOutcome(j));
  }
  void fail(const std::string& id, FileClientError e) { set(id, tr::base::Err{std::move(e)}); }
  std::vector<std::string> started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  // Counts runs, not distinct jobs: a job that is resumed and started again adds a second entry.
  // Gives up after 5 seconds and returns false.
  bool wait_started(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return started_.size() >= n; });
  }
  // Only useful once the job has started. For an id that has not, the map lookup creates an empty
  // callback, and calling that throws.
  ProgressCallback progress_of(const std::string& id) {
    std::lock_guard lk(mu_);
    return progress_[id];
  }
  JobSpec spec_of(const std::string& id) {
    std::lock_guard lk(mu_);
    return specs_[id];
  }

 private:
  void set(const std::string& id, JobOutcome o) {
    {
      std::lock_guard lk(mu_);
      outcomes_.insert_or_assign(id, std::move(o));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, JobSpec> specs_;
  std::map<std::string, ProgressCallback> progress_;
  std::map<std::string, JobOutcome> outcomes_;
};

// Every list the listener received, with when it arrived.
class Events {
 public:
  QueueListener listener() {
    // List and time are stored under one lock, so equal positions in lists_ and times_ belong
    // together.
    return [this](const std::vector<TransferJob>& jobs) {
      {
        std::lock_guard lk(mu_);
        lists_.push_back(jobs);
        times_.push_back(std::chrono::steady_clock::now());
      }
      cv_.notify_all();
    };
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lk(mu_);
    return times_;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return lists_.size();
  }
  // Returns copies, so the caller can look at them while more lists arrive. Tests take count()
  // before an action and pass it here to see only what followed; a number beyond the end gives an
  // empty result.
  std::vector<std::vector<TransferJob>> since(std::size_t n) {
    std::lock_guard lk(mu_);
    return {lists_.begin() + static_cast<std::ptrdiff_t>(std::min(n, lists_.size())), lists_.end()};
  }
  // Waits until a received list satisfies `pred`.
  template <class P>
  bool wait_for(P pred) {
    std::unique_lock lk(mu_);
    // Looks through the lists from the beginning, so a match that arrived before the call counts
    // as well.
    return cv_.wait_for(lk, 5s, [&] {
      for (const auto& l : lists_)
        if (pred(l)) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<TransferJob>> lists_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

std::string statuses(const std::vector<TransferJob>& jobs) {
  std::string s;
  for (const auto& j : jobs) s += (s.empty() ? "" : " ") + j.id + ":" + std::string(job_status_name(j.status));
  return s;
}

class QueueTest : public ::testing::Test {
 protected:
  // Most cases look at each change's list: no coalescing unless asked.
  void make(std::uint64_t max_active, bool start = true, std::chrono::milliseconds emit_interval = 0ms) {
    queue_ = TransferQueue::make(jobs_.runner(), events_.listener(), max_active, nullptr, emit_interval);
    // Without start, jobs stay queued and the runner is not called, which lets a test look at the
    // bookkeeping without any timing.
    if (start) {
      ASSERT_TRUE(queue_->start().ok());
    }
  }
  // Waits for the queue thread to end before jobs_ and events_ are destroyed, since the runner and
  // the listener point into them. It also runs for queues that were not started or were already
  // stopped by the test, so stop and wait_stopped must cope with both.
  void TearDown() override {
    if (queue_) {
      queue_->stop();
      EXPECT_TRUE(queue_->wait_stopped(5s));
    }
  }
  std::string up(std::string local = "/tmp/a.txt") {
    return queue_->enqueue(TransferDirection::Upload, std::move(local), "r1", "a.txt", TransferOpts{});
  }
  std::string state() { return statuses(queue_->queue_snapshot()); }
  // Polls for up to 5 seconds (500 times 10 ms), because outcomes are applied on another thread
  // after finish or queue_cancel has returned.
  bool wait_state(const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (state() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "state stayed " << state() << ", wanted " << want;
    return false;
  }

  FakeJobs jobs_;
  Events events_;
  std::shared_ptr<TransferQueue> queue_;
};

TEST(QueueOptions, SettlingAndDisplayNames) {
  struct Case {
    const char* what;
    std::optional<TransferOpts> given;
    std::uint32_t chunk;
    std::uint64_t lanes;
  };
  TransferOpts tiny;
  tiny.chunk_size = 1;
  TransferOpts huge;
  huge.chunk_size = 100'000'000;
  huge.lanes = 7;
  // The settings passed below are 3 lanes and 4 MiB, and 4 * 1,048,576 gives 4,194,304. They count
  // only if no options are given: the second case ends with 4 lanes, the default of TransferOpts,
  // and not with 3. Chunk sizes are held between 65,536 and 67,108,864.
  for (const auto& c : {Case{"none given: the settings' 4 MiB and 3 lanes", std::nullopt, 4'194'304, 3},
                        Case{"a chunk size of 1 is raised", tiny, 65'536, 4},
                        Case{"100,000,000 is lowered, lanes kept", huge, 67'108'864, 7}}) {
    auto o = settle_transfer_opts(c.given, 3, 4);
    EXPECT_EQ(o.chunk_size, c.chunk) << c.what;
    EXPECT_EQ(o.lanes, c.lanes) << c.what;
    EXPECT_EQ(o.max_retries, 5u) << c.what;
  }
  EXPECT_EQ(settle_transfer_opts(std::nullopt, 4, 1'000'000).chunk_size, 67'108'864u) << "no wrap on huge settings";

  struct Name {
    TransferDirection d;
    const char* local;
    const char* path;
    const char* want;
  };
  using D = TransferDirection;
  // A download is named after the last part of the remote path, an upload after that of the local
  // one, ignoring a slash at the end. A path without a usable last part, such as "/" or one ending
  // in "..", gives an empty name. The byte 0xff is not valid UTF-8 and is replaced by U+FFFD,
  // whose three bytes appear in the expected name.
  for (const auto& n :
       {Name{D::Download, "/x", "docs/report.pdf", "report.pdf"}, Name{D::Download, "/x", "top", "top"},
        Name{D::Upload, "/home/u/notes.txt", "", "notes.txt"}, Name{D::Upload, "/home/u/dir/", "", "dir"},
        Name{D::Upload, "/", "", ""}, Name{D::Upload, "/home/..", "", ""},
        Name{D::Upload, "/home/u/bad\xff.txt", "", "bad\xef\xbf\xbd.txt"}})
    EXPECT_EQ(queued_display_name(n.d, n.local, n.path), n.want) << n.local << " " << n.path;
}

TEST_F(QueueTest, IdsCountPerQueueAndNeverRepeat) {
  make(1, /*start=*/false);
  EXPECT_EQ(up(), "job-1");
  EXPECT_EQ(up(), "job-2");
  queue_->queue_cancel("job-1");
  queue_->queue_cancel("job-2");
  // Clearing empties the list but does not reset the counter, so the next id is job-3. A reused id
  // could direct a late command at the wrong job.
  queue_->queue_clear();
  EXPECT_EQ(queue_->queue_snapshot().size(), 0u);
  EXPECT_EQ(up(), "job-3");
  auto j = queue_->queue_snapshot()[0];
  EXPECT_EQ(j.status, JobStatus::Queued);
  EXPECT_EQ(j.name, "a.txt");
  EXPECT_EQ(j.lanes, 4u);
  EXPECT_FALSE(j.eta_secs || j.error || j.root_hash);
}

TEST_F(QueueTest, AtMostMaxActiveRunAndAFreedSlotStartsTheNext) {
  make(2);
  for (int i = 0; i < 5; ++i) up();
  ASSERT_TRUE(jobs_.wait_started(2));
  // Gives a third job time to start wrongly. The starts are sorted afterwards, because two jobs
  // running side by side may record themselves in either order.
  std::this_thread::sleep_for(250ms);
  auto first = jobs_.started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_EQ(state(), "job-1:running job-2:running job-3:queued job-4:queued job-5:queued");

  std::size_t before = events_.count();
  jobs_.finish("job-2", JobStatus::Done);
  ASSERT_TRUE(jobs_.wait_started(3));
  EXPECT_EQ(jobs_.started()[2], "job-3");
  auto lists = events_.since(before);
  ASSERT_GE(lists.size(), 2u);
  // The outcome is sent, then the start of the next job in the freed slot.
  EXPECT_EQ(statuses(lists[0]), "job-1:running job-2:done job-3:queued job-4:queued job-5:queued");
  EXPECT_EQ(statuses(lists[1]), "job-1:running job-2:done job-3:running job-4:queued job-5:queued");
  auto done = queue_->queue_snapshot()[1];
  EXPECT_EQ(done.bps, 0);
  EXPECT_FALSE(done.eta_secs) << "a job that is not running shows no rate and no estimate";
}

TEST_F(QueueTest, PauseAndResume) {
  make(1);
  up();
  up();
  up();
  ASSERT_TRUE(jobs_.wait_started(1));
  // Job 2 is paused first on purpose. As soon as job 1 gives up the only slot, the scheduler looks
  // for the next queued job, and in the other order it could pick job 2 before the pause arrived.
  EXPECT_TRUE(queue_->queue_pause("job-2")) << "a queued job pauses at once";
  EXPECT_TRUE(queue_->queue_pause("job-1")) << "a running job is asked to pause";
  // The running job returns paused; the scheduler passes over the paused job 2.
  ASSERT_TRUE(jobs_.wait_started(2));
  EXPECT_EQ(jobs_.started()[1], "job-3");
  EXPECT_TRUE(wait_state("job-1:paused job-2:paused job-3:running"));
  EXPECT_FALSE(queue_->queue_pause("job-1")) << "already paused";
  EXPECT_FALSE(queue_->queue_pause("job-9"));
  EXPECT_FALSE(queue_->queue_resume("job-3")) << "running";

  EXPECT_TRUE(queue_->queue_resume("job-2"));
  EXPECT_EQ(state(), "job-1:paused job-2:queued job-3:running") << "resumed in its place";
  jobs_.finish("job-3", JobStatus::Done);
  ASSERT_TRUE(jobs_.wait_started(3));
  EXPECT_EQ(jobs_.started()[2], "job-2");
  EXPECT_FALSE(queue_->queue_pause("job-3")) << "done";
  EXPECT_FALSE(queue_->queue_resume("job-3")) << "done";
}

TEST_F(QueueTest, CancelKeepsFinishedJobsAndStopsTheRest) {
  make(1);
  up();
  up();
  up();
  ASSERT_TRUE(jobs_.wait_started(1));
  jobs_.finish("job-1", JobStatus::Done);
  ASSERT_TRUE(jobs_.wait_started(2));
  EXPECT_FALSE(queue_->queue_cancel("job-1")) << "a finished job keeps its final state";
  // Job 3 goes before job 2, because cancelling the running job frees the slot and a job 3 still
  // queued could start in it.
  EXPECT_TRUE(queue_->queue_cancel("job-3")) << "queued";
  EXPECT_TRUE(queue_->queue_cancel("job-2")) << "running: its token is cancelled";
  EXPECT_TRUE(wait_state("job-1:done job-2:cancelled job-3:cancelled"));
  EXPECT_FALSE(queue_->queue_cancel("nope"));

  EXPECT_TRUE(queue_->queue_resume("job-3"));
  ASSERT_TRUE(jobs_.wait_started(3));
  EXPECT_EQ(jobs_.started()[2], "job-3") << "a resumed job runs again with a fresh token";
  jobs_.finish("job-3", JobStatus::Skipped);
  EXPECT_TRUE(wait_state("job-1:done job-2:cancelled job-3:skipped"));
  EXPECT_FALSE(queue_->queue_cancel("job-3")) << "skipped is final too";
}

TEST_F(QueueTest, FailedJobsShowTheirErrorAndClearKeepsThem) {
  make(3);
  up();
  up();
  up();
  up();
  ASSERT_TRUE(jobs_.wait_started(3));
  jobs_.fail("job-1", FileClientError::connection(FileIoError(IoKind::ConnectionReset, "reset by peer")));
  jobs_.finish("job-2", JobStatus::Done);
  jobs_.finish("job-3", JobStatus::Skipped);
  // Job 4 gets a slot only after one of the first three has ended. Waiting for its start makes
  // sure that it is cancelled as a running job.
  ASSERT_TRUE(jobs_.wait_started(4));
  queue_->queue_cancel("job-4");
  EXPECT_TRUE(wait_state("job-1:failed job-2:done job-3:skipped job-4:cancelled"));
  auto failed = queue_->queue_snapshot()[0];
  EXPECT_EQ(failed.error, "connection: reset by peer");
  EXPECT_EQ(failed.bps, 0);
  EXPECT_FALSE(failed.eta_secs);

  queue_->queue_clear();
  EXPECT_EQ(state(), "job-1:failed");
  EXPECT_TRUE(queue_->queue_resume("job-1"));
  auto again = queue_->queue_snapshot()[0];
  // Either status is right: the scheduler may have picked the job up between the resume and the
  // snapshot.
  EXPECT_TRUE(again.status == JobStatus::Queued || again.status == JobStatus::Running) << statuses({again});
  EXPECT_FALSE(again.error) << "resuming clears the error";
}

TEST_F(QueueTest, MoveReordersOnlyEntriesThatAreNotRunning) {
  make(1);
  for (int i = 0; i < 4; ++i) up();
  ASSERT_TRUE(jobs_.wait_started(1));  // job-1 runs: A, then B C D
  struct Case {
    const char* id;
    std::int64_t delta;
    bool applied;
    const char* order;
  };
  // The cases build on each other: each starts from the order the one before it left. Positions
  // are clamped to the waiting jobs, so job 2 moved by 2 in "2 4 3" gives "4 3 2", and the extreme
  // values of int64 go to the first or last place without overflowing. A move that is clamped to
  // its old place still counts as applied and sends a list.
  const Case cases[] = {
      {"job-4", -1, true, "job-1 job-2 job-4 job-3"},
      {"job-2", -5, true, "job-1 job-2 job-4 job-3"},  // already first among the waiting ones
      {"job-2", 2, true, "job-1 job-4 job-3 job-2"},
      {"job-3", std::numeric_limits<std::int64_t>::min(), true, "job-1 job-3 job-4 job-2"},
      {"job-3", std::numeric_limits<std::int64_t>::max(), true, "job-1 job-4 job-2 job-3"},
      {"job-1", 1, false, "job-1 job-4 job-2 job-3"},  // running
      {"job-7", 1, false, "job-1 job-4 job-2 job-3"},
  };
  for (const auto& c : cases) {
    std::size_t before = events_.count();
    EXPECT_EQ(queue_->queue_move(c.id, c.delta), c.applied) << c.id << " by " << c.delta;
    std::string order;
    for (const auto& j : queue_->queue_snapshot()) order += (order.empty() ? "" : " ") + j.id;
    EXPECT_EQ(order, c.order) << c.id << " by " << c.delta;
    EXPECT_EQ(events_.count(), before + (c.applied ? 1 : 0)) << "a move that does not apply sends nothing";
  }
  jobs_.finish("job-1", JobStatus::Done);
  ASSERT_TRUE(jobs_.wait_started(2));
  EXPECT_EQ(jobs_.started()[1], "job-4") << "the scheduler follows the new order";
}

TEST_F(QueueTest, ProgressIsForwardedButAFinalStatusWaitsForTheOutcome) {
  make(1);
  up();
  ASSERT_TRUE(jobs_.wait_started(1));
  EXPECT_EQ(jobs_.spec_of("job-1").opts, TransferOpts{});
  TransferJob report;
  report.id = "job-1";
  // The report claims the end while the run has not returned. The byte count is taken over, but
  // the status must stay running, or the job would look finished while it still holds its slot.
  report.status = JobStatus::Done;
  report.done_bytes = 1234;
  std::size_t before = events_.count();
  jobs_.progress_of("job-1")(report);
  auto lists = events_.since(before);
  // The emit interval is 0 here, so the list is sent during the callback itself and no waiting is
  // needed.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0][0].status, JobStatus::Running);
  EXPECT_EQ(lists[0][0].done_bytes, 1234u);
}

TEST_F(QueueTest, StopEndsTheQueueAndStartsNothingNew) {
  make(1);
  up();
  up();
  ASSERT_TRUE(jobs_.wait_started(1));
  // Cancelling job 1 frees the slot while job 2 is still waiting. Job 2 must stay queued, which
  // shows that a stopped queue does not fill free slots.
  queue_->stop();
  EXPECT_TRUE(queue_->wait_stopped(2s)) << "the cancelled job returns and the queue thread ends";
  EXPECT_EQ(jobs_.started().size(), 1u);
  EXPECT_EQ(state(), "job-1:cancelled job-2:queued");
}

TEST_F(QueueTest, MaxActiveCanGrowWhileRunning) {
  make(1);
  up();
  up();
  ASSERT_TRUE(jobs_.wait_started(1));
  queue_->queue_set_max_active(0);  // stays at least one
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(jobs_.started().size(), 1u);
  // Nothing is enqueued or finished after this, so the change of the limit has to wake the
  // scheduler by itself.
  queue_->queue_set_max_active(2);
  EXPECT_TRUE(jobs_.wait_started(2));
}

TEST_F(QueueTest, ListsAreCoalescedAndTheFinalStateAlwaysGoesOut) {
  make(1, true, kQueueEmitInterval);
  constexpr int kJobs = 2000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kJobs; ++i) up();
  ASSERT_TRUE(jobs_.wait_started(1));
  // The last change (the first job starting, or the last enqueue) arrives
  // within an interval or two, without any further change to push it out.
  ASSERT_TRUE(events_.wait_for([](const std::vector<TransferJob>& l) {
    return l.size() == static_cast<std::size_t>(kJobs) && l[0].status == JobStatus::Running;
  }));
  // Leaves time for a list still held back to go out and for any surplus one to show up. It also
  // makes the interval before the pause below a quiet one.
  std::this_thread::sleep_for(3 * kQueueEmitInterval);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const auto times = events_.times();
  // At most one list per interval (the first at once), not one per change.
  EXPECT_LE(times.size(), 1u + static_cast<std::size_t>(elapsed / kQueueEmitInterval)) << "lists sent";
  // The times are taken on arrival in the listener, not on sending, so a gap may look slightly
  // shorter than the interval. The 5 ms allow for that.
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], kQueueEmitInterval - 5ms) << "gap before list " << i;
  EXPECT_EQ(statuses(events_.since(times.size() - 1)[0]), state()) << "the last list is the current state";

  // After a quiet interval a change goes out at once, on the changing thread.
  std::size_t before = events_.count();
  EXPECT_TRUE(queue_->queue_pause("job-7"));
  // Checked without waiting, because the list is sent before queue_pause returns. Job 7 stands at
  // position 6 in it.
  ASSERT_EQ(events_.count(), before + 1);
  EXPECT_EQ(events_.since(before)[0][6].status, JobStatus::Paused);
}

}  // namespace
}  // namespace tr::files
