#pragma once
// Reliable ordered byte streams over a connection's datagrams.
//
// A StreamTable is the stream endpoint of one connection: up to 128 streams,
// acknowledged, flow- and congestion-controlled, multiplexed over one
// DatagramSink. The table owns no thread. Its owner (the feeder) must
//   - hand every received stream datagram to rstream_on_datagram and, after
//     each batch of them, call stream_table_wake;
//   - call rstream_tick at least every 5 ms while the connection lives, and
//     only after taking the datagrams already waiting for it.
// StreamFeeder (rstream_feeder.hpp) is that loop.
// Users open or accept streams and read and write them through a
// StreamHandle, blocking on their stream's own condition variables. Streams
// of one table have their own locks, so they move in parallel; their
// datagrams still reach the sink in the order they were made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/result.hpp"
#include "tr/stream/datagram_sink.hpp"
#include "tr/stream/io_error.hpp"

namespace tr::stream {

struct StreamTableConfig {
  // Deadline of one blocking read or write.
  std::chrono::microseconds io_timeout = std::chrono::seconds(3600);
  // Payload bytes per data datagram (1115 fills a 1140-byte lane datagram).
  std::uint64_t max_payload = 1115;
  // Receive window per stream; also the send limit assumed for a new stream.
  std::uint64_t recv_window = 4'194'304;
  // Bytes a stream may hold unsent or unacknowledged before writes block.
  std::uint64_t send_buffer = 4'194'304;
  // Initial congestion window, bytes in flight over all streams.
  std::uint64_t initial_window = 65'536;
  // Upper bound of the congestion window and initial slow-start threshold.
  std::uint64_t max_window = 33'554'432;
  // Data datagrams one send pass may emit (at least 1).
  std::uint64_t burst = 32;
  // In-order data datagrams after which an ack goes out at once (at least 1).
  std::uint32_t ack_every = 8;
  // Retransmission on time-out and on selective-ack evidence.
  bool loss_recovery = true;
};

inline constexpr std::uint32_t kMaxStreams = 128;
// Why a table fails by itself: its peer acknowledged nothing new for 10 s
// while bytes were in flight, or sent nothing for 30 s while streams exist.
inline constexpr const char* kPeerStoppedAnswering = "peer stopped answering";

// What a table has done since it was made, for benchmarks and tests that
// need to see why a transfer ran as it did. Read without stopping the table,
// so the fields may be a moment apart from one another.
struct StreamTableStats {
  // Segments sent again because their time-out expired, and the ticks that
  // found at least one such segment.
  std::uint64_t timeout_resends = 0;
  std::uint64_t timeout_ticks = 0;
  // Segments sent again on selective-ack evidence.
  std::uint64_t sack_resends = 0;
  // Window recomputes that took effect, after a loss on time-out and on
  // selective-ack evidence.
  std::uint64_t window_cuts = 0;
  // Received data datagrams that brought no byte not already held: the
  // peer's needless resends, or duplicates on the way.
  std::uint64_t duplicate_arrivals = 0;
  // Times a stream had bytes its peer's window let it send but the
  // congestion window did not.
  std::uint64_t window_limited = 0;
  // Blocked readers and writers woken by the feeder and the tick (each
  // costs the waking thread a system call).
  std::uint64_t reader_wakes = 0;
  std::uint64_t writer_wakes = 0;
  // Most received bytes one stream held for its reader at once.
  std::uint64_t peak_stream_unread = 0;
  // Highest bytes in flight over all streams, and of one stream.
  std::uint64_t peak_in_flight = 0;
  std::uint64_t peak_stream_in_flight = 0;
  // The bandwidth-delay estimate and the smallest round trip now (0 while
  // unknown), in bytes and microseconds.
  std::uint64_t bdp_estimate = 0;
  std::uint64_t min_rtt_us = 0;
  std::uint64_t smoothed_rtt_us = 0;
  // Losses found on selective-ack evidence that the path's round trip and
  // loss rate showed to be random rather than a full queue: resent without
  // a window cut.
  std::uint64_t random_losses = 0;
  // Highest unacknowledged segments sent again because a stream's last
  // datagrams went unanswered for about two round trips.
  std::uint64_t tail_probes = 0;
  // Times a stream had bytes both windows let it send but the pacer held
  // them for a moment.
  std::uint64_t pace_limited = 0;
  // Times a stream had written bytes that its peer's advertised window
  // kept it from sending.
  std::uint64_t peer_window_limited = 0;
  // The congestion window now and at its highest.
  std::uint64_t congestion_window = 0;
  std::uint64_t peak_congestion_window = 0;
};

class StreamTable;
class StreamHandle;

// Resets one stream when called; holds its own reference to the table.
class AbortHandle {
 public:
  AbortHandle(std::shared_ptr<StreamTable> table, std::uint32_t stream_id);
  // Resets the stream; may be called any number of times.
  void operator()() const&;
  // Resets the stream and releases the table reference.
  void operator()() &&;

