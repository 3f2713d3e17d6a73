#include "tr/files/fastcdc.hpp"

#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "tr/base/blake3.hpp"
#include "tr/base/thread.hpp"

namespace tr::files {
namespace {

constexpr std::uint64_t kGear[256] = {
#include "fastcdc_gear.inc"
};

struct GearLs {
  std::uint64_t v[256];
};
constexpr GearLs make_gear_ls() {
  GearLs g{};
  for (int i = 0; i < 256; ++i) g.v[i] = kGear[i] << 1;
  return g;
}
constexpr GearLs kGearLs = make_gear_ls();

// Indexed by bits; entries 0-4 unused.
constexpr std::uint64_t kMasks[26] = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110,
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,
};

constexpr std::uint32_t kMaxCdcMax = 64u << 20;

}  // namespace

int cdc_bits(std::uint32_t avg) { return static_cast<int>(std::lround(std::log2(static_cast<double>(avg)))); }

bool cdc_params_ok(const CdcParams& p) {
  if (!(64 <= p.min && p.min <= p.avg && p.avg <= p.max && p.avg >= 256 && p.max >= 1024 && p.max <= (1u << 30)))
    return false;
  return cdc_bits(p.avg) <= 24 && p.max <= kMaxCdcMax;
}

CdcCut cdc_cut(tr::base::ByteView src, const CdcParams& p) {
  std::size_t remaining = src.size();
  const std::size_t min = p.min;
  if (remaining <= min) return {0, remaining};
  std::size_t center = p.avg;
  if (remaining > p.max)
    remaining = p.max;
  else if (remaining < center)
    center = remaining;
  const int bits = cdc_bits(p.avg);
  const std::uint64_t mask_s = kMasks[bits + 1], mask_l = kMasks[bits - 1];
  const std::uint64_t mask_s_ls = mask_s << 1, mask_l_ls = mask_l << 1;
  const std::uint8_t* s = src.data();
  std::size_t index = min / 2;
  std::uint64_t hash = 0;
  // Two bytes per step: the first byte's gear value enters shifted by one more.
  while (index < center / 2) {
    std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs.v[s[a]];
    if ((hash & mask_s_ls) == 0) return {hash, a};
    hash += kGear[s[a + 1]];
    if ((hash & mask_s) == 0) return {hash, a + 1};
    ++index;
  }
  while (index < remaining / 2) {
    std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs.v[s[a]];
    if ((hash & mask_l_ls) == 0) return {hash, a};
    hash += kGear[s[a + 1]];
    if ((hash & mask_l) == 0) return {hash, a + 1};
    ++index;
  }
  return {hash, remaining};
}

BufReader::BufReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

BufReader buf_reader_1mib(int fd) { return BufReader(fd, 1 << 20); }

tr::base::Result<std::size_t, FileIoError> BufReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (pos_ == len_) {
    // Large reads bypass the buffer.
    if (out.size() >= buf_.size()) {
      for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tr::base::Err{errno_error(errno)};
        return static_cast<std::size_t>(n);
      }
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tr::base::Err{errno_error(errno)};
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      break;
    }
    if (len_ == 0) return std::size_t{0};
  }
  std::size_t take = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

