#include "tr/files/queue.hpp"

#include <algorithm>
#include <vector>

#include "tr/base/thread.hpp"
#include "tr/base/utf8.hpp"

namespace tr::files {

namespace {
constexpr auto kWaitStep = std::chrono::milliseconds(100);
}  // namespace

TransferOpts settle_transfer_opts(const std::optional<TransferOpts>& given, std::uint64_t default_lanes,
                                  std::uint64_t default_chunk_mb) {
  TransferOpts o;
  if (given) {
    o = *given;
  } else {
    o.lanes = default_lanes;
    o.chunk_size = default_chunk_mb >= kMaxChunkSize / 1'048'576
                       ? kMaxChunkSize
                       : static_cast<std::uint32_t>(default_chunk_mb * 1'048'576);
  }
  o.chunk_size = bound_chunk_size(o.chunk_size);
  return o;
}

std::string queued_display_name(TransferDirection direction, const std::string& local, const std::string& path) {
  if (direction == TransferDirection::Download) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The last component that names something: "." components are no names,
  // and a path that ends in ".." (or is only "/") has no final name.
  std::string last;
  std::size_t i = 0;
  while (i < local.size()) {
    std::size_t j = local.find('/', i);
    if (j == std::string::npos) j = local.size();
    std::string_view c(local.data() + i, j - i);
    if (!c.empty() && c != ".") last = std::string(c);
    i = j + 1;
  }
  if (last == "..") last.clear();
  return tr::base::utf8_lossy(last);
}

std::shared_ptr<TransferQueue> TransferQueue::make(JobRunner runner, QueueListener listener, std::uint64_t max_active,
                                                   JobDiscard discard, std::chrono::milliseconds emit_interval) {
  return std::shared_ptr<TransferQueue>(
      new TransferQueue(std::move(runner), std::move(listener), max_active, std::move(discard), emit_interval));
}

TransferQueue::TransferQueue(JobRunner runner, QueueListener listener, std::uint64_t max_active, JobDiscard discard,
                             std::chrono::milliseconds emit_interval)
    : runner_(std::move(runner)),
      listener_(std::move(listener)),
      discard_(std::move(discard)),
      emit_interval_(std::max(emit_interval, std::chrono::milliseconds(0))),
      max_active_(std::max<std::uint64_t>(max_active, 1)) {}

TransferQueue::~TransferQueue() = default;

tr::base::Result<void, std::string> TransferQueue::start() {
  auto self = shared_from_this();
  {
    std::lock_guard lk(life_mu_);
    ++live_threads_;
  }
  auto t = tr::base::spawn_named("tr-files-queue", [self] {
    self->run_queue();
    self->thread_ended();
  });
  if (!t) {
    thread_ended();
    return tr::base::Err{t.error()};
  }
  t->detach();
  return tr::base::ok_result;
}

void TransferQueue::thread_ended() {
  std::lock_guard lk(life_mu_);
  --live_threads_;
  life_cv_.notify_all();
}

bool TransferQueue::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lk(life_mu_);
  return life_cv_.wait_for(lk, limit, [&] { return live_threads_ == 0; });
}

TransferQueue::Entry* TransferQueue::find(const std::string& id) {
  // Running jobs were taken just before scan_from_: looking back from there
  // first finds them at once, however long the finished head of the list.
  const std::size_t from = std::min(scan_from_, entries_.size());
  for (std::size_t i = from; i-- > 0;)
    if (entries_[i].id == id) return &entries_[i];
  for (std::size_t i = from; i < entries_.size(); ++i)
    if (entries_[i].id == id) return &entries_[i];
  return nullptr;
}

void TransferQueue::emit_list(bool from_job) {
  if (!listener_) return;  // no listener: no copy of the list either
  bool due;
  {
    std::lock_guard lk(mu_);
    list_changed_ = true;
    due = Clock::now() - last_sent_ >= interval_locked();
  }
  if (due && emit_interval_.count() == 0) {
    send_pending_list();  // every change in turn
  } else if (due && !from_job) {
    // A list being sent right now (a long one takes a while to serialise)
    // may predate this change: then the change stays marked and the queue
    // thread sends it; the changing thread does not wait for that list.
    std::unique_lock emit(emit_mu_, std::try_to_lock);
    if (emit.owns_lock()) {
      send_locked();
      return;
    }
    wake();
  } else {
    // The queue thread sends it when it falls due (a job's own changes
    // always: serialising a long list must not hold a job or its slot).
    wake();
  }
}

void TransferQueue::send_pending_list() {
  if (!listener_) return;
  // One list at a time, so lists leave in the order they were taken and a
  // newer list is never overtaken by an older one from another thread.
  std::lock_guard emit(emit_mu_);
  send_locked();
}

void TransferQueue::send_locked() {
  std::vector<TransferJob> list;
  {
    std::lock_guard lk(mu_);
    if (!list_changed_) return;
    const auto now = Clock::now();
    if (now - last_sent_ < interval_locked()) return;
    list_changed_ = false;
    last_sent_ = now;
    list.reserve(entries_.size());
    for (const auto& e : entries_) list.push_back(e.job);
  }
  listener_(list);
}

