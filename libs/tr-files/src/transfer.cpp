#include "tr/files/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tr/base/blake3.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/base/thread.hpp"
#include "tr/files/fastcdc.hpp"
#include "tr/files/frame.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/path_safety.hpp"
#include "tr/files/transfer_state.hpp"
#include "tr/files/unique_fd.hpp"

namespace tr::files {
namespace {

using tr::base::Err;
using Clock = std::chrono::steady_clock;

constexpr auto kLaneReconnectPause = std::chrono::milliseconds(50);
constexpr auto kCommitRetryPause = std::chrono::milliseconds(100);
constexpr std::uint64_t kMinCommitPatienceSecs = 600;
constexpr std::uint32_t kMaxResendPasses = 3;

FileClientError io_failure(FileIoError e) { return FileClientError::connection(std::move(e)); }

// The streams a job has open, each registered until it closes. The job ties
// only this registry to its token: a token outlives its job (a queue entry
// keeps it, a sync run shares one over many jobs), and a handle left on it
// would hold the socket's duplicate descriptor, and with it the connection,
// open for that long.
class StreamAborts {
 public:
  struct Added {
    std::optional<std::uint64_t> ticket;
    bool aborted = false;  // the job was stopped already: the stream is broken
  };
  // Aborts at once when the job was stopped already.
  Added add(std::optional<AbortHandle> handle) {
    if (!handle) return {};
    std::lock_guard lk(mu_);
    if (aborted_) {
      (*handle)();
      return {std::nullopt, true};
    }
    live_.emplace(next_, std::move(*handle));
    return {next_++, false};
  }
  void remove(std::uint64_t ticket) {
    std::lock_guard lk(mu_);
    live_.erase(ticket);
  }
  // Takes the ticket's handle off; false when the job's stop broke its
  // stream already (that stream must not serve anyone again).
  bool release(std::uint64_t ticket) {
    std::lock_guard lk(mu_);
    if (aborted_) return false;
    return live_.erase(ticket) == 1;
  }
  void abort_all() {
    std::lock_guard lk(mu_);
    aborted_ = true;
    for (auto& [ticket, h] : live_) h();
    live_.clear();
  }

  static std::shared_ptr<StreamAborts> tied_to(CancelToken& token) {
    auto aborts = std::make_shared<StreamAborts>();
    token.register_abort(AbortHandle([weak = std::weak_ptr<StreamAborts>(aborts)] {
      if (auto a = weak.lock()) a->abort_all();
    }));
    return aborts;
  }

 private:
  std::mutex mu_;
  bool aborted_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, AbortHandle> live_;
};

// A connection with its abort handle registered for as long as it is open.
struct TrackedConnection {
  FileConnection conn;
  std::shared_ptr<StreamAborts> aborts;
  std::optional<std::uint64_t> ticket;
  bool broken = false;  // aborted as it was registered
  bool reused = false;  // taken from the client's pool and not yet answered on

  TrackedConnection(FileConnection c, std::shared_ptr<StreamAborts> a, StreamAborts::Added added, bool from_pool)
      : conn(std::move(c)), aborts(std::move(a)), ticket(added.ticket), broken(added.aborted), reused(from_pool) {}
  TrackedConnection(TrackedConnection&& o) noexcept
      : conn(std::move(o.conn)),
        aborts(std::move(o.aborts)),
        ticket(std::exchange(o.ticket, std::nullopt)),
        broken(o.broken),
        reused(o.reused) {}
  TrackedConnection& operator=(TrackedConnection&&) = delete;
  ~TrackedConnection() {
    if (aborts && ticket) aborts->remove(*ticket);
  }
};

// A connection of its own for a lane or the job: an idle one of the client's
// pool, or a new one (connect and hello); tied to the job's stop so a cancel
// breaks it at once.
ClientResult<TrackedConnection> open_connection(FileClient& client, const std::shared_ptr<StreamAborts>& aborts) {
  std::optional<FileConnection> conn = client.take_idle();
  const bool reused = conn.has_value();
  if (!conn) {
    auto stream = client.connector()->connect();
    if (!stream) return Err{FileClientError::connection(stream.error())};
    auto hello = client_hello(std::move(*stream), client.token());
    if (!hello) return Err{hello.error()};
    conn.emplace(std::move(*hello));
  }
  StreamAborts::Added added;
  if (aborts) added = aborts->add(conn->stream->abort_handle());
  return TrackedConnection(std::move(*conn), aborts, added, reused);
}

// Hands a connection back to the client's pool, unless the job's stop broke
// it; `c` is empty afterwards. Only for a connection whose last exchange went
// well: one that failed is dropped where it failed.
void recycle(FileClient& client, std::optional<TrackedConnection>& c) {
  if (!c) return;
  bool usable = !c->broken && c->conn.stream != nullptr;
  if (c->aborts && c->ticket) usable = c->aborts->release(*std::exchange(c->ticket, std::nullopt)) && usable;
  if (usable) client.put_idle(std::move(c->conn));
  c.reset();
}

// One exchange on `c`, opening it first when it is empty. A failure that
// breaks the connection drops it; when that connection came from the pool
// unanswered (it died while idle), the pool is emptied and the exchange made
// once more on a new connection, costing no pause and no reconnect.
ClientResult<Exchanged> exchange_on(FileClient& client, const std::shared_ptr<StreamAborts>& aborts,
                                    std::optional<TrackedConnection>& c, const Msg& request,
                                    tr::base::ByteView payload = {}) {
  for (;;) {
    if (!c) {
      auto opened = open_connection(client, aborts);
      if (!opened) return Err{std::move(opened.error())};
      c.emplace(std::move(*opened));
    }
    auto reply = file_connection_exchange(c->conn, request, payload);
    if (reply) {
      c->reused = false;
      return reply;
    }
    if (!reply.error().breaks_connection()) return reply;
    const bool stale = c->reused;
    c.reset();
    if (!stale) return reply;
    client.drop_idle();
  }
}

// What both lane kinds share: the connection, the reconnect window, and the
// classification of failures.
class LaneConnection {
 public:
  LaneConnection(TransferJobState& state, FileClient& client, CancelToken& token, std::shared_ptr<StreamAborts> aborts,
                 const TransferOpts& opts)
      : state_(state), client_(client), token_(token), aborts_(std::move(aborts)), opts_(opts) {}

