#pragma once
// The state of a StreamTable, shared by the receive path, the loss recovery
// and the handles.
//
// Locks, always taken in this order and never the other way round:
//   map_mu (shared_mutex)  the stream map, the closed ids, the next own id;
//   StreamEntry::mu        one stream's state; a send pass holds several at
//                          once, taken with try_lock (it blocks on one only
//                          while it holds none);
//   accept_mu, cc_mu, fail_mu, wake_mu, outbox_mu   leaves: the accept
//                          queue, the congestion and liveness state, the
//                          failure, the streams waiting to be woken, and the
//                          batches waiting for the sink.
// The per-datagram path takes map_mu shared and the one stream's lock, so
// streams of one table move in parallel; only creating and removing streams
// takes map_mu exclusively.
//
// Datagrams reach the sink in the order they were made: a batch that gave a
// stream new offsets is queued on the outbox before that stream's lock is
// let go, and one thread at a time hands the outbox to the sink, oldest
// batch first. So the peer sees each stream's first transmissions in offset
// order, whichever threads made them, and never takes reordering for loss.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "byte_ring.hpp"
#include "segment_ring.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace tr::stream {

// Instants and durations are microseconds of the table's clock.
inline constexpr std::uint64_t kMs = 1000;
inline constexpr std::uint64_t kSec = 1'000'000;

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct SentSegment {
  std::uint64_t sent_at = 0;
  std::uint32_t len = 0;
  std::uint32_t retransmits = 0;
  bool fin = false;
  bool sacked = false;
  // A copy went out as a tail probe: like a resend, its ack gives no round
  // trip sample (which copy it answers is unknown); unlike one, it leaves
  // the send instant and the time-out's backoff alone.
  bool probed = false;
  // On a sacked segment: the place (SegmentRing::seq) of the first segment
  // after the run of sacked ones this one starts, so that walks over the
  // in-flight segments jump over the run instead of stepping through it on
  // every ack (not past this one's own place: no run known).
  std::uint64_t sacked_run_end = 0;
};

inline constexpr std::uint8_t kWakeReader = 1;
inline constexpr std::uint8_t kWakeWriter = 2;

// One stream. Every field is guarded by `mu` except `wake_marked`.
struct StreamEntry {
  StreamEntry(std::uint64_t recv_window, const std::shared_ptr<RingStore>& rings)
      : send_buffer(rings), recv_buffer(rings), peer_window_limit(recv_window) {}

  void notify_all() {
    read_cv.notify_all();
    write_cv.notify_all();
  }

  std::mutex mu;
  // The reader and the writer wait apart, so that data wakes only the reader
  // and acks only the writer: each wake costs the feeder its CPU.
  std::condition_variable read_cv;
  std::condition_variable write_cv;
  std::uint32_t readers_waiting = 0;
  std::uint32_t writers_waiting = 0;
  // kWakeReader and kWakeWriter queued for the feeder's next wake.
  std::atomic<std::uint8_t> wake_marked{0};
  // In StreamTable::deferred (a reader with too little yet to be woken).
  std::atomic<bool> wake_deferred{false};
  // When in-order bytes last arrived (µs on the table's clock).
  std::uint64_t last_in_order_at = 0;

