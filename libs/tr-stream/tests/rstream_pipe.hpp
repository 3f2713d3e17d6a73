#pragma once
// Two StreamTables joined by an in-memory datagram pipe that can drop,
// duplicate, delay and reorder, with a pump thread that feeds and ticks both
// tables the way a session's stream pump does.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "tr/base/bytes.hpp"
#include "tr/stream/rstream.hpp"

namespace tr::stream::testing {

struct Impairment {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability a datagram is delivered twice
  std::uint64_t delay_us = 0;
  std::uint64_t jitter_us = 0;  // extra random delay in [0, jitter): reorders
};

// The shared middle of the pipe: one queue per receiving side, keyed by the
// instant each datagram is due.
class PipeCore {
 public:
  explicit PipeCore(std::uint32_t seed) : rng_(seed) {}

  void set_impairment(int to_side, const Impairment& imp);
  // Drops everything from now on, both ways: the peer has vanished.
  void cut();
  void push(int to_side, tr::base::ByteView datagram);
  // The same for buffer[previous end, end) of each end, with one wake-up.
  void push_all(int to_side, tr::base::ByteView buffer, std::span<const std::size_t> ends);
  // Datagrams due for `side`, at most `max`, oldest first.
  std::vector<tr::base::Bytes> take_due(int side, std::size_t max, std::uint64_t now);
  // Waits until something is due or `max_wait_us` has passed, or stop.
  void wait(std::uint64_t max_wait_us);
  void stop();
  bool stopped();
  std::uint64_t sent(int to_side);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Queues one datagram; mu_ is held.
  void enqueue(int to_side, tr::base::ByteView datagram);

  std::mt19937_64 rng_;
  Impairment imp_[2];
  std::multimap<std::uint64_t, tr::base::Bytes> queue_[2];
  std::uint64_t sent_[2] = {0, 0};
  bool cut_ = false;
  bool stop_ = false;
};

class DatagramPipe {
 public:
  // Side 0 is the initiator. Both tables use the monotonic clock.
  DatagramPipe(const StreamTableConfig& config, Impairment to_a = {}, Impairment to_b = {},
               std::uint32_t seed = 1);
  ~DatagramPipe();
  DatagramPipe(const DatagramPipe&) = delete;
  DatagramPipe& operator=(const DatagramPipe&) = delete;

  const std::shared_ptr<StreamTable>& a() const { return tables_[0]; }
  const std::shared_ptr<StreamTable>& b() const { return tables_[1]; }
  PipeCore& core() { return *core_; }
  // Stops and joins the pump; the tables stay.
  void stop();

 private:
  void pump();

  std::shared_ptr<PipeCore> core_;
  std::shared_ptr<StreamTable> tables_[2];
  std::thread pump_;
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