  // A lane that ends with its connection in working order hands it to the
  // client's pool for the next job.
  ~LaneConnection() { recycle(client_, conn_); }

  // An open connection, or nothing when the lane must end (its error is
  // recorded, or the job was stopped while reconnecting).
  FileConnection* get() {
    while (!conn_) {
      auto c = open_connection(client_, aborts_);
      if (c) {
        conn_.emplace(std::move(*c));
        if (failing_since_ && !conn_->reused) {
          failing_since_.reset();
          state_.update([](TransferJob& j) { j.reconnects += 1; });
        }
        return &conn_->conn;
      }
      if (!c.error().breaks_connection()) {
        state_.record_error(c.error().message());
        return nullptr;
      }
      if (!lost(c.error())) return nullptr;
    }
    return &conn_->conn;
  }

  // One exchange on the connection get() returned.
  ClientResult<Exchanged> exchange(const Msg& request, tr::base::ByteView payload = {}) {
    auto reply = file_connection_exchange(conn_->conn, request, payload);
    if (reply) conn_->reused = false;
    return reply;
  }

  // Starts with a connection that is already open (the job's own).
  void adopt(std::optional<TrackedConnection>& c) {
    if (c) conn_.emplace(std::move(*c));
    c.reset();
  }
  // Hands the open connection, if any, back.
  void give_back(std::optional<TrackedConnection>& c) {
    if (conn_) c.emplace(std::move(*conn_));
    conn_.reset();
  }

  // A connection failure or unexpected reply: drops the connection and says
  // whether the lane may try the same chunk again (after a short pause).
  bool lost(const FileClientError& e) {
    if (conn_ && conn_->reused && token_.active()) {
      // It died while it sat in the pool: not a lost connection of this job.
      conn_.reset();
      client_.drop_idle();
      return true;
    }
    conn_.reset();
    const auto now = Clock::now();
    if (!failing_since_) failing_since_ = now;
    if (now - *failing_since_ > std::chrono::seconds(opts_.reconnect_secs)) {
      state_.record_error(e.message());
      return false;
    }
    // A stopped job does not keep knocking: a cancel breaks every new stream
    // at once, so reconnecting could only burn the whole window.
    if (!token_.active()) {
      state_.record_error(e.message());
      return false;
    }
    std::this_thread::sleep_for(kLaneReconnectPause);
    return true;
  }

 private:
  TransferJobState& state_;
  FileClient& client_;
  CancelToken& token_;
  std::shared_ptr<StreamAborts> aborts_;
  const TransferOpts& opts_;
  std::optional<TrackedConnection> conn_;
  std::optional<Clock::time_point> failing_since_;
};

using Have = std::vector<std::optional<std::string>>;

struct UploadLaneInput {
  int fd = -1;
  std::string upload_id;
  const Have* have = nullptr;
  std::uint32_t chunk0_retries = 0;  // retries chunk 0 has used before the lane sends it
};

tr::base::Result<void, FileIoError> pread_exact(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{errno_error(errno)};
    }
    if (n == 0) return Err{FileIoError(IoKind::UnexpectedEof, "unexpected end of file")};
    got += static_cast<std::size_t>(n);
  }
  return tr::base::ok_result;
}