  std::optional<std::uint64_t> peer_fin_offset;
  ByteRing send_buffer;
  ByteRing recv_buffer;
  std::optional<std::uint64_t> last_window_probe;
  std::optional<std::uint64_t> newest_acked_send_time;
  // How long the newest-sent acknowledged segment took from its sending to
  // its ack: a segment sent no later than it is lost once that long (and
  // the reordering allowance) has passed since its own sending.
  std::uint64_t newest_acked_rtt = 0;
  // The highest end of the ranges the peer has acknowledged beyond the
  // cumulative offset (at most the next send offset).
  std::uint64_t highest_sacked_end = 0;
  // When the stream last sent a data datagram (new or resent), and whether
  // it sent a tail probe that no ack bringing news has answered yet (one
  // probe a silence).
  std::uint64_t last_data_sent_at = 0;
  bool tail_probed = false;
  std::uint64_t send_base = 0;
  std::uint64_t next_send_offset = 0;
  SegmentRing<SentSegment> in_flight;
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
  // Taken out of the table by the tick; a handle still holding it learns so.
  bool removed = false;
  // Counted in TableState::sending_streams.
  bool counted_sending = false;
  // The newest in-order data datagram was shorter than the largest seen:
  // its sender had no more bytes ready, so these are the last for now.
  bool last_short = false;
  std::uint64_t largest_payload = 0;
  // A waiting reader's own buffer: while the receive buffer holds nothing,
  // in-order bytes are copied straight into it rather than into the ring
  // and out again. Set and cleared by that reader.
  std::uint8_t* posted = nullptr;
  std::size_t posted_cap = 0;
  std::size_t posted_len = 0;
};

using StreamRef = std::shared_ptr<StreamEntry>;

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

// Datagrams produced under a lock, sent after it is released.
struct Batch {
  tr::base::Bytes buf;
  std::vector<std::size_t> ends;
  void close() { ends.push_back(buf.size()); }
  bool empty() const { return ends.empty(); }
  void clear() {
    buf.clear();
    ends.clear();
  }
};

struct TableState {
  // Fixed at construction.
  StreamTableConfig config;
  std::uint64_t connection_id = 0;
  bool initiator = false;

  // Guarded by map_mu.
  std::map<std::uint32_t, StreamRef> streams;  // ordered: the send pass goes round the ids
  // Ids of removed streams; new data for them is answered with a reset.
  ClosedIds closed_ids;
  std::uint32_t next_stream_id = 0;

  // Guarded by accept_mu.
  std::deque<std::uint32_t> accept_queue;

  // Guarded by cc_mu: round trips, the congestion window and liveness.
  std::optional<std::uint64_t> smoothed_rtt;
  std::uint64_t rtt_var = 50 * kMs;
  std::uint64_t rto = 250 * kMs;
  std::optional<MinRtt> min_rtt;
  std::optional<std::uint64_t> last_window_recompute;
  std::deque<RateSample> rate_samples;
  // The highest of rate_samples (0 while there is none).
  double max_rate = 0;
  // Bytes acknowledged and bytes found lost in the current round (one
  // smoothed round trip, from round_start) and the share lost in the last
  // whole round: a loss rate well above random loss means the path drops
  // for want of room.
  std::uint64_t round_start = 0;
  std::uint64_t round_acked = 0;
  std::uint64_t round_lost = 0;
  double last_round_loss = 0;
  // The least round trip sampled in the current round and in the last whole
  // one: a queue raises every sample of a round, a late ack only some.
  std::optional<std::uint64_t> round_min_rtt;
  std::optional<std::uint64_t> last_round_min_rtt;
  std::uint64_t last_rate_sample = 0;
  std::uint64_t delivered = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t ssthresh = 0;
  // Bytes the pacer lets go now, and when it last added to them.
  double pace_credit = 0;
  std::uint64_t pace_last = 0;
  std::uint64_t last_received = 0;
  std::uint64_t last_progress = 0;
  // Sums over all streams of bytes_in_flight and of in_flight's size.
  std::uint64_t total_in_flight = 0;
  std::uint64_t segments_in_flight = 0;
  // Since when the tick has found no stream.
  std::optional<std::uint64_t> idle_since;

  // Guarded by fail_mu; `failed` is set with it and may be read without.
  std::optional<std::string> close_reason;
  std::atomic<bool> failed{false};