namespace {

// The chunker splits the work of a file across helper threads, buffer by
// buffer, three buffers in turn: one reads the next buffer; the calling
// thread and one helper scan the two halves of the buffer just read for the
// places where the rolling hash passes a mask; the calling thread then picks
// the cuts from those places in order (each cut depends on the one before,
// but with the places known that is a short walk); two helpers hash the
// chunks of the buffers cut before. The rolling hash only holds the last 64
// bytes, so whether a place passes a mask does not depend on where its
// chunk began, except in the first 64 bytes of a chunk's scan, which the
// walk hashes itself. The calling thread needs the hashes of a buffer only
// two buffers later, and a helper's job that has not begun by the time its
// result is needed is run by the calling thread itself (a helper woken for
// every buffer can wait long for a core on a busy machine). Each buffer holds
// `lead` bytes (room for the uncut rest of the buffer before, always shorter
// than the largest chunk, or at least the 64 bytes before the read)
// followed by one read's worth of the file.
constexpr std::size_t kCdcReadSize = 4u << 20;
constexpr std::size_t kCdcHashers = 2;
constexpr std::size_t kCdcBlocks = 3;
constexpr std::size_t kCdcScanParts = 3;
constexpr std::size_t kGearWindow = 64;  // bytes the rolling hash holds

struct CdcBlock {
  CdcBlock() = default;
  CdcBlock(const CdcBlock&) = delete;
  CdcBlock& operator=(const CdcBlock&) = delete;
  ~CdcBlock();
  // Left uninitialised: the reader writes every byte the cut looks at.
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t size = 0;
  std::size_t begin = 0;  // first byte of the carried rest plus the read
  std::size_t end = 0;    // end of what was read
  bool eof = false;
};

// A job given to a helper, and its result. Whichever thread comes to it
// first runs it: the helper, or the thread that asks for the result, which
// so never waits for a helper the scheduler has not run yet (on a busy
// machine that can take longer than the job).
template <class T>
class CdcJob {
 public:
  CdcJob() = default;
  template <class F>
  explicit CdcJob(F f) : state_(std::make_shared<State>(std::move(f))) {}
  bool valid() const { return state_ != nullptr; }
  void run() const {
    if (!state_->claimed.exchange(true, std::memory_order_acq_rel)) state_->task();
  }
  // Runs the job here unless it is taken, then waits for its result.
  T get() {
    run();
    auto state = std::move(state_);
    return state->result.get();
  }

 private:
  struct State {
    template <class F>
    explicit State(F f) : task(std::move(f)), result(task.get_future()) {}
    std::atomic<bool> claimed{false};
    std::packaged_task<T()> task;
    std::future<T> result;
  };
  std::shared_ptr<State> state_;
};

// One helper thread that runs the jobs given to it in order; for a whole
// chunking, since a thread started per job costs a good share of the job.
// Where no thread can be made, each job runs when its result is asked for.
class SerialWorker {
 public:
  SerialWorker() {
    auto started = tr::base::spawn_named("tr-files-cdc", [this] { run(); });
    if (started.ok()) thread_ = std::move(*started);
  }
  ~SerialWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  template <class F>
  auto submit(F f) -> CdcJob<decltype(f())> {
    CdcJob<decltype(f())> job(std::move(f));
    if (!thread_.joinable()) return job;
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([job] { job.run(); });
    }
    cv_.notify_one();
    return job;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// Buffers of the last chunking, kept for the next: fresh memory costs a page
// fault and the kernel's zeroing per page, as much as hashing the bytes it
// holds. At most one chunking's worth is kept.
class CdcBufferPool {
 public:
  static CdcBufferPool& get() {
    static CdcBufferPool pool;
    return pool;
  }
  std::unique_ptr<std::uint8_t[]> take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      for (auto it = spares_.begin(); it != spares_.end(); ++it) {
        if (it->second != size) continue;
        auto buf = std::move(it->first);
        spares_.erase(it);
        return buf;
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
  }
  void give(std::unique_ptr<std::uint8_t[]> buf, std::size_t size) {
    if (!buf) return;
    std::lock_guard lock(mu_);
    if (spares_.size() < kKept) spares_.emplace_back(std::move(buf), size);
  }