// With `job_conn` the lane runs on the job's connection and hands it back
// (or nothing, when it broke) at its end.
void upload_lane(TransferJobState& state, FileClient& client, CancelToken& token,
                 const std::shared_ptr<StreamAborts>& aborts, const TransferOpts& opts, const UploadLaneInput& in,
                 std::optional<TrackedConnection>* job_conn = nullptr) {
  LaneConnection lane(state, client, token, aborts, opts);
  struct Borrowed {
    LaneConnection& lane;
    std::optional<TrackedConnection>* conn;
    ~Borrowed() {
      if (conn) lane.give_back(*conn);
    }
  } borrowed{lane, job_conn};
  if (job_conn) lane.adopt(*job_conn);
  tr::base::Bytes buf(state.chunk_size());
  for (;;) {
    if (!token.active()) return;
    auto claimed = state.claim();
    if (!claimed) return;
    const std::uint32_t i = *claimed;
    const std::size_t len = state.chunk_len(i);
    std::uint32_t retries = i == 0 ? in.chunk0_retries : 0;
    for (;;) {
      if (auto r = pread_exact(in.fd, buf.data(), len, std::uint64_t{i} * state.chunk_size()); !r) {
        if (lane.lost(io_failure(r.error()))) continue;
        state.give_up(i);
        return;
      }
      const tr::base::ByteView bytes(buf.data(), len);
      std::string hash = tr::base::blake3_hex(bytes);
      // A chunk sent again after a failed commit ignores what the server
      // claimed to hold when the upload began: that copy is the bad one.
      if (!state.was_reset(i) && i < in.have->size() && (*in.have)[i] == hash) {
        state.finish_chunk(i, std::move(hash), /*skipped=*/true);
        break;
      }
      FileConnection* conn = lane.get();
      if (!conn) {
        state.give_up(i);
        return;
      }
      auto reply = lane.exchange(PutChunk{in.upload_id, i, hash}, bytes);
      if (reply) {
        if (auto* ack = std::get_if<ChunkAck>(&reply->reply); ack && ack->index == i) {
          state.finish_chunk(i, std::move(hash), /*skipped=*/false);
          break;
        }
        if (lane.lost(FileClientError::unexpected_reply())) continue;
        state.give_up(i);
        return;
      }
      const FileClientError& e = reply.error();
      if (e.kind == FileClientError::Kind::Remote && e.code == ErrorCode::HashMismatch && retries < opts.max_retries) {
        ++retries;
        state.update([](TransferJob& j) { j.retries += 1; });
        continue;
      }
      if (e.breaks_connection() && lane.lost(e)) continue;
      if (!e.breaks_connection()) state.record_error(e.message());
      state.give_up(i);
      return;
    }
  }
}

// A file of one chunk on the job's connection: the chunk and the commit go
// out together and both replies are read after them, one round trip instead
// of two. The commit's reply when the chunk was stored; otherwise nothing,
// and the usual lane and commit repeat whatever is missing (a chunk refused
// as corrupted counts as a retry, as in the lane; a chunk refused otherwise
// fails the job, as in the lane).
std::optional<Committed> chunk_with_commit(TransferJobState& state, std::optional<TrackedConnection>& conn,
                                           const CancelToken& token, const TransferOpts& opts, UploadLaneInput& in) {
  if (!conn || !token.active() || state.total_chunks() != 1) return std::nullopt;
  auto claimed = state.claim();
  if (!claimed) return std::nullopt;
  const std::uint32_t i = *claimed;
  tr::base::Bytes buf(state.chunk_len(i));
  if (!pread_exact(in.fd, buf.data(), buf.size(), 0)) {
    state.give_up(i);  // the lane reads it again and reports what fails
    return std::nullopt;
  }
  std::string hash = tr::base::blake3_hex(buf);
  if (!state.was_reset(i) && i < in.have->size() && (*in.have)[i] == hash) {
    state.finish_chunk(i, std::move(hash), /*skipped=*/true);
    return std::nullopt;
  }
  const PutCommit commit{in.upload_id, opts.verify, {hash}};
  auto replies = file_connection_exchange_two(conn->conn, PutChunk{in.upload_id, i, hash}, buf, commit);
  if (!replies) {
    conn.reset();
    state.give_up(i);
    return std::nullopt;
  }
  conn->reused = false;
  auto& [chunk_reply, commit_reply] = *replies;
  if (auto* ack = std::get_if<ChunkAck>(&chunk_reply); ack && ack->index == i) {
    state.finish_chunk(i, std::move(hash), /*skipped=*/false);
    if (auto* c = std::get_if<Committed>(&commit_reply)) return std::move(*c);
    if (auto* err = std::get_if<Error>(&commit_reply)) {
      // The destination changed: the peer kept it and dropped the upload, so
      // a second commit could only say the upload is unknown.
      if (err->code == ErrorCode::Exists) state.record_error(err->message);
    } else {
      conn.reset();
    }
    return std::nullopt;
  }
  state.give_up(i);
  if (auto* err = std::get_if<Error>(&chunk_reply)) {
    if (err->code == ErrorCode::HashMismatch && opts.max_retries > 0) {
      in.chunk0_retries = 1;
      state.update([](TransferJob& j) { j.retries += 1; });
    } else {
      state.record_error(err->message);
    }
  } else {
    conn.reset();  // a reply of the wrong kind: the connection is not trusted
  }
  return std::nullopt;
}