  // Callers blocked on a condition variable right now.
  std::atomic<std::uint32_t> waiters{0};
  // Storage of the streams' rings, kept for the next streams.
  std::shared_ptr<RingStore> rings;
  // Streams whose send buffer holds bytes (unsent or unacknowledged).
  std::atomic<std::uint32_t> sending_streams{0};
  // The least round trip, for readers without cc_mu (0 while there is none).
  std::atomic<std::uint64_t> min_rtt_hint{0};
  // When a segment not yet acknowledged is next due to be judged lost by
  // its overdue ack, or the pacer next lets a datagram go (µs on the
  // table's clock; UINT64_MAX: none): the feeder wakes for it rather than
  // waiting for the next ack or tick.
  std::atomic<std::uint64_t> recover_at{UINT64_MAX};
  // estimate_bdp as of the last rate sample (0 while there is none).
  std::atomic<std::uint64_t> bdp_hint{0};

  // Counters (see StreamTableStats). The peaks of the window and of the
  // bytes in flight are guarded by cc_mu; the rest are bumped under
  // whatever lock their event happens.
  std::atomic<std::uint64_t> timeout_resends{0};
  std::atomic<std::uint64_t> timeout_ticks{0};
  std::atomic<std::uint64_t> sack_resends{0};
  std::atomic<std::uint64_t> window_cuts{0};
  std::atomic<std::uint64_t> random_losses{0};
  std::atomic<std::uint64_t> tail_probes{0};
  std::atomic<std::uint64_t> pace_limited{0};
  std::atomic<std::uint64_t> peer_window_limited{0};
  std::atomic<std::uint64_t> duplicate_arrivals{0};
  std::atomic<std::uint64_t> window_limited{0};
  std::atomic<std::uint64_t> peak_stream_in_flight{0};
  std::atomic<std::uint64_t> peak_stream_unread{0};
  std::atomic<std::uint64_t> reader_wakes{0};
  std::atomic<std::uint64_t> writer_wakes{0};
  std::uint64_t peak_in_flight = 0;
  std::uint64_t peak_congestion_window = 0;
};

inline void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

inline void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

class StreamTable {
 public:
  StreamTable(std::unique_ptr<DatagramSink> s, std::uint64_t connection_id, bool initiator,
              const StreamTableConfig& config, const tr::base::Clock& c);

  // Declared first so that it goes last.
  std::unique_ptr<DatagramSink> sink;
  std::condition_variable accept_cv;
  std::shared_mutex map_mu;
  std::mutex accept_mu;
  std::mutex cc_mu;
  std::mutex fail_mu;
  std::mutex wake_mu;
  const tr::base::Clock& clock;
  TableState st;
  // Guarded by wake_mu: streams the received datagrams changed since the
  // feeder last woke them, and whether the accept queue grew.
  std::vector<StreamRef> to_wake;
  bool wake_acceptors = false;
  // Guarded by wake_mu: streams whose waiting reader was left asleep with a
  // little to read, until more comes or their sender pauses.
  std::vector<StreamRef> deferred;
  std::atomic<std::size_t> deferred_count{0};

  // Guarded by outbox_mu: batches waiting for the sink, oldest first;
  // emptied batches kept for reuse; whether a thread is sending now.
  std::mutex outbox_mu;
  std::vector<Batch> outbox;
  std::vector<Batch> spare_batches;
  std::size_t spare_bytes = 0;  // buffer capacity held in spare_batches
  bool draining = false;
  // Only the thread that set `draining` touches it.
  std::vector<Batch> in_hand;

  // The stream the last send pass ended on; the next starts after it.
  std::atomic<std::uint32_t> send_cursor{0};

  // When the sink was last handed a datagram (µs on `clock`).
  std::atomic<std::uint64_t> last_sent{0};

