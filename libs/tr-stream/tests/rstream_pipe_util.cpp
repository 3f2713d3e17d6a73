#include <algorithm>
#include <chrono>

#include "rstream_pipe.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace tr::stream::testing {

using tr::base::Bytes;
using tr::base::ByteView;

namespace {

constexpr std::uint64_t kTickEvery = 5000;
constexpr std::size_t kBatchMax = 256;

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

}  // namespace

void PipeCore::set_impairment(int to_side, const Impairment& imp) {
  std::lock_guard lock(mu_);
  imp_[to_side] = imp;
}

void PipeCore::cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  queue_[0].clear();
  queue_[1].clear();
}

void PipeCore::check_order(int to_side, ByteView datagram) {
  const auto h = parse_stream_header(datagram);
  if (!h || h->kind != static_cast<std::uint8_t>(StreamKind::Data) || datagram.size() < kDataHeaderLen) return;
  const std::uint64_t offset = tr::base::get_u64le(datagram, kStreamHeaderLen);
  const std::uint64_t end = offset + (datagram.size() - kDataHeaderLen) + ((h->flags & kFlagFin) != 0 ? 1 : 0);
  std::uint64_t& next = next_new_[to_side][h->stream_id];
  // Below `next` it is a retransmission; at `next` the next new bytes (or a
  // window probe); beyond it, new bytes that overtook earlier ones.
  if (offset > next) overtaken_[to_side] += 1;
  next = std::max(next, end);
}

void PipeCore::enqueue(int to_side, ByteView datagram) {
  sent_[to_side] += 1;
  check_order(to_side, datagram);
  if (cut_ || stop_) return;
  const Impairment& imp = imp_[to_side];
  auto queue = [&](std::uint64_t due) {
    Bytes bytes;
    if (!free_.empty()) {
      bytes = std::move(free_.back());
      free_.pop_back();
    }
    bytes.assign(datagram.begin(), datagram.end());
    auto& q = queue_[to_side];
    // Without jitter every datagram is due after the ones before it.
    auto at = q.empty() || q.back().due <= due
                  ? q.end()
                  : std::upper_bound(q.begin(), q.end(), due,
                                     [](std::uint64_t d, const Queued& e) { return d < e.due; });
    q.insert(at, Queued{due, std::move(bytes)});
  };
  if (imp.loss == 0 && imp.duplicate == 0 && imp.jitter_us == 0) {
    queue(tr::base::monotonic_us() + imp.delay_us);
    return;
  }
  std::uniform_real_distribution<double> coin(0, 1);
  if (coin(rng_) < imp.loss) return;
  const int copies = coin(rng_) < imp.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    std::uint64_t due = tr::base::monotonic_us() + imp.delay_us;
    if (imp.jitter_us > 0) due += rng_() % imp.jitter_us;
    queue(due);
  }
}

void PipeCore::push(int to_side, ByteView datagram) {
  {
    std::lock_guard lock(mu_);
    enqueue(to_side, datagram);
  }
  cv_.notify_all();
  side_cv_[to_side].notify_all();
}

void PipeCore::push_all(int to_side, ByteView buffer, std::span<const std::size_t> ends) {
  {
    std::lock_guard lock(mu_);
    std::size_t from = 0;
    for (std::size_t end : ends) {
      if (end < from || end > buffer.size()) break;
      enqueue(to_side, buffer.subspan(from, end - from));
      from = end;
    }
  }
  cv_.notify_all();
  side_cv_[to_side].notify_all();
}

std::vector<Bytes> PipeCore::take_due(int side, std::size_t max, std::uint64_t now) {
  std::vector<Bytes> out;
  take_due(side, max, now, out);
  return out;
}

void PipeCore::take_due(int side, std::size_t max, std::uint64_t now, std::vector<Bytes>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  auto& q = queue_[side];
  while (!q.empty() && q.front().due <= now && out.size() < max) {
    out.push_back(std::move(q.front().bytes));
    q.pop_front();
  }
}

void PipeCore::recycle(std::vector<Bytes>& used) {
  // Enough for a full window of datagrams in flight; beyond that, freed.
  constexpr std::size_t kKeep = 32'768;
  {
    std::lock_guard lock(mu_);
    for (Bytes& b : used) {
      if (free_.size() >= kKeep) break;
      free_.push_back(std::move(b));
    }
  }
  used.clear();
}

void PipeCore::wait(std::uint64_t max_wait_us) {
  std::unique_lock lock(mu_);
  std::uint64_t until = tr::base::monotonic_us() + max_wait_us;
  for (auto& q : queue_) {
    if (!q.empty()) until = std::min(until, q.front().due);
  }
  const std::uint64_t now = tr::base::monotonic_us();
  if (stop_ || until <= now) return;
  cv_.wait_for(lock, std::chrono::microseconds(until - now));
}

void PipeCore::wait_side(int side, std::uint64_t max_wait_us) {
  std::unique_lock lock(mu_);
  std::uint64_t until = tr::base::monotonic_us() + max_wait_us;
  if (!queue_[side].empty()) until = std::min(until, queue_[side].front().due);
  const std::uint64_t now = tr::base::monotonic_us();
  if (stop_ || until <= now) return;
  side_cv_[side].wait_for(lock, std::chrono::microseconds(until - now));
}

void PipeCore::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& cv : side_cv_) cv.notify_all();
}

bool PipeCore::stopped() {
  std::lock_guard lock(mu_);
  return stop_;
}

std::uint64_t PipeCore::overtaken(int to_side) {
  std::lock_guard lock(mu_);
  return overtaken_[to_side];
}

std::uint64_t PipeCore::sent(int to_side) {
  std::lock_guard lock(mu_);
  return sent_[to_side];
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
  StreamTable& table = *tables_[side];
  std::uint64_t last_tick = tr::base::monotonic_us();
  std::vector<Bytes> due;
  while (!core_->stopped()) {
    core_->wait_side(side, kTickEvery);
    core_->take_due(side, kBatchMax, tr::base::monotonic_us(), due);
    if (!due.empty()) {
      rstream_on_datagrams(table, due);
      stream_table_wake(table);
      core_->recycle(due);
    }
    if (tr::base::monotonic_us() - last_tick >= kTickEvery) {
      last_tick = tr::base::monotonic_us();
      rstream_tick(table);
    }
  }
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