// A remote path with a name no peer may address fails in words before
// anything is asked (the peer would only say the path escapes its folder).
std::optional<FileClientError> unfit_remote_path(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != "." && name != "..") {
      if (auto why = unfit_name_reason(name)) return FileClientError::other(unfit_name_text(name, *why));
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

// What an upload tells the peer it may replace.
std::optional<PutExpect> put_expect(const std::optional<SeenTarget>& replaces) {
  if (!replaces) return std::nullopt;
  if (!replaces->exists) return PutExpect{};
  return PutExpect{EntryState{EntryKind::File, replaces->size, replaces->mtime_ms, replaces->identity}};
}

// The file a download reads: the first chunk's answer names it, and every
// later one must come from the same file, whatever its size and time say.
class SourceFile {
 public:
  bool same(const std::optional<std::string>& identity) {
    std::lock_guard lock(mu_);
    if (!seen_) seen_ = identity;
    return *seen_ == identity;
  }

 private:
  std::mutex mu_;
  std::optional<std::optional<std::string>> seen_;
};

struct DownloadLaneInput {
  std::string root;
  std::string path;
  std::uint64_t remote_size = 0;
  std::int64_t remote_mtime = 0;
  PartFile* part = nullptr;
  const Have* have = nullptr;
  SourceFile* source = nullptr;
  std::atomic<bool>* out_of_space = nullptr;  // a chunk could not be stored for want of space
};

void download_lane(TransferJobState& state, FileClient& client, CancelToken& token,
                   const std::shared_ptr<StreamAborts>& aborts, const TransferOpts& opts, const DownloadLaneInput& in) {
  LaneConnection lane(state, client, token, aborts, opts);
  const std::string changed = "the remote file changed during the download; start it again";
  for (;;) {
    if (!token.active()) return;
    auto claimed = state.claim();
    if (!claimed) return;
    const std::uint32_t i = *claimed;
    const std::optional<std::string>& have = (*in.have)[i];
    std::uint32_t retries = 0;
    for (;;) {
      FileConnection* conn = lane.get();
      if (!conn) {
        state.give_up(i);
        return;
      }
      auto reply = lane.exchange(GetChunk{in.root, in.path, i, state.chunk_size(), have});
      if (!reply) {
        const FileClientError& e = reply.error();
        if (e.breaks_connection() && lane.lost(e)) continue;
        if (!e.breaks_connection()) state.record_error(e.message());
        state.give_up(i);
        return;
      }
      std::optional<FileClientError> failure;
      bool retry_same = false;
      if (auto* same = std::get_if<ChunkSame>(&reply->reply)) {
        if (same->index == i && same->size == in.remote_size && same->mtime_ms == in.remote_mtime && have &&
            in.source->same(same->identity)) {
          state.finish_chunk(i, *have, /*skipped=*/true);
          break;
        }
        failure = have ? FileClientError::other(changed) : FileClientError::unexpected_reply();
      } else if (auto* data = std::get_if<ChunkData>(&reply->reply)) {
        if (data->index != i || data->size != in.remote_size || data->mtime_ms != in.remote_mtime ||
            !in.source->same(data->identity)) {
          failure = FileClientError::other(changed);
        } else if (auto put = part_put_chunk(*in.part, i, data->hash, reply->payload); put) {
          state.finish_chunk(i, data->hash, /*skipped=*/false);
          break;
        } else if (put.error().kind == ChunkError::Kind::HashMismatch) {
          if (retries < opts.max_retries) {
            ++retries;
            state.update([](TransferJob& j) { j.retries += 1; });
            retry_same = true;
          } else {
            failure = FileClientError::remote(ErrorCode::HashMismatch, put.error().message());
          }
        } else {
          if (put.error().kind == ChunkError::Kind::Io && is_out_of_space(put.error().io)) *in.out_of_space = true;
          failure = FileClientError::other(put.error().message());
        }
      } else {
        failure = FileClientError::unexpected_reply();
      }
      if (retry_same) continue;
      if (failure->kind == FileClientError::Kind::UnexpectedReply && lane.lost(*failure)) continue;
      if (failure->kind != FileClientError::Kind::UnexpectedReply) state.record_error(failure->message());
      state.give_up(i);
      return;
    }
  }
}

// Runs n lanes and waits for all of them.
template <class Body>
void run_lanes(TransferJobState& state, std::uint64_t lanes, Body body) {
  const std::uint64_t n = lane_count(lanes, state.total_chunks());
  if (n == 1) {
    body();  // one lane (a small file): no thread of its own
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error& e) {
      state.record_error(std::string("spawn lane: ") + e.what());
      break;
    }
  }
  for (auto& t : threads) t.join();
}

