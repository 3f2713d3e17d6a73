#include <algorithm>
#include <chrono>
#include <utility>

#include "rstream_table.hpp"

namespace tr::stream {

using tr::base::Err;
using tr::base::Result;
using tr::base::saturating_sub;

namespace {

constexpr std::uint64_t kAcceptWait = 200 * kMs;
// The feeder wakes a writer when an ack for its stream arrives; a writer
// still looks again at least this often.
constexpr std::uint64_t kWriterWaitSlice = 50 * kMs;
// Upper bound of one condition-variable wait; waits are rechecked against the
// table's clock, so a slice only costs a wake-up.
constexpr std::uint64_t kMaxWaitSlice = 1 * kSec;

void wait_slice(std::condition_variable& cv, StreamTable& t, std::unique_lock<std::mutex>& lock, std::uint64_t us) {
  t.st.waiters.fetch_add(1);
  cv.wait_for(lock, std::chrono::microseconds(std::clamp<std::uint64_t>(us, 1, kMaxWaitSlice)));
  t.st.waiters.fetch_sub(1);
}

IoError stream_closed() { return IoError(IoErrorKind::ConnectionReset, "stream closed"); }
IoError stream_reset() { return IoError(IoErrorKind::ConnectionReset, "stream reset by peer"); }

// The tick took the stream out of the table. A caller that was already
// waiting on it when a reset came in may only wake after that; it still
// learns of the reset.
IoError stream_removed(const StreamEntry& s, bool was_waiting) {
  return was_waiting && s.reset ? stream_reset() : stream_closed();
}

std::uint64_t io_deadline(const StreamTable& t, std::uint64_t now) {
  return add_sat(now, static_cast<std::uint64_t>(std::max<std::int64_t>(t.st.config.io_timeout.count(), 0)));
}

}  // namespace

AbortHandle::AbortHandle(std::shared_ptr<StreamTable> table, std::uint32_t stream_id)
    : table_(std::move(table)), stream_id_(stream_id) {}

void AbortHandle::operator()() const& {
  if (table_) rstream_reset(*table_, stream_id_);
}

void AbortHandle::operator()() && {
  if (table_) rstream_reset(*table_, stream_id_);
  table_.reset();
}

StreamHandle::StreamHandle(std::shared_ptr<StreamTable> table, std::uint32_t stream_id)
    : table_(std::move(table)), stream_id_(stream_id) {}

StreamHandle::StreamHandle(StreamHandle&& other) noexcept
    : table_(std::move(other.table_)), stream_id_(other.stream_id_) {}

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    if (table_) rstream_close(*this);
    table_ = std::move(other.table_);
    stream_id_ = other.stream_id_;
  }
  return *this;
}

StreamHandle::~StreamHandle() {
  if (table_) rstream_close(*this);
}

Result<std::size_t, IoError> StreamHandle::read(std::span<std::uint8_t> buffer) { return rstream_read(*this, buffer); }

Result<std::size_t, IoError> StreamHandle::write(tr::base::ByteView bytes) { return rstream_write(*this, bytes); }

void StreamHandle::abort() {
  if (table_) rstream_reset(*table_, stream_id_);
}

AbortHandle StreamHandle::abort_handle() const { return AbortHandle(table_, stream_id_); }

Result<std::size_t, IoError> rstream_read(StreamHandle& handle, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::size_t{0};
  if (!handle.table()) return Err{stream_closed()};
  StreamTable& t = *handle.table();
  if (t.failed()) return Err{t.failure()};
  const StreamRef ref = t.find(handle.id());
  if (!ref) return Err{stream_closed()};
  StreamEntry& s = *ref;
  std::unique_lock lock(s.mu);
  const std::uint64_t deadline = io_deadline(t, t.now());
  bool waited = false;
  for (;;) {
    if (t.failed()) return Err{t.failure()};
    if (s.removed) return Err{stream_removed(s, waited)};
    if (!s.recv_buffer.empty()) return s.recv_buffer.pop_front(buffer);
    if (s.reset) return Err{stream_reset()};
    if (s.peer_fin_offset && s.next_expected > *s.peer_fin_offset) return std::size_t{0};
    const std::uint64_t now = t.now();
    if (now >= deadline) return Err{IoError(IoErrorKind::TimedOut, "read timed out")};
    // The feeder may fill the buffer itself meanwhile (one reader at a
    // time; a second waits for the ring).
    const bool posting = s.posted == nullptr && !s.read_closed;
    if (posting) {
      s.posted = buffer.data();
      s.posted_cap = buffer.size();
      s.posted_len = 0;
    }
    s.readers_waiting += 1;
    wait_slice(s.read_cv, t, lock, deadline - now);
    s.readers_waiting -= 1;
    waited = true;
    if (posting) {
      const std::size_t got = std::exchange(s.posted_len, 0);
      s.posted = nullptr;
      s.posted_cap = 0;
      // Bytes already in the buffer are the stream's next: they are
      // returned whatever happened since.
      if (got > 0) return got;
    }
  }
}