  std::uint64_t now() const { return clock.now_us(); }
  bool failed() const { return st.failed.load(std::memory_order_acquire); }
  // The failure as the error callers see.
  IoError failure();
  // Queues a batch for the sink, leaving `batch` empty (with the room of one
  // already sent when there is).
  // Called while still holding the lock of every stream the batch gave new
  // offsets to; outbox_mu is a leaf, so any lock may be held.
  void publish(Batch& batch);
  // An empty batch, with the room of one the sink is done with when there
  // is (one with at least `want` bytes of room if any has).
  Batch take_batch(std::size_t want = 0);
  // Keeps the room of a batch its caller is done with for the next
  // take_batch; leaves `batch` empty.
  void give_back(Batch& batch);
  // Frees the spare batches.
  void drop_spares();
  // Hands the queued batches to the sink in order, unless another thread is
  // at it: that one sends them too before it stops. Never called with a lock
  // held. Every caller of publish calls it once it has let go of its locks.
  void drain();
  // Wakes every waiter; never called with a lock held.
  void wake_all();
  // Wakes the waiters of the streams marked since the last call.
  void wake_marked();
  // Wakes the readers left waiting with a little to read whose streams
  // have brought nothing more for kReaderIdleUs (their sender paused), or
  // all of them with `all`.
  void wake_deferred(bool all);
  // Leaves a waiting reader that has a little to read asleep for now; s.mu
  // is held.
  void defer_reader(const StreamRef& s);
  bool any_deferred() const { return deferred_count.load(std::memory_order_relaxed) > 0; }
  // Queues a stream's reader or writer (kWake*) for the next wake_marked;
  // any lock may be held.
  void mark_for_wake(const StreamRef& s, std::uint8_t what);
  // The stream, or nothing when it is not in the table.
  StreamRef find(std::uint32_t id);

 private:
  // outbox_mu is held.
  Batch take_spare_locked(std::size_t want);
  void keep_spare_locked(Batch&& batch);
};

// A batch taken from the table's spares and given back when it goes out of
// scope, so that a caller's room is used again rather than freed: large
// buffers freed and allocated anew come back as fresh pages, each touched
// for the first time at a page fault's cost.
struct PooledBatch {
  explicit PooledBatch(StreamTable& t) : table(t), batch(t.take_batch()) {}
  ~PooledBatch() { table.give_back(batch); }
  PooledBatch(const PooledBatch&) = delete;
  PooledBatch& operator=(const PooledBatch&) = delete;
  StreamTable& table;
  Batch batch;
};

// Written bytes not yet sent a stream holds before its writer waits, below
// the send buffer's own bound: bytes far ahead of the sender only go cold in
// memory, and with many streams that costs more than it saves.
inline constexpr std::uint64_t kMaxUnsent = 524'288;
// The least send buffer a stream keeps however many streams send at once.
inline constexpr std::uint64_t kMinSendShare = 262'144;

inline std::uint64_t unsent_bytes(const StreamEntry& s) {
  return tr::base::saturating_sub(s.send_base + s.send_buffer.size(), s.next_send_offset);
}
// Keeps st.sending_streams in step with whether the stream holds bytes to
// send or to see acknowledged; the caller holds s.mu.
inline void note_sending(TableState& st, StreamEntry& s) {
  const bool sending = !s.send_buffer.empty() && !s.removed;
  if (sending == s.counted_sending) return;
  s.counted_sending = sending;
  if (sending)
    st.sending_streams.fetch_add(1, std::memory_order_relaxed);
  else
    st.sending_streams.fetch_sub(1, std::memory_order_relaxed);
}
// The send buffer one stream may fill: the configured size shared out over
// the streams sending at once (this one among them), down to kMinSendShare.
// One stream alone has all of it; many at once keep about as much in flight
// together as one would, instead of each queueing a window's worth behind
// the others where it only goes cold in memory and stretches the round trip
// every time-out is judged by.
inline std::uint64_t send_share(const TableState& st, const StreamEntry& s) {
  const std::uint64_t senders = st.sending_streams.load(std::memory_order_relaxed) + (s.counted_sending ? 0 : 1);
  std::uint64_t total = st.config.send_buffer;
  const std::uint64_t bdp = st.bdp_hint.load(std::memory_order_relaxed);
  if (senders > 1 && bdp > 0) total = std::min(total, 2 * bdp);
  return std::max(total / std::max<std::uint64_t>(senders, 1), std::min(st.config.send_buffer, kMinSendShare));
}
// Bytes a write may append now; 0 when it must wait. The share is read
// once: other streams may start or stop sending meanwhile.
inline std::uint64_t writer_room(const TableState& st, const StreamEntry& s) {
  if (unsent_bytes(s) >= kMaxUnsent) return 0;
  return tr::base::saturating_sub(send_share(st, s), s.send_buffer.size());
}
// Whether a waiting writer is worth waking: a quarter of its share free and
// at most half the unsent allowance left, so that it wakes for a good part
// and not for every ack.
inline bool writer_worth_waking(const TableState& st, const StreamEntry& s) {
  const std::uint64_t limit = send_share(st, s);
  return s.reset || (s.send_buffer.size() <= limit - limit / 4 && unsent_bytes(s) <= kMaxUnsent / 2);
}