// What ends a job when its lanes have ended: cancelled, failed or paused
// (reported), or nothing when the job goes on.
std::optional<TransferJob> end_of_lanes(TransferJobState& state, const CancelToken& token) {
  auto error = state.take_error();
  if (token.cancelled()) {
    state.set_status(JobStatus::Cancelled);
  } else if (error) {
    state.set_status(JobStatus::Failed, std::move(error));
  } else if (token.state() == CancelToken::State::PauseRequested) {
    state.set_status(JobStatus::Paused);
  } else {
    return std::nullopt;
  }
  return state.snapshot();
}

// The upload ids a queue's paused or failed uploads left on the peer, by
// job id: the peer keeps such an upload (and its partial file) for a resume,
// so cancelling the job must abort it there. The abort runs on a thread of
// its own (the cancel comes from a command that holds the file commands'
// lock, which must not wait on the network); a run of the same job waits
// for it, so that its new upload is not the one being aborted.
class HeldUploads {
 public:
  void set(const std::string& job, std::string upload_id) {
    std::lock_guard lk(mu_);
    if (upload_id.empty())
      held_.erase(job);
    else
      held_[job] = std::move(upload_id);
  }
  // The job's held upload, now marked as being aborted.
  std::optional<std::string> take_for_abort(const std::string& job) {
    std::lock_guard lk(mu_);
    auto it = held_.find(job);
    if (it == held_.end()) return std::nullopt;
    std::string id = std::move(it->second);
    held_.erase(it);
    ++aborting_[job];
    return id;
  }
  void aborted(const std::string& job) {
    {
      std::lock_guard lk(mu_);
      if (--aborting_[job] == 0) aborting_.erase(job);
    }
    cv_.notify_all();
  }
  void wait_aborted(const std::string& job, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return !aborting_.contains(job); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> held_;
  std::map<std::string, int> aborting_;
};

constexpr auto kAbortWait = std::chrono::seconds(30);

ClientResult<TransferJob> run_upload(const std::shared_ptr<FileClient>& client, const std::string& id,
                                     const std::string& local, const std::string& root, const std::string& path,
                                     const TransferOpts& opts, const std::shared_ptr<CancelToken>& token,
                                     const ProgressCallback& progress, std::string* upload_id_out,
                                     const std::optional<SeenTarget>& replaces = std::nullopt);

}  // namespace

std::string unique_destination(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (unsigned n = 1; n <= 99'999; ++n) {
    std::string candidate = folder + tr::base::numbered_name(name, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return path;
}

ClientResult<TransferJob> upload_job(const std::shared_ptr<FileClient>& client, const std::string& id,
                                     const std::string& local, const std::string& root, const std::string& path,
                                     const TransferOpts& opts, const std::shared_ptr<CancelToken>& token,
                                     const ProgressCallback& progress, const std::optional<SeenTarget>& replaces) {
  return run_upload(client, id, local, root, path, opts, token, progress, nullptr, replaces);
}

std::optional<SeenTarget> seen_target_of(const std::optional<FileEntry>& entry) {
  if (!entry) return SeenTarget{};
  if (entry->kind != EntryKind::File) return std::nullopt;
  return SeenTarget{true, entry->size, entry->mtime_ms, entry->identity};
}

std::optional<SeenTarget> destination_now(FileClient& client, TransferDirection direction, const std::string& local,
                                          const std::string& root, const std::string& path) {
  if (direction == TransferDirection::Download) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) == 0) return seen_target_of(&st);
    return errno == ENOENT ? std::optional<SeenTarget>(SeenTarget{}) : std::nullopt;
  }
  auto found = file_client_stat(client, root, path);
  if (!found) return std::nullopt;
  return seen_target_of(*found);
}

