#pragma once
// The state of a StreamTable, shared by the receive path, the loss recovery
// and the handles. Everything here is guarded by StreamTable::mu.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_ring.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace tr::stream {

// Instants and durations are microseconds of the table's clock.
inline constexpr std::uint64_t kMs = 1000;
inline constexpr std::uint64_t kSec = 1'000'000;

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct SentSegment {
  std::uint64_t sent_at = 0;
  std::uint32_t len = 0;
  std::uint32_t retransmits = 0;
  bool fin = false;
  bool sacked = false;
};

struct StreamEntry {
  explicit StreamEntry(std::uint64_t recv_window) : peer_window_limit(recv_window) {}

  std::optional<std::uint64_t> peer_fin_offset;
  ByteRing send_buffer;
  ByteRing recv_buffer;
  std::optional<std::uint64_t> last_window_probe;
  std::optional<std::uint64_t> newest_acked_send_time;
  std::uint64_t send_base = 0;
  std::uint64_t next_send_offset = 0;
  std::map<std::uint64_t, SentSegment> in_flight;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t peer_window_limit;
  std::uint64_t recovery_point = 0;
  std::uint64_t next_expected = 0;
  // Held ranges beyond next expected, start to end, never touching one
  // another; their bytes are parked in recv_buffer at their own positions.
  std::map<std::uint64_t, std::uint64_t> out_of_order;
  std::uint64_t out_of_order_bytes = 0;
  std::uint64_t last_advertised_limit = 0;
  std::uint64_t latest_out_of_order_offset = 0;
  std::uint32_t duplicate_acks = 0;
  std::uint32_t unacked_arrivals = 0;
  bool write_shut = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool reset = false;
  bool read_closed = false;
};

struct RateSample {
  std::uint64_t at = 0;
  double rate = 0;  // bytes per second
};

struct MinRtt {
  std::uint64_t value = 0;
  std::uint64_t at = 0;
};

// Ids of removed streams. Peers open ids in ascending order, so the record
// keeps the newest ones and a floor per parity below which every id counts as
// closed: a peer churning through streams cannot grow it.
class ClosedIds {
 public:
  void add(std::uint32_t id, bool by_reset);
  bool contains(std::uint32_t id) const;
  // Whether a reset removed it, as far as the record still knows.
  bool removed_by_reset(std::uint32_t id) const;
  std::size_t recorded() const { return ids_.size(); }

 private:
  std::map<std::uint32_t, bool> ids_;
  std::array<std::uint32_t, 2> floor_{};  // by parity: ids below are closed
};

// Datagrams produced under the lock, sent after it is released.
struct Batch {
  tr::base::Bytes buf;
  std::vector<std::size_t> ends;
  void close() { ends.push_back(buf.size()); }
  bool empty() const { return ends.empty(); }
};

struct TableState {
  StreamTableConfig config;
  std::deque<std::uint32_t> accept_queue;

  std::optional<std::uint64_t> smoothed_rtt;
  std::uint64_t rtt_var = 50 * kMs;
  std::uint64_t rto = 250 * kMs;
  std::optional<MinRtt> min_rtt;
  std::optional<std::uint64_t> last_window_recompute;
  std::deque<RateSample> rate_samples;
  std::uint64_t last_rate_sample = 0;
  std::uint64_t delivered = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t ssthresh = 0;

  std::optional<std::string> close_reason;
  std::uint64_t last_received = 0;
  std::uint64_t last_progress = 0;
  std::map<std::uint32_t, StreamEntry> streams;  // ordered: the send pass visits ids ascending
  // Ids of removed streams; a caller blocked on a stream learns from it
  // whether a reset removed it.
  ClosedIds closed_ids;
  std::uint64_t connection_id = 0;
  bool initiator = false;
  std::uint32_t next_stream_id = 0;
  // Callers blocked on a condition variable right now.
  std::uint32_t waiters = 0;
  // Wake-up stripes whose streams changed since the feeder last woke them,
  // and whether the accept queue grew.
  std::uint64_t wake_stripes = 0;
  bool wake_acceptors = false;
};

// Waiters sleep on the stripe of their stream, so that data for one stream
// wakes its own reader and writer and not every caller of the table.
inline constexpr std::size_t kWakeStripes = 64;
inline std::size_t wake_stripe(std::uint32_t stream_id) { return stream_id % kWakeStripes; }
inline void mark_for_wake(TableState& st, std::uint32_t stream_id) {
  st.wake_stripes |= std::uint64_t{1} << wake_stripe(stream_id);
}

class StreamTable {
 public:
  StreamTable(std::unique_ptr<DatagramSink> s, std::uint64_t connection_id, bool initiator,
              const StreamTableConfig& config, const tr::base::Clock& c);

  // Declared first so that it goes last: state, then condition variables, then sink.
  std::unique_ptr<DatagramSink> sink;
  std::array<std::condition_variable, kWakeStripes> stream_cv;
  std::condition_variable accept_cv;
  std::mutex mu;
  const tr::base::Clock& clock;
  TableState st;

  std::uint64_t now() const { return clock.now_us(); }
  // Hands a batch to the sink; never called with mu held.
  void send(const Batch& batch);
  // Wakes every waiter; never called with mu held.
  void wake_all();
  // Wakes the waiters of the stripes marked since the last call.
  void wake_marked();
};

// Operations on the locked state. `now` is one reading of the table's clock.
void write_data(const TableState& st, std::uint32_t stream_id, const StreamEntry& s,
                std::uint64_t offset, std::uint32_t len, bool fin, Batch& out);
void write_reset(const TableState& st, std::uint32_t stream_id, Batch& out);
void write_ack(TableState& st, std::uint32_t stream_id, StreamEntry& s, Batch& out);
void fill_send_window(TableState& st, std::uint64_t now, Batch& out);
std::uint64_t current_window_limit(const TableState& st, const StreamEntry& s);

// Loss recovery and congestion control.
void handle_ack(TableState& st, const StreamHeader& header, tr::base::ByteView datagram,
                std::uint64_t now, Batch& out);
void retransmit_timed_out(TableState& st, std::uint64_t now, Batch& out);
void recompute_send_window(TableState& st, bool loss, std::uint64_t now);
std::uint64_t estimate_bdp(const TableState& st);
void update_rtt(TableState& st, std::uint64_t sample, std::uint64_t now);

}  // namespace tr::stream
