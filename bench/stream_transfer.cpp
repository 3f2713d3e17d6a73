/*
 * Times a bulk transfer by giving each stream one writer thread and one reader thread, all held at
 * a latch until every thread is ready. The calling thread reads the clocks, opens the latch and
 * joins. The last reader to see its stream end records the finishing times. The first error is
 * kept and both tables are failed with it, and it is checked after the join, before any timing is
 * returned.
 */
#include "stream_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/thread.hpp"

namespace tr::bench {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 256 * 1024;
// A peer stream that has not shown up by then never will.
constexpr auto kAcceptDeadline = std::chrono::seconds(30);

// Shared by all threads of one transfer. Later errors are mostly consequences of the first, so
// they are dropped.
class FirstFailure {
 public:
  FirstFailure(std::shared_ptr<stream::StreamTable> a, std::shared_ptr<stream::StreamTable> b)
      : a_(std::move(a)), b_(std::move(b)) {}

  void set(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (text_) return;
      text_ = text;
    }
    // Called after the lock is released, so threads that end because of this can enter set or get
    // without waiting for it.
    stream::rstream_fail(*a_, text);
    stream::rstream_fail(*b_, text);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::shared_ptr<stream::StreamTable> a_, b_;
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// A fixed seed gives the same bytes on every run. The top byte is taken because the low bits of
// such a generator repeat after short periods.
base::Bytes chunk_content() {
  base::Bytes out(kChunkBytes);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The threads of one transfer: each gets ready (its buffer allocated), then
// waits for the start; the clock runs from the start until the last reader
// has seen its stream end, so that making and ending threads, which grows
// with the number of streams, is not timed as the streams' work.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Start {
  explicit Start(std::ptrdiff_t threads, std::ptrdiff_t readers) : ready(threads), readers_left(readers) {}
  std::latch ready;
  std::latch go{1};
  std::atomic<std::ptrdiff_t> readers_left;
  std::atomic<SteadyClock::rep> end{0};
  std::atomic<double> end_cpu{0};
  void reader_done() {
    // fetch_sub returns the value before the subtraction: with two readers the first gets 2 and
    // the second gets 1, so just the last one stores the end.
    if (readers_left.fetch_sub(1) == 1) {
      end = SteadyClock::now().time_since_epoch().count();
      end_cpu = process_cpu_seconds();
    }
  }
};

void write_stream(const std::shared_ptr<stream::StreamTable>& table, std::size_t bytes, const base::Bytes& chunk,
                  FirstFailure& failure, Start& start) {
  start.ready.count_down();
  start.go.wait();
  auto h = stream::rstream_open(table);
  if (!h) return failure.set("open: " + h.error().text);
  // With 600,000 bytes and full writes the sizes are 262,144, 262,144 and 75,712. A write may take
  // less than offered, so progress follows its result.
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    auto w = stream::rstream_write(*h, base::ByteView(chunk).first(n));
    if (!w) return failure.set("write: " + w.error().text);
    sent += *w;
  }
  // Closing gives the reader its zero-length read; without it the reader would not finish.
  stream::rstream_close(*h);
}

void read_stream(const std::shared_ptr<stream::StreamTable>& table, std::atomic<std::size_t>& received,
                 FirstFailure& failure, Start& start) {
  std::vector<std::uint8_t> buf(kChunkBytes);
  start.ready.count_down();
  start.go.wait();
  std::optional<stream::StreamHandle> h;
  const auto give_up = SteadyClock::now() + kAcceptDeadline;
  while (!h) {
    // Checked on each round so that a writer's failure ends this wait before the deadline.
    if (failure.get()) return;
    if (SteadyClock::now() > give_up) return failure.set("no stream arrived");
    h = stream::stream_table_accept(table);
  }
  for (;;) {
    auto r = stream::rstream_read(*h, buf);
    if (!r) return failure.set("read: " + r.error().text);
    if (*r == 0) return start.reader_done();
    received += *r;
  }
}

}  // namespace

base::Result<double, std::string> move_over_streams(const std::shared_ptr<stream::StreamTable>& from,
                                                    const std::shared_ptr<stream::StreamTable>& to, int streams,
                                                    std::size_t total_bytes, double* cpu_seconds) {
  static const base::Bytes chunk = chunk_content();
  FirstFailure failure(from, to);
  std::atomic<std::size_t> received{0};
  // Needs at least one stream. The remainder is dropped: 10 bytes over 3 streams move 9, and the
  // final check expects 9.
  const std::size_t per_stream = total_bytes / static_cast<std::size_t>(streams);
  std::vector<std::thread> threads;
  Start start(2 * streams, streams);
  auto give_up = [&](std::string text) {
    failure.set(std::move(text));
    // The threads that did start still wait for the start.
    for (std::size_t i = threads.size(); i < static_cast<std::size_t>(2 * streams); ++i) start.ready.count_down();
  };
  for (int i = 0; i < streams; ++i) {
    auto writer = base::spawn_named("bench-send", [&] { write_stream(from, per_stream, chunk, failure, start); });
    if (!writer) {
      give_up(writer.error());
      break;
    }
    threads.push_back(std::move(*writer));
    auto reader = base::spawn_named("bench-recv", [&] { read_stream(to, received, failure, start); });
    if (!reader) {
      give_up(reader.error());
      break;
    }
    threads.push_back(std::move(*reader));
  }
  start.ready.wait();
  const double begin_cpu = process_cpu_seconds();
  const auto begin = SteadyClock::now();
  start.go.count_down();
  // The threads hold references to this function's locals, so all must end before any return, also
  // after a failed start.
  for (auto& t : threads) t.join();
  // After a failure the end may still be 0 and this value meaningless, so the failure is checked
  // next.
  const double seconds =
      std::chrono::duration<double>(SteadyClock::duration(start.end.load()) - begin.time_since_epoch()).count();
  if (auto text = failure.get()) return base::Err{*text};
  if (cpu_seconds) *cpu_seconds += start.end_cpu.load() - begin_cpu;
  if (received != per_stream * static_cast<std::size_t>(streams))
    return base::Err{"received " + std::to_string(received.load()) + " of " +
                     std::to_string(per_stream * static_cast<std::size_t>(streams)) + " bytes"};
  return seconds;
}

}  // namespace tr::bench
