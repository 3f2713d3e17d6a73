#pragma once
// Two StreamTables joined by an in-memory datagram pipe that can drop,
// duplicate, delay and reorder, with a pump thread per table that feeds and
// ticks it with the StreamFeeder a session's stream pump runs (each
// computer of a session has its own).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "tr/base/bytes.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_feeder.hpp"

namespace tr::stream::testing {

struct Impairment {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability a datagram is delivered twice
  std::uint64_t delay_us = 0;
  std::uint64_t jitter_us = 0;  // extra random delay in [0, jitter): reorders
};

// The shared middle of the pipe: one way per receiving side, each with its
// own lock and a queue ordered by the instant each datagram is due (equal
// instants in the order sent). The datagrams' buffers are recycled, so that
// the pipe itself does not pass an allocation per datagram from the sending
// threads to the pump.
class PipeCore {
 public:
  explicit PipeCore(std::uint32_t seed) : ways_{Way(seed), Way(seed + 1)} {}
  // Its datagram buffers are kept for the next pipe.
  ~PipeCore();
  PipeCore(const PipeCore&) = delete;
  PipeCore& operator=(const PipeCore&) = delete;

  void set_impairment(int to_side, const Impairment& imp);
  // Drops everything from now on, both ways: the peer has vanished.
  void cut();
  void push(int to_side, tr::base::ByteView datagram);
  // The same for buffer[previous end, end) of each end, with one wake-up.
  void push_all(int to_side, tr::base::ByteView buffer, std::span<const std::size_t> ends);
  // Datagrams due for `side`, at most `max`, oldest first.
  std::vector<tr::base::Bytes> take_due(int side, std::size_t max, std::uint64_t now);
  // The same into `out` (cleared first).
  void take_due(int side, std::size_t max, std::uint64_t now, std::vector<tr::base::Bytes>& out);
  // Gives datagrams taken for `side` back for reuse; leaves `used` empty.
  void recycle(int side, std::vector<tr::base::Bytes>& used);
  // Waits until something is due for `side` or `max_wait_us` has passed,
  // or stop.
  void wait_side(int side, std::uint64_t max_wait_us);
  void stop();
  bool stopped() const { return stop_.load(); }
  std::uint64_t sent(int to_side);
  // First transmissions that reached the pipe while an earlier offset of
  // their stream had not yet: the sending table let them overtake each
  // other, and the peer would see a gap where none was.
  std::uint64_t overtaken(int to_side);

 private:
  struct Queued {
    std::uint64_t due = 0;
    tr::base::Bytes bytes;
  };
  struct Way {
    explicit Way(std::uint32_t seed) : rng(seed) {}
    std::mutex mu;
    std::condition_variable cv;
    std::mt19937_64 rng;
    Impairment imp;
    std::deque<Queued> queue;
    std::vector<tr::base::Bytes> free;
    std::uint64_t sent = 0;
    // Per stream: where its next first transmission starts.
    std::map<std::uint32_t, std::uint64_t> next_new;
    std::uint64_t overtaken = 0;
  };
  // Queues one datagram; the way's lock is held.
  void enqueue(Way& way, tr::base::Bytes&& datagram);
  // Checks the order of a data datagram as it enters the way; its lock is held.
  static void check_order(Way& way, tr::base::ByteView datagram);

  Way ways_[2];
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
};

class DatagramPipe {
 public:
  // Side 0 is the initiator. Both tables use the monotonic clock.
  DatagramPipe(const StreamTableConfig& config, Impairment to_a = {}, Impairment to_b = {}, std::uint32_t seed = 1);
  ~DatagramPipe();
  DatagramPipe(const DatagramPipe&) = delete;
  DatagramPipe& operator=(const DatagramPipe&) = delete;

  const std::shared_ptr<StreamTable>& a() const { return tables_[0]; }
  const std::shared_ptr<StreamTable>& b() const { return tables_[1]; }
  PipeCore& core() { return *core_; }
  // Stops and joins the pump; the tables stay.
  void stop();
  // CPU time the pump of `side` has used so far, in seconds.
  double pump_cpu_seconds(int side) const;

 private:
  void pump(int side);

  std::shared_ptr<PipeCore> core_;
  std::shared_ptr<StreamTable> tables_[2];
  std::thread pumps_[2];
  // Nanoseconds of CPU each pump has used, as of its last round.
  std::atomic<std::uint64_t> pump_cpu_ns_[2]{};
};

// Reads until end of stream or error; returns the bytes and the error text
// ("" at a clean end).
struct ReadAll {
  tr::base::Bytes bytes;
  std::string error;
};
ReadAll read_all(StreamHandle& h);
// Writes all of `data`; returns "" or the error text.
std::string write_all(StreamHandle& h, tr::base::ByteView data);
// Deterministic test content.
tr::base::Bytes pattern(std::size_t n, std::uint32_t seed);

}  // namespace tr::stream::testing