 private:
  static constexpr std::size_t kKept = kCdcBlocks;
  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> spares_;
};

CdcBlock::~CdcBlock() { CdcBufferPool::get().give(std::move(buf), size); }

// Fills `b` after its lead until the read size is reached or the file ends.
tr::base::Result<void, FileIoError> fill_block(BufReader& reader, CdcBlock& b, std::size_t lead) {
  b.begin = b.end = lead;
  b.eof = false;
  while (b.end < b.size) {
    auto n = reader.read(std::span(b.buf.get() + b.end, b.size - b.end));
    if (!n) return tr::base::Err{std::move(n).error()};
    if (*n == 0) {
      b.eof = true;
      break;
    }
    b.end += *n;
  }
  return tr::base::ok_result;
}

struct CdcSpan {
  std::size_t at = 0;
  std::size_t length = 0;
};

std::vector<std::string> hash_spans(const std::uint8_t* buf, std::vector<CdcSpan> spans) {
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (const CdcSpan& s : spans) out.push_back(tr::base::blake3_hex(tr::base::ByteView(buf + s.at, s.length)));
  return out;
}

// A place where the rolling hash over the 64 bytes ending there passes the
// mask for the first part of a chunk (`small`) or the one after the average
// size (`large`), by its offset in the file.
struct CdcPlace {
  std::uint64_t at = 0;
  bool small = false;
  bool large = false;
};

struct CdcMasks {
  std::uint64_t small = 0;
  std::uint64_t large = 0;
};
CdcMasks cdc_masks(const CdcParams& p) {
  const int bits = cdc_bits(p.avg);
  return {kMasks[bits + 1], kMasks[bits - 1]};
}

// The places in data[from, to), `data` being at `offset` in the file; the
// hash starts over at from - warm (warm <= 64, the bytes before `from`
// at hand), so places closer than that to the start of the file see fewer
// than 64 bytes (no cut looks at them: the first 64 bytes of a chunk's scan
// are hashed by the walk). Two bytes a step as in cdc_cut.
std::vector<CdcPlace> cdc_places(const std::uint8_t* data, std::size_t from, std::size_t to, std::size_t warm,
                                 std::uint64_t offset, const CdcMasks& m) {
  std::vector<CdcPlace> out;
  // A place that passes neither mask fails on the bits they share.
  const std::uint64_t both = m.small & m.large, both_ls = both << 1;
  std::uint64_t hash = 0;
  for (std::size_t a = from - warm; a < from; ++a) hash = (hash << 1) + kGear[data[a]];
  auto keep = [&](std::size_t a, std::uint64_t h) {
    out.push_back({offset + a, (h & m.small) == 0, (h & m.large) == 0});
  };
  std::size_t a = from;
  for (; a + 1 < to; a += 2) {
    hash = (hash << 2) + kGearLs.v[data[a]];
    if ((hash & both_ls) == 0) [[unlikely]] {
      const std::uint64_t h = hash >> 1;
      if ((h & m.small) == 0 || (h & m.large) == 0) keep(a, h);
    }
    hash += kGear[data[a + 1]];
    if ((hash & both) == 0) [[unlikely]] {
      if ((hash & m.small) == 0 || (hash & m.large) == 0) keep(a + 1, hash);
    }
  }
  if (a < to) {
    hash = (hash << 1) + kGear[data[a]];
    if ((hash & m.small) == 0 || (hash & m.large) == 0) keep(a, hash);
  }
  return out;
}

// The length of the first chunk of `chunk` (at `offset` in the file, at
// most max bytes, fewer only at the end of the file), as cdc_cut gives it,
// from the places found in it (sorted; those past its first 64 scanned bytes
// must all be there).
std::size_t cdc_pick(const std::uint8_t* chunk, std::size_t size, std::uint64_t offset, const CdcParams& p,
                     const CdcMasks& m, const std::vector<CdcPlace>& places) {
  std::size_t remaining = size;
  if (remaining <= p.min) return remaining;
  std::size_t center = p.avg;
  if (remaining > p.max)
    remaining = p.max;
  else if (remaining < center)
    center = remaining;
  const std::uint64_t mask_s_ls = m.small << 1, mask_l_ls = m.large << 1;
  std::size_t index = p.min / 2;
  const std::size_t direct_end = std::min(index + kGearWindow / 2, remaining / 2);
  std::uint64_t hash = 0;
  for (; index < direct_end; ++index) {
    const bool small = index < center / 2;
    const std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs.v[chunk[a]];
    if ((hash & (small ? mask_s_ls : mask_l_ls)) == 0) return a;
    hash += kGear[chunk[a + 1]];
    if ((hash & (small ? m.small : m.large)) == 0) return a + 1;
  }
  const std::uint64_t end = offset + 2 * (remaining / 2);
  auto it = std::lower_bound(places.begin(), places.end(), offset + 2 * index,
                             [](const CdcPlace& c, std::uint64_t at) { return c.at < at; });
  for (; it != places.end() && it->at < end; ++it) {
    const std::size_t a = static_cast<std::size_t>(it->at - offset);
    if (a / 2 < center / 2 ? it->small : it->large) return a;
  }
  return remaining;
}

}  // namespace

tr::base::Result<std::vector<CdcChunk>, FileIoError> cdc_chunks(BufReader& reader, const CdcParams& p) {
  if (!cdc_params_ok(p)) return tr::base::Err{FileIoError{IoKind::InvalidInput, "bad CDC parameters"}};
  std::vector<CdcChunk> out;
  const CdcMasks masks = cdc_masks(p);
  const std::size_t lead = p.max;
  const std::size_t read_size = std::max<std::size_t>(kCdcReadSize, p.max);
  CdcBlock blocks[kCdcBlocks];
  auto ready = [&](CdcBlock& b) {
    if (b.buf) return;
    b.size = lead + read_size;
    b.buf = CdcBufferPool::get().take(b.size);
  };
  ready(blocks[0]);
  if (auto r = fill_block(reader, blocks[0], lead); !r.ok()) return tr::base::Err{std::move(r).error()};

  // Helpers only for a file longer than one buffer. Declared after the
  // buffers: they finish their jobs before the buffers go.
  std::optional<SerialWorker> reading_worker;
  std::optional<SerialWorker> scanning_worker;
  std::optional<SerialWorker> hashing_workers[kCdcHashers];
  if (!blocks[0].eof) {
    reading_worker.emplace();
    scanning_worker.emplace();
    for (auto& w : hashing_workers) w.emplace();
  }
  // Per buffer and hashing helper: hashes under way, and where they go in `out`.
  CdcJob<std::vector<std::string>> hashing[kCdcBlocks][kCdcHashers];
  std::size_t hashing_first[kCdcBlocks][kCdcHashers] = {};
  auto collect = [&](std::size_t i) {
    for (std::size_t w = 0; w < kCdcHashers; ++w) {
      if (!hashing[i][w].valid()) continue;
      std::vector<std::string> hashes = hashing[i][w].get();
      for (std::size_t k = 0; k < hashes.size(); ++k) out[hashing_first[i][w] + k].hash = std::move(hashes[k]);
    }
  };
  // The read under way into the next buffer, and the scans of this buffer's
  // other parts.
  CdcJob<tr::base::Result<void, FileIoError>> reading;
  CdcJob<std::vector<CdcPlace>> scanning[kCdcScanParts];
  auto finish = [&] {
    if (reading.valid()) (void)reading.get();
    for (auto& job : scanning) {
      if (job.valid()) (void)job.get();
    }
    for (std::size_t i = 0; i < kCdcBlocks; ++i) collect(i);
  };

  std::uint64_t offset = 0;   // of the first uncut byte
  std::uint64_t read_at = 0;  // of the first byte of this buffer's read
  std::size_t cur = 0;
  std::size_t carried = 0;       // uncut bytes of the buffer before, in this one's lead
  std::size_t context = 0;       // bytes of the buffer before in this one's lead
  std::vector<CdcPlace> places;  // from the uncut bytes on
  for (;;) {
    CdcBlock& b = blocks[cur];
    if (reading.valid()) {
      auto r = reading.get();
      if (!r.ok()) {
        finish();
        return tr::base::Err{std::move(r).error()};
      }
    }
    // The next buffer is read while this one is scanned and cut, once its
    // chunks (of two buffers back) are hashed.
    const std::size_t next = (cur + 1) % kCdcBlocks;
    CdcBlock& n = blocks[next];
    if (!b.eof) {
      collect(next);
      ready(n);
      reading = reading_worker->submit([&reader, &n, lead] { return fill_block(reader, n, lead); });
    }
    // The places of this read, in three parts: the first here, the others on
    // the scanning helper and on a hashing helper (run here too if it is
    // still busy with the hashes of the buffer before).
    const std::uint8_t* data = b.buf.get();
    // Of data[0]; wraps below 0 in the first buffer, whose lead holds no
    // bytes of the file, but offsets of bytes read come out right.
    const std::uint64_t data_offset = read_at - lead;
    std::size_t bounds[kCdcScanParts + 1];
    const std::size_t scan_parts = scanning_worker && b.end - lead > kCdcScanParts * kGearWindow ? kCdcScanParts : 1;
    for (std::size_t i = 0; i <= scan_parts; ++i) bounds[i] = lead + (b.end - lead) * i / scan_parts;
    auto& last_hasher = hashing_workers[kCdcHashers - 1];
    SerialWorker* scan_helpers[kCdcScanParts] = {nullptr, scanning_worker ? &*scanning_worker : nullptr,
                                                 last_hasher ? &*last_hasher : nullptr};
    for (std::size_t i = 1; i < scan_parts; ++i) {
      scanning[i] = scan_helpers[i]->submit([data, from = bounds[i], to = bounds[i + 1], data_offset, masks] {
        return cdc_places(data, from, to, kGearWindow, data_offset, masks);
      });
    }
    std::vector<CdcPlace> first = cdc_places(data, lead, bounds[1], std::min(context, kGearWindow), data_offset, masks);
    places.insert(places.end(), first.begin(), first.end());
    for (std::size_t i = 1; i < scan_parts; ++i) {
      std::vector<CdcPlace> more = scanning[i].get();
      places.insert(places.end(), more.begin(), more.end());
    }

    b.begin = lead - carried;
    std::vector<CdcSpan> spans;
    std::size_t at = b.begin;
    // Cut while a whole largest chunk is at hand; at the end of the file, to
    // the last byte. With less than that but at least the average size at
    // hand, a cut found before the end of the bytes is the one the whole
    // chunk would give (the scan up to it is the same), so only the rest
    // after the last such cut waits for the next read.
    while (at < b.end) {
      const std::size_t avail = b.end - at;
      const bool whole = b.eof || avail >= p.max;
      if (!whole && avail < p.avg) break;
      const std::size_t length =
          cdc_pick(data + at, std::min<std::size_t>(avail, p.max), data_offset + at, p, masks, places);
      if (!whole && length >= avail) break;
      spans.push_back({at, length});
      at += length;
    }
    const std::size_t first_chunk = out.size();
    for (const CdcSpan& span : spans) {
      out.push_back({offset, static_cast<std::uint32_t>(span.length), {}});
      offset += span.length;
    }
    if (b.eof) {
      // The last buffer is hashed here: nothing is left to overlap it with.
      std::vector<std::string> hashes = hash_spans(data, std::move(spans));
      for (std::size_t k = 0; k < hashes.size(); ++k) out[first_chunk + k].hash = std::move(hashes[k]);
      break;
    }
    // Split where about half the buffer's bytes lie on either side.
    std::size_t split = 0;
    for (std::size_t bytes = 0; split < spans.size() && 2 * bytes < at - b.begin; ++split) bytes += spans[split].length;
    std::vector<CdcSpan> parts[kCdcHashers] = {std::vector<CdcSpan>(spans.begin(), spans.begin() + split),
                                               std::vector<CdcSpan>(spans.begin() + split, spans.end())};
    for (std::size_t w = 0; w < kCdcHashers; ++w) {
      hashing_first[cur][w] = first_chunk + (w == 0 ? 0 : split);
      hashing[cur][w] = hashing_workers[w]->submit(
          [data, part = std::move(parts[w])]() mutable { return hash_spans(data, std::move(part)); });
    }
    // The uncut rest, and at least the 64 bytes before the next read for its
    // scan, go just before the next buffer's read (which the reader fills
    // meanwhile), so the next cut sees contiguous bytes.
    carried = b.end - at;
    context = std::max(carried, std::min(kGearWindow, b.end - b.begin));
    std::memcpy(n.buf.get() + lead - context, data + b.end - context, context);
    places.erase(places.begin(), std::lower_bound(places.begin(), places.end(), offset,
                                                  [](const CdcPlace& c, std::uint64_t o) { return c.at < o; }));
    read_at += b.end - lead;
    cur = next;
  }
  finish();
  return out;
}

std::optional<std::string> cdc_offer_problem(const std::vector<CdcChunk>& offered, const CdcParams& p,
                                             std::uint64_t size) {
  std::uint64_t at = 0;
  for (const auto& c : offered) {
    if (c.offset != at || c.length == 0 || c.length > p.max) return "CDC offer does not tile the file";
    at += c.length;
  }
  if (at != size) return "CDC offer does not cover the file";
  return std::nullopt;
}

std::vector<CdcCopy> cdc_reuse_plan(const std::vector<CdcChunk>& offered, const std::vector<CdcChunk>& own) {
  std::unordered_map<std::string, const CdcChunk*> by_hash;
  by_hash.reserve(own.size());
  for (const auto& c : own) by_hash[c.hash] = &c;
  std::vector<CdcCopy> plan;
  for (const auto& c : offered) {
    auto it = by_hash.find(c.hash);
    if (it != by_hash.end() && it->second->length == c.length) plan.push_back({it->second->offset, c.offset, c.length});
  }
  return plan;
}

}  // namespace tr::files
