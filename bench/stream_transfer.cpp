#include "stream_transfer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

base::Bytes chunk_content() {
  base::Bytes out(kChunkBytes);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

void write_stream(const std::shared_ptr<stream::StreamTable>& table, std::size_t bytes, const base::Bytes& chunk,
                  FirstFailure& failure) {
  auto h = stream::rstream_open(table);
  if (!h) return failure.set("open: " + h.error().text);
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    auto w = stream::rstream_write(*h, base::ByteView(chunk).first(n));
    if (!w) return failure.set("write: " + w.error().text);
    sent += *w;
  }
  stream::rstream_close(*h);
}

void read_stream(const std::shared_ptr<stream::StreamTable>& table, std::atomic<std::size_t>& received,
                 FirstFailure& failure) {
  std::optional<stream::StreamHandle> h;
  const auto give_up = SteadyClock::now() + kAcceptDeadline;
  while (!h) {
    if (failure.get()) return;
    if (SteadyClock::now() > give_up) return failure.set("no stream arrived");
    h = stream::stream_table_accept(table);
  }
  std::vector<std::uint8_t> buf(kChunkBytes);
  for (;;) {
    auto r = stream::rstream_read(*h, buf);
    if (!r) return failure.set("read: " + r.error().text);
    if (*r == 0) return;
    received += *r;
  }
}

}  // namespace

base::Result<double, std::string> move_over_streams(const std::shared_ptr<stream::StreamTable>& from,
                                                    const std::shared_ptr<stream::StreamTable>& to, int streams,
                                                    std::size_t total_bytes) {
  static const base::Bytes chunk = chunk_content();
  FirstFailure failure(from, to);
  std::atomic<std::size_t> received{0};
  const std::size_t per_stream = total_bytes / static_cast<std::size_t>(streams);
  std::vector<std::thread> threads;
  const auto start = SteadyClock::now();
  for (int i = 0; i < streams; ++i) {
    auto writer = base::spawn_named("bench-send", [&] { write_stream(from, per_stream, chunk, failure); });
    if (!writer) {
      failure.set(writer.error());
      break;
    }
    threads.push_back(std::move(*writer));
    auto reader = base::spawn_named("bench-recv", [&] { read_stream(to, received, failure); });
    if (!reader) {
      failure.set(reader.error());
      break;
    }
    threads.push_back(std::move(*reader));
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (auto text = failure.get()) return base::Err{*text};
  if (received != per_stream * static_cast<std::size_t>(streams))
    return base::Err{"received " + std::to_string(received.load()) + " of " +
                     std::to_string(per_stream * static_cast<std::size_t>(streams)) + " bytes"};
  return seconds;
}

}  // namespace tr::bench