// How long a stream brings no bytes before a reader left asleep with a
// little to read is woken all the same.
inline constexpr std::uint64_t kReaderIdleUs = 200;

// Whether a read would return now rather than wait; the caller holds s.mu.
inline bool reader_has_news(const StreamEntry& s) {
  return s.posted_len > 0 || !s.recv_buffer.empty() || s.reset ||
         (s.peer_fin_offset && s.next_expected > *s.peer_fin_offset);
}

// Operations on one stream; the caller holds s.mu. `now` is one reading of
// the table's clock.
void write_data(const TableState& st, std::uint32_t stream_id, const StreamEntry& s, std::uint64_t offset,
                std::uint32_t len, bool fin, Batch& out);
void write_reset(const TableState& st, std::uint32_t stream_id, Batch& out);
void write_ack(const TableState& st, std::uint32_t stream_id, StreamEntry& s, Batch& out);
std::uint64_t current_window_limit(const TableState& st, const StreamEntry& s);
// Sends what the stream may send, at most `allowance` data datagrams (that
// many fewer remain), while the congestion window has room.
bool send_from_stream(StreamTable& t, std::uint32_t stream_id, StreamEntry& s, std::uint64_t now,
                      std::uint64_t& allowance, Batch& out);
// One send pass over every stream, a datagram each in turn, at most
// `allowance` data datagrams. Takes the stream locks itself and publishes
// `out` (with whatever it held before) before letting go of them; the
// caller drains. Returns whether anything was published; `left` (when given)
// receives what remains of the allowance.
bool fill_send_window(StreamTable& t, std::uint64_t now, std::uint64_t allowance, Batch& out,
                      std::uint64_t* left = nullptr);

// Loss recovery; the caller holds s.mu and not cc_mu.
void handle_ack(StreamTable& t, const StreamHeader& header, StreamEntry& s, tr::base::ByteView datagram,
                std::uint64_t now, Batch& out);
// What the tick does for one stream's loss recovery before the time-outs:
// segments found lost since the last ack (their ack is overdue by the
// round trip of later ones) are resent, and when the stream's last
// datagrams went unanswered for about two round trips, its highest
// unacknowledged segment is sent again as a probe, so that its ack shows
// what else is missing long before a time-out would.
void recover_on_tick(StreamTable& t, std::uint32_t stream_id, StreamEntry& s, std::uint64_t now, Batch& out);
// Runs recover_on_tick over every stream now, for a loss due before the
// next tick (see recover_at), then the send pass.
void rstream_recover(StreamTable& t);
// When rstream_recover is next due (UINT64_MAX: not before the next tick).
std::uint64_t rstream_recover_due(const StreamTable& t);
// Resends what timed out on one stream; `recomputed` tells whether the
// window was already cut in this tick.
void retransmit_timed_out(StreamTable& t, std::uint32_t stream_id, StreamEntry& s, std::uint64_t now, bool& recomputed,
                          Batch& out);

// Congestion control; the caller holds cc_mu.
void recompute_send_window(TableState& st, bool loss, std::uint64_t now);
std::uint64_t estimate_bdp(const TableState& st);
void update_rtt(TableState& st, std::uint64_t sample, std::uint64_t now);

}  // namespace tr::stream