namespace {

// The upload job; names the peer's upload id through `upload_id_out` once the
// peer has begun the upload.
ClientResult<TransferJob> run_upload(const std::shared_ptr<FileClient>& client, const std::string& id,
                                     const std::string& local, const std::string& root, const std::string& path,
                                     const TransferOpts& opts, const std::shared_ptr<CancelToken>& token,
                                     const ProgressCallback& progress, std::string* upload_id_out,
                                     const std::optional<SeenTarget>& replaces) {
  if (auto unfit = unfit_remote_path(path)) return Err{std::move(*unfit)};
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err{io_failure(errno_error(errno))};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{io_failure(errno_error(errno))};
  if (!S_ISREG(st.st_mode)) return Err{FileClientError::other(local + " is not a regular file")};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Large enough chunks that the commit, which lists them all, can be sent.
  const std::uint32_t chunk_size = upload_chunk_size(size, opts.chunk_size);

  auto aborts = StreamAborts::tied_to(*token);
  // The job's connection; whatever it is at the end, in working order, goes
  // back to the client's pool.
  std::optional<TrackedConnection> conn;
  struct GiveBack {
    FileClient& client;
    std::optional<TrackedConnection>& conn;
    ~GiveBack() { recycle(client, conn); }
  } give_back{*client, conn};
  auto job_exchange = [&](const Msg& request) { return exchange_on(*client, aborts, conn, request); };

  PutSpec spec{root, path, size, mtime_ms_of(st), chunk_size, opts.conflict, opts.delta, put_expect(replaces)};
  auto begun = job_exchange(PutBegin{spec});
  if (!begun) return Err{begun.error()};
  auto* ready_msg = std::get_if<PutReady>(&begun->reply);
  if (!ready_msg) return Err{FileClientError::unexpected_reply()};
  PutReady ready = std::move(*ready_msg);

  TransferJobState state(
      new_job_record(id, TransferDirection::Upload, local, root, ready.path, size, chunk_size, opts.lanes), size,
      chunk_size, progress);
  if (ready.skipped) {
    state.set_status(JobStatus::Skipped);
    return state.snapshot();
  }
  if (upload_id_out) *upload_id_out = ready.upload_id;
  state.report();

  Have have = std::move(ready.have);
  if (opts.cdc && opts.delta && have.size() >= 2) {
    auto exists = job_exchange(Stat{root, ready.path});
    if (!exists && exists.error().breaks_connection()) return Err{exists.error()};
    auto* stat_ok = exists ? std::get_if<StatOk>(&exists->reply) : nullptr;
    if (stat_ok && stat_ok->entry) {
      BufReader reader = buf_reader_1mib(fd.get());
      auto chunks = cdc_chunks(reader, kUploadCdcParams);
      if (!chunks) return Err{io_failure(chunks.error())};
      CdcOffer offer{ready.upload_id, kUploadCdcParams, std::move(*chunks)};
      // An offer too large for one frame is not made: the upload simply goes
      // on without reuse.
      if (fits_in_frame(offer)) {
        auto answer = job_exchange(offer);
        if (!answer && answer.error().breaks_connection()) return Err{answer.error()};
        if (answer) {
          if (auto* ch = std::get_if<CdcHave>(&answer->reply); ch && ch->have.size() == state.total_chunks()) {
            have = std::move(ch->have);
            state.update([&](TransferJob& j) { j.cdc_reused_bytes = ch->reused; });
          }
        }
      }
    }
  }

  // Ends a stopped upload: the server keeps (flush) or drops (abort) its part.
  // A connection of the pool or a new one, not tied to the job's stop (a
  // cancel broke the job's own).
  auto stop_upload = [&](TransferJob record) -> ClientResult<TransferJob> {
    std::optional<TrackedConnection> c;
    const bool aborting = record.status == JobStatus::Cancelled;
    if (aborting ? exchange_on(*client, nullptr, c, PutAbort{ready.upload_id}).ok()
                 : exchange_on(*client, nullptr, c, PutFlush{ready.upload_id}).ok())
      recycle(*client, c);
    return record;
  };

  const std::uint32_t passes = 1 + std::min(opts.max_retries, kMaxResendPasses);
  UploadLaneInput lane_in{fd.get(), ready.upload_id, &have};
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    std::optional<Committed> committed;
    if (lane_count(opts.lanes, state.total_chunks()) == 1) {
      // One lane (a small file): it runs here on the job's connection,
      // sparing a thread and a connection per file.
      if (pass == 0) committed = chunk_with_commit(state, conn, *token, opts, lane_in);
      if (!committed) upload_lane(state, *client, *token, aborts, opts, lane_in, &conn);
      lane_in.chunk0_retries = 0;
    } else {
      run_lanes(state, opts.lanes, [&] { upload_lane(state, *client, *token, aborts, opts, lane_in); });
    }
    if (!committed) {
      if (auto stopped = end_of_lanes(state, *token)) return stop_upload(std::move(*stopped));
    }

    const PutCommit commit{ready.upload_id, opts.verify, state.hashes()};
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(opts.reconnect_secs, kMinCommitPatienceSecs));
    while (!committed) {
      FileClientError last;
      auto r = job_exchange(commit);
      if (r) {
        if (auto* c = std::get_if<Committed>(&r->reply)) {
          committed = std::move(*c);
          break;
        }
        last = FileClientError::unexpected_reply();
        conn.reset();
      } else {
        last = r.error();
      }
      if (last.kind == FileClientError::Kind::Remote && last.code == ErrorCode::Exists) {
        // The name was taken since the begin and the job was to skip it, or
        // the destination changed since it was seen: either way the peer
        // kept its file and dropped ours.
        if (opts.conflict == ConflictPolicy::Skip) {
          state.set_status(JobStatus::Skipped);
        } else {
          state.set_status(JobStatus::Failed, last.text);
        }
        return state.snapshot();
      }
      if (!last.breaks_connection() || Clock::now() >= deadline || !token->active()) return Err{last};
      std::this_thread::sleep_for(kCommitRetryPause);
    }

    if (committed->bad.empty()) {
      state.update([&](TransferJob& j) {
        j.root_hash = committed->root_hash;
        // Kept apart from a file that took the name since the begin.
        if (!committed->path.empty()) j.path = committed->path;
      });
      state.set_status(JobStatus::Done);
      return state.snapshot();
    }
    if (pass + 1 < passes) {
      for (std::uint32_t b : committed->bad) state.reset_chunk(b);
      continue;
    }
    state.set_status(JobStatus::Failed,
                     std::to_string(committed->bad.size()) + " chunks failed verification on the remote disk");
    return state.snapshot();
  }
  return state.snapshot();  // not reached: the last pass always returns
}

}  // namespace

