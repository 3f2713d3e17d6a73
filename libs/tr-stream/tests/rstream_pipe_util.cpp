#include <algorithm>
#include <chrono>
#include <ctime>

#include "rstream_pipe.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace tr::stream::testing {

using tr::base::Bytes;
using tr::base::ByteView;

namespace {

class PipeSink final : public DatagramSink {
 public:
  PipeSink(std::shared_ptr<PipeCore> core, int to_side) : core_(std::move(core)), to_(to_side) {}
  tr::base::Result<void, IoError> send_datagram(ByteView bytes) override {
    core_->push(to_, bytes);
    return tr::base::ok_result;
  }
  void send_datagrams(ByteView buffer, std::span<const std::size_t> ends) override {
    core_->push_all(to_, buffer, ends);
  }

 private:
  std::shared_ptr<PipeCore> core_;
  int to_;
};

// Datagram buffers outlive a pipe, as a network's do its connections: a
// new pipe taking fresh memory for every datagram in flight pays a page
// fault per page the first time round, which would be timed as the
// streams' cost. Bounded; what is beyond is freed.
class SpareBuffers {
 public:
  static SpareBuffers& get() {
    // Never destroyed: a pipe held by a static may go after it at exit.
    static SpareBuffers* const spares = new SpareBuffers;
    return *spares;
  }
  // Moves up to `n` buffers to the back of `into`.
  void take(std::vector<Bytes>& into, std::size_t n) {
    std::lock_guard lock(mu_);
    for (; n > 0 && !spare_.empty(); --n) {
      into.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  void give(std::vector<Bytes>& from) {
    std::lock_guard lock(mu_);
    for (Bytes& b : from) {
      if (spare_.size() >= kMax) break;
      if (b.capacity() > 0) spare_.push_back(std::move(b));
    }
    from.clear();
  }

 private:
  static constexpr std::size_t kMax = 16'384;
  std::mutex mu_;
  std::vector<Bytes> spare_;
};

}  // namespace

PipeCore::~PipeCore() {
  for (Way& way : ways_) {
    std::lock_guard lock(way.mu);
    for (Queued& q : way.queue) way.free.push_back(std::move(q.bytes));
    way.queue.clear();
    SpareBuffers::get().give(way.free);
  }
}

void PipeCore::set_impairment(int to_side, const Impairment& imp) {
  Way& way = ways_[to_side];
  std::lock_guard lock(way.mu);
  way.imp = imp;
}

void PipeCore::cut() {
  cut_ = true;
  for (Way& way : ways_) {
    std::lock_guard lock(way.mu);
    way.queue.clear();
  }
}

void PipeCore::check_order(Way& way, ByteView datagram) {
  const auto h = parse_stream_header(datagram);
  if (!h || h->kind != static_cast<std::uint8_t>(StreamKind::Data) || datagram.size() < kDataHeaderLen) return;
  const std::uint64_t offset = tr::base::get_u64le(datagram, kStreamHeaderLen);
  const std::uint64_t end = offset + (datagram.size() - kDataHeaderLen) + ((h->flags & kFlagFin) != 0 ? 1 : 0);
  std::uint64_t& next = way.next_new[h->stream_id];
  // Below `next` it is a retransmission; at `next` the next new bytes (or a
  // window probe); beyond it, new bytes that overtook earlier ones.
  if (offset > next) way.overtaken += 1;
  next = std::max(next, end);
}

void PipeCore::enqueue(Way& way, Bytes&& datagram) {
  way.sent += 1;
  check_order(way, datagram);
  const Impairment& imp = way.imp;
  auto queue = [&](std::uint64_t due, Bytes&& bytes) {
    auto& q = way.queue;
    // Without jitter every datagram is due after the ones before it.
    auto at =
        q.empty() || q.back().due <= due
            ? q.end()
            : std::upper_bound(q.begin(), q.end(), due, [](std::uint64_t d, const Queued& e) { return d < e.due; });
    q.insert(at, Queued{due, std::move(bytes)});
  };
  if (cut_ || stop_) {
    way.free.push_back(std::move(datagram));
    return;
  }
  if (imp.loss == 0 && imp.duplicate == 0 && imp.jitter_us == 0) {
    queue(tr::base::monotonic_us() + imp.delay_us, std::move(datagram));
    return;
  }
  std::uniform_real_distribution<double> coin(0, 1);
  if (coin(way.rng) < imp.loss) {
    way.free.push_back(std::move(datagram));
    return;
  }
  const int copies = coin(way.rng) < imp.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    std::uint64_t due = tr::base::monotonic_us() + imp.delay_us;
    if (imp.jitter_us > 0) due += way.rng() % imp.jitter_us;
    queue(due, i + 1 < copies ? Bytes(datagram) : std::move(datagram));
  }
}

void PipeCore::push(int to_side, ByteView datagram) {
  const std::size_t end = datagram.size();
  push_all(to_side, datagram, std::span(&end, 1));
}

void PipeCore::push_all(int to_side, ByteView buffer, std::span<const std::size_t> ends) {
  Way& way = ways_[to_side];
  // Copied into buffers the pump gave back, outside the lock, so that a
  // sender copying its batch does not hold up the pump.
  thread_local std::vector<Bytes> copies;
  std::size_t count = 0;
  for (std::size_t from = 0; count < ends.size() && ends[count] >= from && ends[count] <= buffer.size(); ++count) {
    from = ends[count];
  }
  copies.resize(count);
  {
    std::lock_guard lock(way.mu);
    if (way.free.size() < count) SpareBuffers::get().take(way.free, count - way.free.size());
    for (std::size_t i = 0; i < count && !way.free.empty(); ++i) {
      copies[i] = std::move(way.free.back());
      way.free.pop_back();
    }
  }
  for (std::size_t i = 0, from = 0; i < count; from = ends[i], ++i) {
    copies[i].assign(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                     buffer.begin() + static_cast<std::ptrdiff_t>(ends[i]));
  }
  {
    std::lock_guard lock(way.mu);
    for (std::size_t i = 0; i < count; ++i) enqueue(way, std::move(copies[i]));
  }
  way.cv.notify_all();
}

std::vector<Bytes> PipeCore::take_due(int side, std::size_t max, std::uint64_t now) {
  std::vector<Bytes> out;
  take_due(side, max, now, out);
  return out;
}

void PipeCore::take_due(int side, std::size_t max, std::uint64_t now, std::vector<Bytes>& out) {
  out.clear();
  Way& way = ways_[side];
  std::lock_guard lock(way.mu);
  auto& q = way.queue;
  while (!q.empty() && q.front().due <= now && out.size() < max) {
    out.push_back(std::move(q.front().bytes));
    q.pop_front();
  }
}

void PipeCore::recycle(int side, std::vector<Bytes>& used) {
  // Enough for a full window of datagrams in flight; beyond that, freed.
  constexpr std::size_t kKeep = 32'768;
  Way& way = ways_[side];
  {
    std::lock_guard lock(way.mu);
    for (Bytes& b : used) {
      if (way.free.size() >= kKeep) break;
      way.free.push_back(std::move(b));
    }
  }
  used.clear();
}

void PipeCore::wait_side(int side, std::uint64_t max_wait_us) {
  Way& way = ways_[side];
  std::unique_lock lock(way.mu);
  std::uint64_t until = tr::base::monotonic_us() + max_wait_us;
  if (!way.queue.empty()) until = std::min(until, way.queue.front().due);
  const std::uint64_t now = tr::base::monotonic_us();
  if (stop_ || until <= now) return;
  way.cv.wait_for(lock, std::chrono::microseconds(until - now));
}

void PipeCore::stop() {
  for (Way& way : ways_) {
    // Set under each way's lock, so that a pump about to wait sees it.
    std::lock_guard lock(way.mu);
    stop_ = true;
  }
  for (Way& way : ways_) way.cv.notify_all();
}

std::uint64_t PipeCore::overtaken(int to_side) {
  Way& way = ways_[to_side];
  std::lock_guard lock(way.mu);
  return way.overtaken;
}

std::uint64_t PipeCore::sent(int to_side) {
  Way& way = ways_[to_side];
  std::lock_guard lock(way.mu);
  return way.sent;
}

DatagramPipe::DatagramPipe(const StreamTableConfig& config, Impairment to_a, Impairment to_b, std::uint32_t seed)
    : core_(std::make_shared<PipeCore>(seed)) {
  core_->set_impairment(0, to_a);
  core_->set_impairment(1, to_b);
  constexpr std::uint64_t kConnectionId = 0x5452'0001'0203'0405ULL;
  tables_[0] = stream_table_new(std::make_unique<PipeSink>(core_, 1), kConnectionId, true, config);
  tables_[1] = stream_table_new(std::make_unique<PipeSink>(core_, 0), kConnectionId, false, config);
  for (int side = 0; side < 2; ++side) {
    auto thread = tr::base::spawn_named("rstream-pipe", [this, side] { pump(side); });
    if (thread.ok()) pumps_[side] = std::move(thread.value());
  }
}

DatagramPipe::~DatagramPipe() { stop(); }

void DatagramPipe::stop() {
  core_->stop();
  for (auto& pump : pumps_) {
    if (pump.joinable()) pump.join();
  }
}

void DatagramPipe::pump(int side) {
  // The pipe's way to this side, as a feeder sees it.
  class WaySource final : public FeedSource {
   public:
    WaySource(PipeCore& core, int side) : core_(core), side_(side) {}
    std::size_t take(std::vector<Bytes>& out, std::size_t max, std::chrono::microseconds wait) override {
      if (wait.count() > 0) core_.wait_side(side_, static_cast<std::uint64_t>(wait.count()));
      core_.take_due(side_, max, tr::base::monotonic_us(), out);
      return out.size();
    }
    void give_back(std::vector<Bytes>& used) override { core_.recycle(side_, used); }

   private:
    PipeCore& core_;
    int side_;
  } source(*core_, side);
  // As a session's pump does: the pump clocks every stream of its table,
  // so it must not wait behind the threads that read and write them.
  tr::base::raise_thread_priority();
  StreamFeeder feeder(tables_[side]);
  while (!core_->stopped()) {
    feeder.step(source);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    pump_cpu_ns_[side].store(
        static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(cpu.tv_nsec),
        std::memory_order_relaxed);
  }
}

double DatagramPipe::pump_cpu_seconds(int side) const {
  return static_cast<double>(pump_cpu_ns_[side].load(std::memory_order_relaxed)) / 1e9;
}

ReadAll read_all(StreamHandle& h) {
  ReadAll out;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = h.read(buf);
    if (!r.ok()) {
      out.error = r.error().text;
      return out;
    }
    if (*r == 0) return out;
    out.bytes.insert(out.bytes.end(), buf, buf + *r);
  }
}

std::string write_all(StreamHandle& h, ByteView data) {
  while (!data.empty()) {
    auto r = h.write(data);
    if (!r.ok()) return r.error().text;
    data = data.subspan(*r);
  }
  return "";
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace tr::stream::testing