TransferQueue::Clock::duration TransferQueue::interval_locked() const {
  if (emit_interval_.count() == 0) return Clock::duration::zero();
  return std::max<Clock::duration>(emit_interval_, kQueueEmitPerJob * static_cast<std::int64_t>(entries_.size()));
}

TransferQueue::Clock::time_point TransferQueue::next_look() const {
  auto at = Clock::now() + kWaitStep;
  if (list_changed_ && listener_) at = std::min(at, last_sent_ + interval_locked());
  return at;
}

void TransferQueue::notify(bool from_job) {
  emit_list(from_job);
  wake();
}

void TransferQueue::wake() {
  // Passing through the lock orders this wake-up after the queue thread's
  // look at the state it waits on (the active counter changes outside the
  // lock): without it, a job ending between that look and the wait went
  // unnoticed for a whole wait step, for every job of a queue of small files.
  { std::lock_guard lk(mu_); }
  wake_.notify_all();
}

std::string TransferQueue::enqueue(TransferDirection direction, std::string local, std::string root, std::string path,
                                   TransferOpts opts, std::optional<SeenTarget> replaces) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = "job-" + std::to_string(next_number_++);
    Entry e;
    e.id = id;
    e.job.id = id;
    e.job.direction = direction;
    e.job.name = queued_display_name(direction, local, path);
    e.job.local = local;
    e.job.root = root;
    e.job.path = path;
    e.job.lanes = opts.lanes;
    e.job.status = JobStatus::Queued;
    e.spec = JobSpec{id, direction, std::move(local), std::move(root), std::move(path), opts, std::move(replaces)};
    e.token = std::make_shared<CancelToken>();
    entries_.push_back(std::move(e));
  }
  notify();
  return id;
}

std::vector<TransferJob> TransferQueue::queue_snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<TransferJob> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.job);
  return out;
}

bool TransferQueue::queue_pause(const std::string& id) {
  bool applied = false;
  {
    std::lock_guard lk(mu_);
    if (Entry* e = find(id)) {
      if (e->job.status == JobStatus::Running) {
        // The job stops at its next look at the token and returns paused; a
        // token already cancelled stays cancelled.
        e->token->request_pause();
        applied = true;
      } else if (e->job.status == JobStatus::Queued) {
        e->job.status = JobStatus::Paused;
        applied = true;
      }
    }
  }
  notify();
  return applied;
}

bool TransferQueue::queue_resume(const std::string& id) {
  bool applied = false;
  {
    std::lock_guard lk(mu_);
    Entry* e = find(id);
    if (e && !e->taken &&
        (e->job.status == JobStatus::Paused || e->job.status == JobStatus::Failed ||
         e->job.status == JobStatus::Cancelled)) {
      e->token = std::make_shared<CancelToken>();
      e->job.status = JobStatus::Queued;
      e->job.error.reset();
      scan_from_ = 0;
      applied = true;
    }
  }
  notify();
  return applied;
}

bool TransferQueue::queue_cancel(const std::string& id) {
  bool applied = false;
  std::optional<TransferJob> leftovers;
  {
    std::lock_guard lk(mu_);
    if (Entry* e = find(id)) {
      const bool finished = e->job.status == JobStatus::Done || e->job.status == JobStatus::Skipped;
      // A finished job keeps what it achieved: there is nothing left to stop.
      if (!(finished && !e->taken)) {
        e->token->cancel();
        if (!e->taken) {
          // A paused or failed run kept its partial file for a resume that
          // will not come now.
          if (e->job.status == JobStatus::Paused || e->job.status == JobStatus::Failed) leftovers = e->job;
          e->job.status = JobStatus::Cancelled;
          e->job.bps = 0;
          e->job.eta_secs.reset();
        }
        applied = true;
      }
    }
  }
  if (leftovers && discard_) discard_(*leftovers);
  notify();
  return applied;
}

void TransferQueue::queue_clear() {
  {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [](const Entry& e) {
      return !e.taken && (e.job.status == JobStatus::Done || e.job.status == JobStatus::Cancelled ||
                          e.job.status == JobStatus::Skipped);
    });
    scan_from_ = 0;
  }
  notify();
}

bool TransferQueue::queue_move(const std::string& id, std::int64_t delta) {
  {
    std::lock_guard lk(mu_);
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].taken) slots.push_back(i);
    auto it = std::find_if(slots.begin(), slots.end(), [&](std::size_t s) { return entries_[s].id == id; });
    if (it == slots.end()) return false;
    const auto k = static_cast<std::int64_t>(slots.size());
    const auto m = static_cast<std::int64_t>(it - slots.begin());
    // m + delta, bounded to 0 .. k-1, without overflowing on extreme deltas.
    std::int64_t to;
    if (delta < 0)
      to = delta < -m ? 0 : m + delta;
    else
      to = delta > k - 1 - m ? k - 1 : m + delta;
    if (to != m) {
      std::vector<Entry> sub;
      sub.reserve(slots.size());
      for (auto s : slots) sub.push_back(std::move(entries_[s]));
      Entry moving = std::move(sub[static_cast<std::size_t>(m)]);
      sub.erase(sub.begin() + m);
      sub.insert(sub.begin() + to, std::move(moving));
      for (std::size_t i = 0; i < slots.size(); ++i) entries_[slots[i]] = std::move(sub[i]);
      scan_from_ = 0;
    }
  }
  notify();
  return true;
}