ClientResult<TransferJob> download_job(const std::shared_ptr<FileClient>& client, const std::string& id,
                                       const std::string& root, const std::string& path, const std::string& local_in,
                                       const TransferOpts& opts, const std::shared_ptr<CancelToken>& token,
                                       const ProgressCallback& progress, const std::optional<SeenTarget>& replaces) {
  if (auto unfit = unfit_remote_path(path)) return Err{std::move(*unfit)};
  const std::uint32_t chunk_size = bound_chunk_size(opts.chunk_size);
  auto found = file_client_stat(*client, root, path);
  if (!found) return Err{found.error()};
  if (!*found) return Err{FileClientError::remote(ErrorCode::NotFound, path + " not found")};
  const FileEntry remote = std::move(**found);
  if (remote.kind != EntryKind::File) return Err{FileClientError::other(path + " is not a file")};

  std::string local = local_in;
  auto make_state = [&] {
    return std::make_unique<TransferJobState>(
        new_job_record(id, TransferDirection::Download, local, root, path, remote.size, chunk_size, opts.lanes),
        remote.size, chunk_size, progress);
  };
  // "Newer only" keeps a copy here of the same size that is not older.
  const auto kept_as_newer = [&](const struct stat& here) {
    return static_cast<std::uint64_t>(here.st_size) == remote.size && mtime_ms_of(here) >= remote.mtime_ms;
  };
  struct stat named {};
  const bool has_name = ::lstat(local.c_str(), &named) == 0;
  struct stat existing = named;
  // Replace and "newer only" hold at the commit too: the copy here is
  // replaced only while it is still the one looked at (when the job was
  // queued, or now), or the name still free, so a save made while the chunks
  // come is never lost.
  std::optional<SeenTarget> guard = replaces;
  const bool own_look =
      !replaces && (opts.conflict == ConflictPolicy::Overwrite || opts.conflict == ConflictPolicy::NewerOnly);
  if (own_look) guard = seen_target_of(has_name ? &named : nullptr);
  const bool newer_only_guard = own_look && guard && opts.conflict == ConflictPolicy::NewerOnly;
  if (replaces && !target_as_seen(*replaces, has_name ? &named : nullptr)) {
    // Changed since it was looked at, before anything came: nothing is
    // fetched for a copy that could not be put in place.
    auto state = make_state();
    part_remove(local);
    state->set_status(JobStatus::Failed, std::string(kLocalChangedInTransfer));
    return state->snapshot();
  }
  if (has_name && (!S_ISLNK(named.st_mode) || ::stat(local.c_str(), &existing) == 0)) {
    bool skip = false;
    switch (opts.conflict) {
      case ConflictPolicy::Overwrite: break;
      case ConflictPolicy::Skip: skip = true; break;
      case ConflictPolicy::Rename: local = unique_destination(local); break;
      case ConflictPolicy::NewerOnly: skip = kept_as_newer(existing); break;
    }
    if (skip) {
      auto state = make_state();
      state->set_status(JobStatus::Skipped);
      return state->snapshot();
    }
  }

  const std::filesystem::path dest(local);
  const std::string name = dest.filename().string();
  if (name.empty() || name == "." || name == "..")
    return Err{io_failure(FileIoError(IoKind::InvalidInput, "destination has no file name"))};
  const std::filesystem::path folder = dest.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err{io_failure(errno_error(ec.value()))};
  }
  UniqueFd folder_fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return Err{io_failure(errno_error(errno))};

  auto opened = part_open(folder_fd.get(), name, local, remote.size, chunk_size, remote.mtime_ms, opts.delta);
  if (!opened) return Err{io_failure(opened.error())};
  PartPtr part = std::move(*opened);
  part->replaces = guard;
  const Have have = part_have_list(*part);

  auto aborts = StreamAborts::tied_to(*token);
  auto state = make_state();
  state->report();
  SourceFile source;
  std::atomic<bool> out_of_space{false};
  DownloadLaneInput lane_in{root, path, remote.size, remote.mtime_ms, part.get(), &have, &source, &out_of_space};
  run_lanes(*state, opts.lanes, [&] { download_lane(*state, *client, *token, aborts, opts, lane_in); });
  if (auto stopped = end_of_lanes(*state, *token)) {
    if (stopped->status == JobStatus::Failed && out_of_space) {
      // Kept for a resume, the partial file would go on filling the disk
      // that stopped it, unseen: it goes, and the job says so.
      part_discard(*part);
      state->set_status(JobStatus::Failed, stopped->error.value_or("") + std::string(kSpaceGivenBack));
      return state->snapshot();
    }
    (void)part_log_flush(*part);
    if (stopped->status == JobStatus::Cancelled) part_discard(*part);
    return std::move(*stopped);
  }

  auto bad = part_verify(*part, state->hashes(), opts.verify == VerifyMode::Full);
  if (!bad) return Err{io_failure(bad.error())};
  if (!bad->empty()) {
    state->set_status(JobStatus::Failed,
                      std::to_string(bad->size()) + " chunks failed local verification; run again to re-fetch them");
    return state->snapshot();
  }
  if (part.use_count() != 1) return Err{FileClientError::other("part file still in use")};
  // Skip and rename hold at the moment of the commit too: a file that took
  // the name while the chunks came is kept.
  const bool keep = opts.conflict == ConflictPolicy::Skip || opts.conflict == ConflictPolicy::Rename;
  auto done = part_commit(*part, keep ? CommitMode::KeepExisting : CommitMode::Replace);
  while (!done && done.error().kind == IoKind::AlreadyExists && opts.conflict == ConflictPolicy::Rename) {
    const std::string next = unique_destination(local_in);
    if (next == local_in) break;
    local = next;
    part->name = std::filesystem::path(local).filename().string();
    state->update([&](TransferJob& j) {
      j.local = local;
      j.name = part->name;
    });
    done = part_commit(*part, CommitMode::KeepExisting);
  }
  if (!done && done.error().kind == IoKind::AlreadyExists && opts.conflict == ConflictPolicy::Skip) {
    part_discard(*part);
    state->set_status(JobStatus::Skipped);
    return state->snapshot();
  }
  if (!done) return Err{io_failure(done.error())};
  if (!done->placed) {
    // "Newer only" decides again on the copy saved here meanwhile.
    struct stat now {};
    if (newer_only_guard && ::stat(local.c_str(), &now) == 0 && kept_as_newer(now)) {
      state->set_status(JobStatus::Skipped);
      return state->snapshot();
    }
    state->set_status(JobStatus::Failed, std::string(kLocalChangedInTransfer));
    return state->snapshot();
  }
  state->update([&](TransferJob& j) { j.root_hash = done->root_hash; });
  state->set_status(JobStatus::Done);
  return state->snapshot();
}