 private:
  std::shared_ptr<StreamTable> table_;
  std::uint32_t stream_id_;
};

// One stream as a blocking byte stream. Its state lives in the table; the
// handle keeps the table alive and closes the stream when dropped.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<StreamTable> table, std::uint32_t stream_id);
  StreamHandle(StreamHandle&& other) noexcept;
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();

  std::uint32_t id() const { return stream_id_; }
  const std::shared_ptr<StreamTable>& table() const { return table_; }

  tr::base::Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer);
  tr::base::Result<std::size_t, IoError> write(tr::base::ByteView bytes);
  // Writes are handed to the table at once; there is nothing to flush.
  tr::base::Result<void, IoError> flush() { return tr::base::ok_result; }
  // Resets the stream in both directions.
  void abort();
  AbortHandle abort_handle() const;

 private:
  friend void rstream_close(StreamHandle& handle);
  std::shared_ptr<StreamTable> table_;
  std::uint32_t stream_id_ = 0;
};

// A new table with no streams. `clock` must outlive the table; tests pass a
// ManualClock to drive the timers.
std::shared_ptr<StreamTable> stream_table_new(std::unique_ptr<DatagramSink> sink, std::uint64_t connection_id,
                                              bool initiator, const StreamTableConfig& config,
                                              const tr::base::Clock& clock = tr::base::MonotonicClock::instance());

// Takes one received datagram. Does not wake waiters (see stream_table_wake).
void rstream_on_datagram(StreamTable& table, tr::base::ByteView datagram);
// The same for a batch: each stream's datagrams are taken in arrival order
// under one hold of that stream's lock, data the batch brought is acked at
// its end, and whatever it calls for (acks, resets, data an ack released)
// goes out as one batch.
void rstream_on_datagrams(StreamTable& table, std::span<const tr::base::Bytes> datagrams);
// Wakes the threads blocked on streams the received datagrams changed (and
// acceptors when a stream arrived); the feeder calls it after a batch. A
// reader with only a little to read while its stream keeps bringing full
// datagrams is left asleep until a good part has come, the stream has been
// quiet for a moment (a later call, the feeder finding nothing more, or the
// tick), or the stream ends.
void stream_table_wake(StreamTable& table);
// Timers: liveness, retransmission, window probes, delayed acks, removal.
void rstream_tick(StreamTable& table);
// Opens a stream of this side (ids step by 2). Nothing is sent yet.
tr::base::Result<StreamHandle, IoError> rstream_open(const std::shared_ptr<StreamTable>& table);
// Fails the table once; the first reason stays. Wakes every waiter.
void rstream_fail(StreamTable& table, std::string_view reason);
// The next stream the peer opened, waiting up to 200 ms; nothing when none
// came or the table has failed (streams queued before the failure still come).
std::optional<StreamHandle> stream_table_accept(const std::shared_ptr<StreamTable>& table);
// The failure reason, or nothing while the table is open.
std::optional<std::string> stream_table_closed_reason(StreamTable& table);
// The table's counters so far.
StreamTableStats stream_table_stats(StreamTable& table);

// Bytes read (0 at the end of the peer's bytes) or the error; blocks up to
// io_timeout for data.
tr::base::Result<std::size_t, IoError> rstream_read(StreamHandle& handle, std::span<std::uint8_t> buffer);
// Bytes taken into the send buffer (at least 1 for non-empty input); blocks up
// to io_timeout while the buffer is full or half a megabyte written is still
// unsent. Streams sending at once share the send buffer's size (each keeps
// at least 256 KiB); a stream sending alone has all of it.
tr::base::Result<std::size_t, IoError> rstream_write(StreamHandle& handle, tr::base::ByteView bytes);
// Ends the local side: no more writes, unread bytes dropped, FIN follows the
// last written byte.
void rstream_close(StreamHandle& handle);
// Aborts the stream in both directions; a second reset sends nothing.
void rstream_reset(StreamTable& table, std::uint32_t stream_id);

}  // namespace tr::stream