void TransferQueue::queue_set_max_active(std::uint64_t n) {
  {
    std::lock_guard lk(mu_);
    max_active_ = std::max<std::uint64_t>(n, 1);
  }
  notify();
}

void TransferQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    for (auto& e : entries_) e.token->cancel();
  }
  wake_.notify_all();
}

void TransferQueue::run_queue() {
  // Lists are sent only when there is no job to start, so that a long list
  // never delays a start; before each wait there is one look at them.
  bool sent = false;
  for (;;) {
    JobSpec spec;
    std::shared_ptr<CancelToken> token;
    {
      std::unique_lock lk(mu_);
      if (stop_) return;
      Entry* next = active_.load() < max_active_ ? take_next_locked() : nullptr;
      if (!next) {
        if (!sent) {
          lk.unlock();
          send_pending_list();
          sent = true;
          continue;
        }
        wake_.wait_until(lk, next_look());
        sent = false;
        continue;
      }
      sent = false;
      spec = next->spec;
      token = next->token;
      // Counted before the lock goes: a job thread that ends meanwhile must
      // see this slot taken.
      active_.fetch_add(1);
    }
    notify(/*from_job=*/true);

    auto self = shared_from_this();
    {
      std::lock_guard lk(life_mu_);
      ++live_threads_;
    }
    const std::string id = spec.id;
    auto t = tr::base::spawn_named("tr-files-" + id, [self, spec = std::move(spec), token = std::move(token)] {
      self->run_job(spec, token);
      self->thread_ended();
    });
    if (t) {
      t->detach();
      continue;
    }
    // No thread for the job: it fails visibly instead of staying "running"
    // forever with its slot taken.
    thread_ended();
    {
      std::lock_guard lk(mu_);
      if (Entry* e = find(id)) {
        e->taken = false;
        e->job.status = JobStatus::Failed;
        e->job.error = "spawn job: " + t.error();
        e->job.bps = 0;
        e->job.eta_secs.reset();
      }
    }
    active_.fetch_sub(1);
    notify(/*from_job=*/true);
  }
}

TransferQueue::Entry* TransferQueue::take_next_locked() {
  auto it = std::find_if(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(scan_from_, entries_.size())),
                         entries_.end(), [](const Entry& e) { return !e.taken && e.job.status == JobStatus::Queued; });
  if (it == entries_.end()) {
    scan_from_ = entries_.size();
    return nullptr;
  }
  scan_from_ = static_cast<std::size_t>(it - entries_.begin()) + 1;
  it->taken = true;
  it->job.status = JobStatus::Running;
  return &*it;
}

void TransferQueue::run_job(JobSpec spec, std::shared_ptr<CancelToken> token) {
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  for (;;) {
    const std::string id = spec.id;
    ProgressCallback progress = [weak, id](const TransferJob& record) {
      if (auto q = weak.lock()) q->report_job_progress(id, record);
    };
    JobOutcome outcome = runner_(spec, token, progress);
    {
      std::lock_guard lk(mu_);
      if (Entry* e = find(id)) {
        if (outcome) {
          e->job = std::move(*outcome);
        } else {
          e->job.status = JobStatus::Failed;
          e->job.error = fmt_files_client_error(outcome.error());
        }
        e->taken = false;
        e->job.bps = 0;
        e->job.eta_secs.reset();
        if (e->job.status == JobStatus::Queued) scan_from_ = 0;  // a runner that hands its job back
      }
    }
    notify(/*from_job=*/true);
    // The slot this thread holds goes straight to the next queued job, on
    // this thread: a queue of small files then costs no thread and no
    // hand-over to the queue thread per file. It counts against a lowered
    // maximum like any running job.
    Entry* next = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!stop_ && active_.load() <= max_active_) next = take_next_locked();
      if (next) {
        spec = next->spec;
        token = next->token;
      } else {
        active_.fetch_sub(1);
      }
    }
    notify(/*from_job=*/true);
    if (!next) return;
    tr::base::set_thread_name("tr-files-" + spec.id);
  }
}

void TransferQueue::report_job_progress(const std::string& id, const TransferJob& record) {
  {
    std::lock_guard lk(mu_);
    Entry* e = find(id);
    if (!e) return;
    e->job = record;
    // A running job shows as running whatever it reports; its final status
    // arrives only with its outcome.
    if (e->job.status > JobStatus::Running) e->job.status = JobStatus::Running;
  }
  emit_list(/*from_job=*/true);
}

}  // namespace tr::files
