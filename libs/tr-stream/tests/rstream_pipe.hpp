#pragma once
// Two StreamTables joined by an in-memory datagram pipe that can drop,
// duplicate, delay and reorder, with a pump thread per table that feeds and
// ticks it the way a session's stream pump does (each computer of a session
// has its own).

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

namespace tr::stream::testing {

struct Impairment {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability a datagram is delivered twice
  std::uint64_t delay_us = 0;
  std::uint64_t jitter_us = 0;  // extra random delay in [0, jitter): reorders
};

// The shared middle of the pipe: one queue per receiving side, ordered by
// the instant each datagram is due (equal instants in the order sent). The
// datagrams' buffers are recycled, so that the pipe itself does not pass an
// allocation per datagram from the sending threads to the pump.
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
  // The same into `out` (cleared first).
  void take_due(int side, std::size_t max, std::uint64_t now, std::vector<tr::base::Bytes>& out);
  // Gives taken datagrams' buffers back for reuse; leaves `used` empty.
  void recycle(std::vector<tr::base::Bytes>& used);
  // Waits until something is due or `max_wait_us` has passed, or stop.
  void wait(std::uint64_t max_wait_us);
  // The same for what is due for `side` alone.
  void wait_side(int side, std::uint64_t max_wait_us);
  void stop();
  bool stopped();
  std::uint64_t sent(int to_side);
  // First transmissions that reached the pipe while an earlier offset of
  // their stream had not yet: the sending table let them overtake each
  // other, and the peer would see a gap where none was.
  std::uint64_t overtaken(int to_side);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable side_cv_[2];
  // Queues one datagram; mu_ is held.
  void enqueue(int to_side, tr::base::ByteView datagram);

  std::mt19937_64 rng_;
  Impairment imp_[2];
  struct Queued {
    std::uint64_t due = 0;
    tr::base::Bytes bytes;
  };
  std::deque<Queued> queue_[2];
  std::vector<tr::base::Bytes> free_;
  std::uint64_t sent_[2] = {0, 0};
  // Per receiving side and stream: where the next first transmission starts.
  std::map<std::uint32_t, std::uint64_t> next_new_[2];
  std::uint64_t overtaken_[2] = {0, 0};
  // Checks the order of a data datagram as it enters the pipe; mu_ is held.
  void check_order(int to_side, tr::base::ByteView datagram);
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
  void pump(int side);

  std::shared_ptr<PipeCore> core_;
  std::shared_ptr<StreamTable> tables_[2];
  std::thread pumps_[2];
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