JobRunner client_job_runner(std::shared_ptr<FileClient> client) {
  return [client = std::move(client)](const JobSpec& spec, const std::shared_ptr<CancelToken>& token,
                                      const ProgressCallback& progress) -> JobOutcome {
    auto r =
        spec.direction == TransferDirection::Download
            ? download_job(client, spec.id, spec.root, spec.path, spec.local, spec.opts, token, progress, spec.replaces)
            : upload_job(client, spec.id, spec.local, spec.root, spec.path, spec.opts, token, progress, spec.replaces);
    if (!r) return Err{std::move(r).error()};
    return std::move(*r);
  };
}

ClientJobs client_jobs(std::shared_ptr<FileClient> client) {
  auto held = std::make_shared<HeldUploads>();
  JobRunner runner = [client, held](const JobSpec& spec, const std::shared_ptr<CancelToken>& token,
                                    const ProgressCallback& progress) -> JobOutcome {
    if (spec.direction == TransferDirection::Download) {
      auto r =
          download_job(client, spec.id, spec.root, spec.path, spec.local, spec.opts, token, progress, spec.replaces);
      if (!r) return Err{std::move(r).error()};
      return std::move(*r);
    }
    held->wait_aborted(spec.id, kAbortWait);
    std::string upload_id;
    auto r = run_upload(client, spec.id, spec.local, spec.root, spec.path, spec.opts, token, progress, &upload_id,
                        spec.replaces);
    if (!r && r.error().kind == FileClientError::Kind::Remote && r.error().text == kRemoteChangedInTransfer) {
      // The peer's file is no longer the one this job may replace: no run of
      // it can commit, so what an earlier run left there goes now.
      if (auto left = held->take_for_abort(spec.id)) {
        (void)file_client_request(*client, PutAbort{*left});
        held->aborted(spec.id);
      }
    } else if (!upload_id.empty()) {
      // Done and cancelled uploads left nothing on the peer; paused and
      // failed ones keep theirs there for a resume.
      const bool kept = !r || r->status == JobStatus::Paused || r->status == JobStatus::Failed;
      held->set(spec.id, kept ? upload_id : std::string());
    }
    if (!r) return Err{std::move(r).error()};
    return std::move(*r);
  };
  JobDiscard discard = [client, held](const TransferJob& job) {
    if (job.direction == TransferDirection::Download) {
      if (!job.local.empty()) part_remove(job.local);
      return;
    }
    auto upload_id = held->take_for_abort(job.id);
    if (!upload_id) return;
    // An unreachable peer keeps the partial file until the same file is
    // uploaded again.
    auto abort = [client, held, job = job.id, id = *upload_id] {
      (void)file_client_request(*client, PutAbort{id});
      held->aborted(job);
    };
    auto t = tr::base::spawn_named("tr-files-abort", abort);
    if (t)
      t->detach();
    else
      abort();
  };
  return ClientJobs{std::move(runner), std::move(discard)};
}

}  // namespace tr::files