Result<std::size_t, IoError> rstream_write(StreamHandle& handle, tr::base::ByteView bytes) {
  if (bytes.empty()) return std::size_t{0};
  if (!handle.table()) return Err{stream_closed()};
  StreamTable& t = *handle.table();
  if (t.failed()) return Err{t.failure()};
  const StreamRef ref = t.find(handle.id());
  if (!ref) return Err{stream_closed()};
  StreamEntry& s = *ref;
  std::unique_lock lock(s.mu);
  const std::uint64_t deadline = io_deadline(t, t.now());
  bool waited = false;
  for (;;) {
    if (t.failed()) return Err{t.failure()};
    if (s.removed) return Err{stream_removed(s, waited)};
    if (s.reset) return Err{stream_reset()};
    if (s.write_shut) return Err{IoError(IoErrorKind::BrokenPipe, "stream shut down")};
    if (const std::uint64_t room = writer_room(t.st, s); room > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
      s.send_buffer.append(bytes.first(n));
      note_sending(t.st, s);
      PooledBatch pooled(t);
      Batch& out = pooled.batch;
      std::uint64_t allowance = std::max<std::uint64_t>(t.st.config.burst, 1);
      // Room for the burst up front rather than growing through it.
      out.buf.reserve(std::min<std::uint64_t>(allowance, 64) * (kDataHeaderLen + t.st.config.max_payload));
      send_from_stream(t, handle.id(), s, t.now(), allowance, out);
      // Queued before the stream is let go: the feeder may send its next
      // offsets the moment it can take the lock.
      t.publish(out);
      lock.unlock();
      // Handed to the sink by the writer itself, still in its cache, unless
      // another thread is at it: with many streams sending, the sink's work
      // spreads over their writers instead of all falling to the feeder.
      t.drain();
      return n;
    }
    const std::uint64_t now = t.now();
    if (now >= deadline) return Err{IoError(IoErrorKind::TimedOut, "write timed out (peer not reading)")};
    s.writers_waiting += 1;
    wait_slice(s.write_cv, t, lock, std::min(deadline - now, kWriterWaitSlice));
    s.writers_waiting -= 1;
    waited = true;
  }
}

void rstream_close(StreamHandle& handle) {
  if (!handle.table_) return;
  StreamTable& t = *handle.table_;
  if (const StreamRef ref = t.find(handle.id())) {
    StreamEntry& s = *ref;
    PooledBatch pooled(t);
    Batch& out = pooled.batch;
    std::lock_guard lock(s.mu);
    s.read_closed = true;
    s.write_shut = true;
    s.recv_buffer.clear();
    std::uint64_t allowance = std::max<std::uint64_t>(t.st.config.burst, 1);
    send_from_stream(t, handle.id(), s, t.now(), allowance, out);
    t.publish(out);
  }
  t.drain();
}

void rstream_reset(StreamTable& t, std::uint32_t stream_id) {
  const StreamRef ref = t.find(stream_id);
  if (!ref) return;
  {
    PooledBatch pooled(t);
    Batch& out = pooled.batch;
    std::lock_guard lock(ref->mu);
    if (!ref->reset && !ref->removed) {
      ref->reset = true;
      write_reset(t.st, stream_id, out);
      t.publish(out);
    }
  }
  ref->notify_all();
  t.drain();
}

std::optional<StreamHandle> stream_table_accept(const std::shared_ptr<StreamTable>& table) {
  StreamTable& t = *table;
  const std::uint64_t deadline = add_sat(t.now(), kAcceptWait);
  std::unique_lock lock(t.accept_mu);
  for (;;) {
    while (!t.st.accept_queue.empty()) {
      const std::uint32_t id = t.st.accept_queue.front();
      t.st.accept_queue.pop_front();
      lock.unlock();
      bool live = false;
      if (const StreamRef ref = t.find(id)) {
        std::lock_guard stream_lock(ref->mu);
        live = !ref->reset && !ref->removed;
      }
      if (live) return StreamHandle(table, id);
      lock.lock();
    }
    if (t.failed()) return std::nullopt;
    const std::uint64_t now = t.now();
    if (now >= deadline) return std::nullopt;
    wait_slice(t.accept_cv, t, lock, deadline - now);
  }
}

}  // namespace tr::stream
