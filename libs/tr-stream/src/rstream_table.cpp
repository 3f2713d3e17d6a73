#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "rstream_table.hpp"

namespace tr::stream {

using tr::base::ByteView;
using tr::base::saturating_sub;

namespace {

// A peer silent this long while streams exist, or no acknowledgement progress
// this long while bytes are in flight, means the connection is gone.
constexpr std::uint64_t kSilenceLimit = 30 * kSec;
constexpr std::uint64_t kNoProgressLimit = 10 * kSec;
// An idle side still speaks this often while streams exist, so that the
// peer's silence rule only ever catches a peer that is really gone.
constexpr std::uint64_t kKeepaliveInterval = 10 * kSec;

bool own_parity(const TableState& st, std::uint32_t id) { return (id % 2 == 1) == st.initiator; }

// Separate held ranges one stream keeps beyond a gap. Adjacent and
// overlapping arrivals merge into one range, so only a peer scattering tiny
// segments reaches this; what it sends beyond is dropped and resent later.
constexpr std::size_t kMaxHeldRanges = 1024;
constexpr double kPacingGain = 1.25;
constexpr double kPacingGainGrowing = 2.0;
constexpr double kPacingBurstUs = 2'000;
// How long storage is kept for new streams once the table has none.
constexpr std::uint64_t kKeepStorageWhileIdle = 1 * kSec;
// Ring storage a table keeps for its next streams: about one stream's rings
// at least, and up to what several streams' rings held at once.
constexpr std::uint64_t kMaxKeptRingBytes = 8u << 20;
constexpr std::uint64_t kMostKeptRingBytes = 32u << 20;
// Removed ids remembered one by one before the floor rises.
constexpr std::size_t kMaxClosedIds = 256;

// Where the peer's data bytes end so far: next expected, without the FIN's
// offset unit once the FIN is consumed.
std::uint64_t data_expected(const StreamEntry& s) {
  return s.peer_fin_offset && s.next_expected > *s.peer_fin_offset ? *s.peer_fin_offset : s.next_expected;
}

// A FIN is believed once: it may not end the stream below bytes already
// received, and a later FIN elsewhere is a lie that changes nothing.
void note_fin(StreamEntry& s, std::uint64_t end) {
  if (s.peer_fin_offset) return;
  if (end < s.next_expected) return;
  if (!s.out_of_order.empty() && s.out_of_order.rbegin()->second > end) return;
  s.peer_fin_offset = end;
}

// In-order bytes: make [data_expected, end) readable, then swallow the held
// ranges the new end reaches.
void take_in_order(StreamEntry& s, std::uint64_t offset, ByteView payload) {
  const std::uint64_t from = data_expected(s);
  const std::uint64_t end = offset + payload.size();
  std::uint64_t reached = end;
  while (!s.out_of_order.empty() && s.out_of_order.begin()->first <= reached) {
    auto first = s.out_of_order.begin();
    s.out_of_order_bytes -= first->second - first->first;
    reached = std::max(reached, first->second);
    s.out_of_order.erase(first);
  }
  if (!s.read_closed) {
    ByteView fresh = payload.subspan(from - offset);
    std::uint64_t readable = reached - from;
    // A reader waits with its buffer and nothing is stored before these
    // bytes: they go straight to it, one copy instead of two.
    if (s.posted && s.recv_buffer.bare() && reached == end) {
      const std::size_t n = std::min(fresh.size(), s.posted_cap - s.posted_len);
      std::memcpy(s.posted + s.posted_len, fresh.data(), n);
      s.posted_len += n;
      fresh = fresh.subspan(n);
      readable -= n;
    }
    s.recv_buffer.write_at(s.recv_buffer.size(), fresh);
    s.recv_buffer.grow(readable);
  }
  s.next_expected = reached;
}

// Bytes beyond a gap: parked at their position, their range merged with the
// held ranges it overlaps or touches. False when every byte was held already.
bool hold_out_of_order(StreamEntry& s, std::uint64_t held_from, std::uint64_t offset, ByteView payload) {
  std::uint64_t start = offset;
  std::uint64_t end = offset + payload.size();
  auto it = s.out_of_order.upper_bound(start);
  if (it != s.out_of_order.begin() && std::prev(it)->second >= start) --it;
  auto last = it;
  std::uint64_t covered = 0;
  while (last != s.out_of_order.end() && last->first <= end) {
    covered += std::min(end, last->second) - std::max(start, last->first);
    ++last;
  }
  const bool touches = it != last;
  if (covered == end - start) return false;  // every byte already held
  if (!touches && s.out_of_order.size() >= kMaxHeldRanges) return true;
  if (!s.read_closed) s.recv_buffer.write_at(offset - held_from, payload);
  s.latest_out_of_order_offset = offset;
  // Behind a loss nearly every arrival extends the range it continues:
  // grown in place, without a node freed and made anew.
  if (touches && std::next(it) == last && it->first <= start) {
    const std::uint64_t grown = std::max(end, it->second);
    s.out_of_order_bytes += grown - it->second;
    it->second = grown;
    return true;
  }
  for (auto m = it; m != last; ++m) {
    start = std::min(start, m->first);
    end = std::max(end, m->second);
    s.out_of_order_bytes -= m->second - m->first;
  }
  s.out_of_order.erase(it, last);
  s.out_of_order.emplace(start, end);
  s.out_of_order_bytes += end - start;
  return true;
}

// One data datagram for a stream that exists; the caller holds s.mu.
void on_data(TableState& st, const StreamHeader& h, StreamEntry& s, ByteView d, std::uint64_t now, Batch& out) {
  const std::uint64_t window = st.config.recv_window;
  const std::uint64_t offset = tr::base::get_u64le(d, 17);
  ByteView payload = d.subspan(kDataHeaderLen);
  const std::uint64_t end = add_sat(offset, payload.size());
  const bool fin = (h.flags & kFlagFin) != 0;

  if (fin) note_fin(s, end);
  // Nothing at or past the end of the peer's bytes is ever taken.
  const std::uint64_t data_end = s.peer_fin_offset ? std::min(end, *s.peer_fin_offset) : end;
  if (data_end > offset)
    payload = payload.first(data_end - offset);
  else
    payload = {};
  const std::uint64_t len = payload.size();

  // The furthest end this side can have advertised: the reader's position
  // plus the window. A sender keeping to our limits never goes past it, so
  // whatever does is dropped rather than buffered without bound. Held ranges
  // lie within the same span, so in-order and held bytes together stay
  // within the window.
  const std::uint64_t expected = data_expected(s);
  const std::uint64_t held_from = expected - std::min<std::uint64_t>(expected, s.recv_buffer.size());
  const bool within_window = data_end <= add_sat(held_from, window);
  const std::size_t ranges_before = s.out_of_order.size();

  bool fresh = false;  // brought bytes not held before
  if (within_window && len > 0 && data_end > expected) {
    if (offset <= expected) {
      s.largest_payload = std::max({s.largest_payload, len, st.config.max_payload});
      s.last_short = len < s.largest_payload;
      s.last_in_order_at = now;
      take_in_order(s, offset, payload);
      raise_peak(st.peak_stream_unread, s.recv_buffer.size());
      fresh = true;
    } else if (hold_out_of_order(s, held_from, offset, payload)) {
      fresh = true;
    } else {
      count(st.duplicate_arrivals);
    }
  } else if (len > 0 && data_end <= expected) {
    count(st.duplicate_arrivals);
  }

  if (s.peer_fin_offset && *s.peer_fin_offset == s.next_expected) s.next_expected += 1;
  s.unacked_arrivals += 1;

  const std::uint32_t ack_every = std::max<std::uint32_t>(st.config.ack_every, 1);
  // In-order bytes with nothing held, and bytes beyond a gap that only
  // extend a held range, wait for the usual count (or the end of the
  // feeder's batch); anything else the sender should hear of at once: a
  // new gap, a gap filled, a duplicate, the end. Under random loss nearly
  // every arrival lands beyond some gap, and an ack for each cost both
  // sides more than the loss itself.
  const bool in_order = end == s.next_expected && s.out_of_order_bytes == 0;
  const bool extends_held = offset > expected && s.next_expected == expected && s.out_of_order.size() == ranges_before;
  const bool quiet = fresh && !fin && s.unacked_arrivals < ack_every && (in_order || extends_held);
  if (!quiet) write_ack(st, h.stream_id, s, out);
}

// Bytes a waiting reader is left asleep for while more keep coming.
constexpr std::size_t kReaderWakeBytes = 262'144;

// Whether a waiting reader is worth waking now: the end, a reset, its
// buffer full, a good part to read, or the last bytes its sender had.
bool reader_worth_waking(const StreamEntry& s) {
  if (s.reset || (s.peer_fin_offset && s.next_expected > *s.peer_fin_offset)) return true;
  const std::size_t unread = s.posted_len + s.recv_buffer.size();
  if (unread == 0) return false;
  if (s.posted && s.posted_len == s.posted_cap) return true;
  return s.last_short || unread >= kReaderWakeBytes;
}

bool removable(const StreamEntry& s) {
  if (s.reset) return true;
  return s.read_closed && s.fin_acked && s.peer_fin_offset && s.next_expected > *s.peer_fin_offset;
}

void fail_table(StreamTable& t, std::string_view reason) {
  {
    std::lock_guard lock(t.fail_mu);
    if (!t.st.close_reason) t.st.close_reason = std::string(reason);
    t.st.failed.store(true, std::memory_order_release);
  }
  t.wake_all();
}

// Spreads a window's datagrams over the round trip rather than sending them
// in one burst that a queue on the way may not hold: credit accrues at the
// window per smoothed round trip (twice that while the window still grows
// from its start), up to a couple of milliseconds' worth and at least one
// send pass's burst. Takes `chunk` bytes of credit, or says when there will
// be enough (the feeder wakes for it); cc_mu is held.
bool pace(TableState& st, std::uint64_t chunk, std::uint64_t now) {
  if (!st.smoothed_rtt || *st.smoothed_rtt == 0) return true;
  const double gain = st.congestion_window < st.ssthresh ? kPacingGainGrowing : kPacingGain;
  // Never below the rate the path has delivered lately: a round trip
  // stretched by a queue or by late acks would otherwise slow the sender
  // below what the path carries.
  const double rate = std::max(gain * static_cast<double>(st.congestion_window) / static_cast<double>(*st.smoothed_rtt),
                               st.max_rate / kSec);
  const double cap = std::max(rate * kPacingBurstUs,
                              static_cast<double>(std::max<std::uint64_t>(st.config.burst, 1) * st.config.max_payload));
  st.pace_credit = std::min(cap, st.pace_credit + rate * static_cast<double>(saturating_sub(now, st.pace_last)));
  st.pace_last = now;
  if (st.pace_credit >= static_cast<double>(chunk)) {
    st.pace_credit -= static_cast<double>(chunk);
    return true;
  }
  const auto wait = static_cast<std::uint64_t>((static_cast<double>(chunk) - st.pace_credit) / rate) + 1;
  std::uint64_t seen = st.recover_at.load(std::memory_order_relaxed);
  const std::uint64_t due = now + wait;
  while (due < seen && !st.recover_at.compare_exchange_weak(seen, due, std::memory_order_relaxed)) {}
  return false;
}

// Sends the stream's next data datagram (or its lone FIN) when its window
// and the congestion window allow; the caller holds s.mu.
bool send_one(StreamTable& t, std::uint32_t id, StreamEntry& s, std::uint64_t now, Batch& out) {
  TableState& st = t.st;
  if (s.reset || s.fin_sent || s.removed) return false;
  const std::uint64_t written_end = s.send_base + s.send_buffer.size();
  const std::uint64_t chunk = std::min({st.config.max_payload, saturating_sub(s.peer_window_limit, s.next_send_offset),
                                        saturating_sub(written_end, s.next_send_offset)});
  const bool fin = s.write_shut && s.next_send_offset + chunk == written_end;
  if (chunk == 0 && !fin) {
    if (written_end > s.next_send_offset) count(st.peer_window_limited);
    return false;
  }
  {
    std::lock_guard cc(t.cc_mu);
    if (chunk > 0 && saturating_sub(st.congestion_window, st.total_in_flight) < chunk) {
      count(st.window_limited);
      return false;
    }
    if (chunk > 0 && !pace(st, chunk, now)) {
      count(st.pace_limited);
      return false;
    }
    // Nothing was in flight: the stall clock starts now.
    if (st.segments_in_flight == 0) st.last_progress = now;
    st.total_in_flight += chunk;
    st.segments_in_flight += 1;
    st.peak_in_flight = std::max(st.peak_in_flight, st.total_in_flight);
  }
  const std::uint64_t offset = s.next_send_offset;
  s.in_flight.emplace(offset, SentSegment{now, static_cast<std::uint32_t>(chunk), 0, fin, false});
  s.next_send_offset += chunk + (fin ? 1 : 0);
  s.fin_sent = fin;
  s.bytes_in_flight += chunk;
  s.last_data_sent_at = now;
  raise_peak(st.peak_stream_in_flight, s.bytes_in_flight);
  write_data(st, id, s, offset, static_cast<std::uint32_t>(chunk), fin, out);
  return true;
}

}  // namespace

void ClosedIds::add(std::uint32_t id, bool by_reset) {
  if (contains(id)) return;
  ids_[id] = by_reset;
  while (ids_.size() > kMaxClosedIds) {
    const std::uint32_t lowest = ids_.begin()->first;
    floor_[lowest % 2] = std::max(floor_[lowest % 2], lowest + 1);
    ids_.erase(ids_.begin());
  }
}

bool ClosedIds::contains(std::uint32_t id) const { return id < floor_[id % 2] || ids_.contains(id); }

bool ClosedIds::removed_by_reset(std::uint32_t id) const {
  auto it = ids_.find(id);
  return it != ids_.end() && it->second;
}

StreamTable::StreamTable(std::unique_ptr<DatagramSink> s, std::uint64_t connection_id, bool initiator,
                         const StreamTableConfig& config, const tr::base::Clock& c)
    : sink(std::move(s)), clock(c) {
  const std::uint64_t t = now();
  st.config = config;
  st.connection_id = connection_id;
  st.initiator = initiator;
  st.next_stream_id = initiator ? 1 : 2;
  st.last_received = t;
  st.last_progress = t;
  last_sent.store(t, std::memory_order_relaxed);
  st.last_rate_sample = t;
  st.congestion_window = config.initial_window;
  // About what one stream's send and receive rings hold at most.
  st.rings = std::make_shared<RingStore>(static_cast<std::size_t>(std::min<std::uint64_t>(
                                             add_sat(config.send_buffer, config.recv_window), kMaxKeptRingBytes)),
                                         static_cast<std::size_t>(kMostKeptRingBytes), true);
  st.ssthresh = config.max_window;
}

IoError StreamTable::failure() {
  std::lock_guard lock(fail_mu);
  return IoError(IoErrorKind::ConnectionReset, st.close_reason.value_or(""));
}

StreamRef StreamTable::find(std::uint32_t id) {
  std::shared_lock lock(map_mu);
  auto it = st.streams.find(id);
  return it == st.streams.end() ? nullptr : it->second;
}

void StreamTable::wake_all() {
  {
    std::shared_lock map(map_mu);
    for (const auto& [id, s] : st.streams) {
      // Taking the stream's lock orders this wake after a waiter's last look.
      { std::lock_guard lock(s->mu); }
      s->notify_all();
    }
  }
  { std::lock_guard lock(accept_mu); }
  accept_cv.notify_all();
}

void StreamTable::mark_for_wake(const StreamRef& s, std::uint8_t what) {
  if (s->wake_marked.fetch_or(what, std::memory_order_acq_rel) != 0) return;
  std::lock_guard lock(wake_mu);
  to_wake.push_back(s);
}

void StreamTable::defer_reader(const StreamRef& s) {
  if (s->wake_deferred.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(wake_mu);
  deferred.push_back(s);
  deferred_count.store(deferred.size(), std::memory_order_relaxed);
}

void StreamTable::wake_deferred(bool all) {
  std::vector<StreamRef> look;
  {
    std::lock_guard lock(wake_mu);
    if (deferred.empty()) return;
    look.swap(deferred);
    deferred_count.store(0, std::memory_order_relaxed);
  }
  std::size_t kept = 0;
  const std::uint64_t t = now();
  for (StreamRef& s : look) {
    bool wake = false;
    {
      std::lock_guard lock(s->mu);
      if (s->readers_waiting == 0 || !reader_has_news(*s)) {
        s->wake_deferred.store(false, std::memory_order_relaxed);
        continue;
      }
      wake = all || saturating_sub(t, s->last_in_order_at) >= kReaderIdleUs;
      if (wake) s->wake_deferred.store(false, std::memory_order_relaxed);
    }
    if (wake) {
      s->read_cv.notify_all();
      count(st.reader_wakes);
    } else {
      look[kept++] = std::move(s);
    }
  }
  look.resize(kept);
  if (look.empty()) return;
  std::lock_guard lock(wake_mu);
  deferred.insert(deferred.end(), std::make_move_iterator(look.begin()), std::make_move_iterator(look.end()));
  deferred_count.store(deferred.size(), std::memory_order_relaxed);
}

void StreamTable::wake_marked() {
  std::vector<StreamRef> marked;
  bool acceptors = false;
  TableState& state = st;
  {
    std::lock_guard lock(wake_mu);
    marked.swap(to_wake);
    acceptors = std::exchange(wake_acceptors, false);
  }
  // The changes were made under each stream's lock before it was marked, so
  // a waiter either saw them or is already waiting.
  for (const StreamRef& s : marked) {
    const std::uint8_t what = s->wake_marked.exchange(0, std::memory_order_acq_rel);
    if ((what & kWakeReader) != 0) {
      s->read_cv.notify_all();
      count(state.reader_wakes);
    }
    if ((what & kWakeWriter) != 0) {
      s->write_cv.notify_all();
      count(state.writer_wakes);
    }
  }
  if (acceptors) accept_cv.notify_all();
}

void StreamTable::publish(Batch& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(outbox_mu);
  const std::size_t room = batch.buf.capacity();
  outbox.push_back(std::move(batch));
  // The room of a batch already sent, so that a caller reusing `batch`
  // does not grow it again.
  batch = take_spare_locked(room);
}

Batch StreamTable::take_batch(std::size_t want) {
  std::lock_guard lock(outbox_mu);
  return take_spare_locked(want);
}

void StreamTable::give_back(Batch& batch) {
  std::lock_guard lock(outbox_mu);
  keep_spare_locked(std::move(batch));
  batch = Batch{};
}

void StreamTable::drop_spares() {
  std::lock_guard lock(outbox_mu);
  spare_batches.clear();
  spare_bytes = 0;
}

Batch StreamTable::take_spare_locked(std::size_t want) {
  if (spare_batches.empty()) return Batch{};
  // The newest spare with room enough (likeliest in cache), else the
  // largest: a small one taken for a large batch would only be regrown
  // onto fresh memory.
  std::size_t pick = spare_batches.size() - 1;
  for (std::size_t i = spare_batches.size(); i-- > 0;) {
    const std::size_t room = spare_batches[i].buf.capacity();
    if (room >= want) {
      pick = i;
      break;
    }
    if (room > spare_batches[pick].buf.capacity()) pick = i;
  }
  Batch b = std::move(spare_batches[pick]);
  spare_batches.erase(spare_batches.begin() + static_cast<std::ptrdiff_t>(pick));
  spare_bytes -= b.buf.capacity();
  return b;
}

void StreamTable::keep_spare_locked(Batch&& batch) {
  // Enough for every thread that builds a batch at once and for the ones
  // waiting for the sink, but an unusually large batch does not pin its
  // memory.
  constexpr std::size_t kKeepBytes = 4u << 20;
  constexpr std::size_t kKeepBatches = 32;
  const std::size_t room = batch.buf.capacity();
  if (room == 0 || spare_batches.size() >= kKeepBatches || spare_bytes + room > kKeepBytes) return;
  batch.clear();
  spare_bytes += room;
  spare_batches.push_back(std::move(batch));
}

void StreamTable::drain() {
  std::unique_lock lock(outbox_mu);
  // The thread sending now finds what was queued meanwhile when it looks
  // again under this lock, so nothing queued is ever left behind. A sink
  // that feeds a table from within a send lands here too and returns.
  if (draining) return;
  draining = true;
  while (!outbox.empty()) {
    in_hand.swap(outbox);
    lock.unlock();
    if (sink) {
      last_sent.store(now(), std::memory_order_relaxed);
      for (const Batch& b : in_hand) sink->send_datagrams(b.buf, b.ends);
    }
    lock.lock();
    for (Batch& b : in_hand) keep_spare_locked(std::move(b));
    in_hand.clear();
  }
  draining = false;
}

void write_data(const TableState& st, std::uint32_t stream_id, const StreamEntry& s, std::uint64_t offset,
                std::uint32_t len, bool fin, Batch& out) {
  write_stream_header(out.buf, StreamKind::Data, fin ? kFlagFin : 0, st.connection_id, stream_id);
  tr::base::ByteWriter(out.buf).u64le(offset);
  // Segments never start below the send base; clamp anyway so a bookkeeping
  // slip can only shorten a datagram, never read outside the buffer.
  const std::uint64_t from = saturating_sub(offset, s.send_base);
  const std::uint64_t n = std::min<std::uint64_t>(len, saturating_sub(s.send_buffer.size(), from));
  s.send_buffer.append_to(from, n, out.buf);
  out.close();
}

void write_reset(const TableState& st, std::uint32_t stream_id, Batch& out) {
  write_stream_header(out.buf, StreamKind::Reset, 0, st.connection_id, stream_id);
  out.close();
}

// The furthest end on_data accepts: the reader's position plus the window.
// Bytes held beyond a gap lie inside that span already; counting them again
// would halve the window whenever a datagram is lost and stall the sender
// for a round trip behind every gap.
std::uint64_t current_window_limit(const TableState& st, const StreamEntry& s) {
  const std::uint64_t expected = data_expected(s);
  return add_sat(expected - std::min<std::uint64_t>(expected, s.recv_buffer.size()), st.config.recv_window);
}

void write_ack(const TableState& st, std::uint32_t stream_id, StreamEntry& s, Batch& out) {
  const std::uint64_t limit = current_window_limit(st, s);
  s.last_advertised_limit = limit;
  s.unacked_arrivals = 0;
  write_stream_header(out.buf, StreamKind::Ack, 0, st.connection_id, stream_id);
  tr::base::ByteWriter w(out.buf);
  w.u64le(s.next_expected);
  w.u64le(limit);

  // The range holding the newest arrival goes first: it is the freshest
  // evidence for the sender's loss detection. The one below it follows:
  // arrivals that only extended a range are not acknowledged one by one,
  // so when a new gap opens, the range below it may have grown since the
  // last ack, and above the lowest ranges no later ack would tell. The
  // rest follow from the lowest; no more are looked at than an ack carries.
  std::array<AckRange, kMaxAckRanges> ranges{};
  std::size_t count = 0;
  std::uint64_t newest_start = UINT64_MAX;
  std::uint64_t below_start = UINT64_MAX;
  auto newest = s.out_of_order.upper_bound(s.latest_out_of_order_offset);
  if (newest != s.out_of_order.begin() && std::prev(newest)->second > s.latest_out_of_order_offset) {
    --newest;
    ranges[count++] = AckRange{newest->first, newest->second};
    newest_start = newest->first;
    if (newest != s.out_of_order.begin()) {
      const auto below = std::prev(newest);
      ranges[count++] = AckRange{below->first, below->second};
      below_start = below->first;
    }
  }
  for (auto r = s.out_of_order.begin(); r != s.out_of_order.end() && count < kMaxAckRanges; ++r) {
    if (r->first != newest_start && r->first != below_start) ranges[count++] = AckRange{r->first, r->second};
  }
  w.u8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    w.u64le(ranges[i].start);
    w.u64le(ranges[i].end);
  }
  out.close();
}

bool send_from_stream(StreamTable& t, std::uint32_t stream_id, StreamEntry& s, std::uint64_t now,
                      std::uint64_t& allowance, Batch& out) {
  if (t.failed()) return false;
  bool sent = false;
  while (allowance > 0 && send_one(t, stream_id, s, now, out)) {
    allowance -= 1;
    sent = true;
  }
  return sent;
}

bool fill_send_window(StreamTable& t, std::uint64_t now, std::uint64_t allowance, Batch& out, std::uint64_t* left) {
  std::shared_lock map(t.map_mu);
  // The streams that sent stay locked until the batch is queued, so that no
  // other thread's later offsets of theirs can reach the sink first. Taken
  // with try_lock while any is held (see below), so the order they are
  // taken in cannot deadlock.
  std::array<const StreamRef*, kMaxStreams> held{};
  std::size_t held_count = 0;
  struct Unlock {
    std::array<const StreamRef*, kMaxStreams>& held;
    std::size_t& count;
    ~Unlock() {
      for (std::size_t i = 0; i < count; ++i) (*held[i])->mu.unlock();
    }
  } unlock{held, held_count};

  if (!t.failed()) {
    std::uint64_t budget = 0;
    {
      std::lock_guard cc(t.cc_mu);
      if (t.st.segments_in_flight == 0) t.st.last_progress = now;
      budget = saturating_sub(t.st.congestion_window, t.st.total_in_flight);
    }
    // Room for what the window lets this pass send, taken at once: grown
    // datagram by datagram, a large batch is copied at every doubling and
    // lands on fresh pages each time.
    const std::uint64_t mp = std::max<std::uint64_t>(t.st.config.max_payload, 1);
    const std::uint64_t expected = std::min<std::uint64_t>(allowance, budget / mp + t.st.streams.size());
    const std::size_t need = out.buf.size() + static_cast<std::size_t>(expected * (kDataHeaderLen + mp));
    if (out.empty() && out.buf.capacity() < need) {
      t.give_back(out);
      out = t.take_batch(need);
    }
    out.buf.reserve(need);
    out.ends.reserve(out.ends.size() + static_cast<std::size_t>(expected));
    // A stream that could not send in one round cannot in the next: the
    // congestion budget only shrinks within a pass. So later rounds visit
    // only the streams that sent in the one before.
    std::array<std::pair<std::uint32_t, const StreamRef*>, kMaxStreams> active{};
    std::size_t active_count = 0;
    // A stream whose lock another thread holds (a writer appending, which
    // sends its own bytes next) is passed over rather than waited for, so
    // that the other streams' sends do not wait behind a writer that may be
    // preempted. Only when no stream could send without it does the pass
    // wait for those locks, taken one at a time with no other held.
    std::array<std::pair<std::uint32_t, const StreamRef*>, kMaxStreams> passed{};
    std::size_t passed_count = 0;
    // Each pass starts after the stream the last one ended on: a pass whose
    // allowance runs out mid-round would otherwise favour the low ids every
    // time, and streams moving together would finish far apart, the last
    // ones alone at the end.
    const auto first = t.st.streams.upper_bound(t.send_cursor.load(std::memory_order_relaxed));
    std::uint32_t last_id = t.send_cursor.load(std::memory_order_relaxed);
    auto visit = [&](auto from, auto to) {
      for (auto it = from; it != to; ++it) {
        if (allowance == 0 || held_count == kMaxStreams) return;
        const auto& [id, ref] = *it;
        StreamEntry& s = *ref;
        if (!s.mu.try_lock()) {
          passed[passed_count++] = {id, &ref};
          continue;
        }
        if (!send_one(t, id, s, now, out)) {
          s.mu.unlock();
          continue;
        }
        held[held_count++] = &ref;
        allowance -= 1;
        active[active_count++] = {id, &ref};
        last_id = id;
      }
    };
    visit(first, t.st.streams.end());
    visit(t.st.streams.begin(), first);
    for (std::size_t i = 0; held_count == 0 && i < passed_count && allowance > 0; ++i) {
      const auto [id, ref] = passed[i];
      StreamEntry& s = **ref;
      s.mu.lock();
      if (!send_one(t, id, s, now, out)) {
        s.mu.unlock();
        continue;
      }
      held[held_count++] = ref;
      allowance -= 1;
      active[active_count++] = {id, ref};
      last_id = id;
      // The rest of those passed over would be locked with this one held:
      // they wait for the next pass.
      break;
    }
    while (active_count > 0) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < active_count && allowance > 0; ++i) {
        const auto [id, ref] = active[i];
        if (send_one(t, id, **ref, now, out)) {
          allowance -= 1;
          active[kept++] = {id, ref};
          last_id = id;
        }
      }
      if (allowance == 0) break;
      active_count = kept;
    }
    t.send_cursor.store(last_id, std::memory_order_relaxed);
    for (std::size_t i = 0; i < held_count; ++i) {
      // Every held stream sent something in this pass.
      const StreamRef& ref = *held[i];
      if (ref->writers_waiting > 0 && writer_worth_waking(t.st, *ref)) t.mark_for_wake(ref, kWakeWriter);
    }
  }
  if (left) *left = allowance;
  const bool any = !out.empty();
  t.publish(out);
  return any;
}

std::shared_ptr<StreamTable> stream_table_new(std::unique_ptr<DatagramSink> sink, std::uint64_t connection_id,
                                              bool initiator, const StreamTableConfig& config,
                                              const tr::base::Clock& clock) {
  return std::make_shared<StreamTable>(std::move(sink), connection_id, initiator, config, clock);
}

namespace {

// A received datagram this table acts on.
struct Arrival {
  StreamHeader header;
  ByteView bytes;
  std::size_t stream_rank = 0;  // its stream's place among the batch's streams
};

// The stream a data datagram is for, created when the peer opens it; nothing
// when the datagram is refused (answered with a reset).
StreamRef stream_for_data(StreamTable& t, std::uint32_t id, Batch& out) {
  if (StreamRef s = t.find(id)) return s;
  TableState& st = t.st;
  std::unique_lock map(t.map_mu);
  if (auto it = st.streams.find(id); it != st.streams.end()) return it->second;
  if (own_parity(st, id) || st.closed_ids.contains(id) || st.streams.size() >= kMaxStreams) {
    write_reset(st, id, out);
    return nullptr;
  }
  auto s = std::make_shared<StreamEntry>(st.config.recv_window, st.rings);
  st.streams.emplace(id, s);
  {
    std::lock_guard lock(t.accept_mu);
    st.accept_queue.push_back(id);
  }
  std::lock_guard lock(t.wake_mu);
  t.wake_acceptors = true;
  return s;
}

// The datagrams of one stream, in arrival order, under one hold of its lock.
// With `ack_at_end`, data the group brought is acknowledged at its end
// rather than left for the delayed-ack timer. Returns the number of acks
// among them.
// With `busy` given, a stream whose lock another thread holds is left alone:
// `busy` is set and nothing is done.
std::size_t on_stream_datagrams(StreamTable& t, std::span<const Arrival> group, std::uint64_t now, bool ack_at_end,
                                Batch& out, bool* busy = nullptr) {
  TableState& st = t.st;
  const std::uint32_t id = group.front().header.stream_id;
  StreamRef s;
  std::unique_lock<std::mutex> lock;
  std::size_t acks = 0;
  if (busy) {
    if (StreamRef found = t.find(id)) {
      std::unique_lock<std::mutex> l(found->mu, std::try_to_lock);
      if (!l.owns_lock()) {
        *busy = true;
        return 0;
      }
      if (!found->removed) {
        lock = std::move(l);
        s = std::move(found);
      }
    }
  }
  // Locks the stream; false when it is gone (the tick removed it meanwhile).
  auto hold = [&](StreamRef found) {
    if (!found) return false;
    std::unique_lock<std::mutex> l(found->mu);
    if (found->removed) return false;
    lock = std::move(l);
    s = std::move(found);
    return true;
  };
  for (const Arrival& a : group) {
    switch (static_cast<StreamKind>(a.header.kind)) {
      case StreamKind::Data:
        if (!s) {
          StreamRef found = stream_for_data(t, id, out);
          // Removed while unlocked: it is in the closed ids by now, so the
          // second look answers with a reset.
          if (found && !hold(std::move(found))) hold(stream_for_data(t, id, out));
          if (!s) break;
        }
        on_data(st, a.header, *s, a.bytes, now, out);
        break;
      case StreamKind::Ack:
        if (!s && !hold(t.find(id))) break;
        handle_ack(t, a.header, *s, a.bytes, now, out);
        acks += 1;
        break;
      case StreamKind::Reset:
        if (!s && !hold(t.find(id))) break;
        s->reset = true;
        {
          // Accept never hands out a stream that is already gone.
          std::lock_guard accept(t.accept_mu);
          std::erase(st.accept_queue, id);
        }
        break;
      default: break;
    }
  }
  if (!s) return acks;
  if (ack_at_end && s->unacked_arrivals > 0) write_ack(st, id, *s, out);
  // A waiting reader found nothing to return, so it is woken only when now
  // there is something (bytes, the end, a reset), not for every datagram
  // that filled nothing it could read; the writer once it is worth it.
  // A reader with only a little to read is left asleep while more keeps
  // coming, so that it wakes once for a good part rather than for every
  // batch; it is woken as soon as its stream brings nothing more (see
  // wake_deferred), so the last bytes never wait for a timer.
  std::uint8_t wake = 0;
  if (s->readers_waiting > 0) {
    if (reader_worth_waking(*s))
      wake |= kWakeReader;
    else if (reader_has_news(*s))
      t.defer_reader(s);
  }
  if (s->writers_waiting > 0 && writer_worth_waking(st, *s)) wake |= kWakeWriter;
  if (wake != 0) t.mark_for_wake(s, wake);
  return acks;
}

// Buffers a feeder thread reuses from batch to batch, so that the receive
// path allocates nothing once warm.
struct FeedScratch {
  std::vector<ByteView> views;
  std::vector<Arrival> arrivals;
  std::vector<std::uint32_t> ranks;  // stream ids in order of first arrival
  std::vector<Arrival> grouped;
  std::vector<std::size_t> starts;
  std::vector<std::pair<std::size_t, std::size_t>> held_back;  // arrivals [from, to) of busy streams
  Batch out;
  bool in_use = false;
};

// The calling thread's scratch, or a fresh one should a sink feed a table
// from within a send.
class ScratchHold {
 public:
  ScratchHold() : scratch_(shared().in_use ? own_ : shared()) { scratch_.in_use = true; }
  ~ScratchHold() {
    scratch_.views.clear();
    scratch_.arrivals.clear();
    scratch_.ranks.clear();
    scratch_.grouped.clear();
    scratch_.starts.clear();
    scratch_.held_back.clear();
    scratch_.out.clear();
    scratch_.in_use = false;
  }
  ScratchHold(const ScratchHold&) = delete;
  ScratchHold& operator=(const ScratchHold&) = delete;
  FeedScratch& get() { return scratch_; }

 private:
  static FeedScratch& shared() {
    thread_local FeedScratch scratch;
    return scratch;
  }
  FeedScratch own_;
  FeedScratch& scratch_;
};

void on_datagrams(StreamTable& t, std::span<const ByteView> datagrams, bool ack_at_end, FeedScratch& sc) {
  TableState& st = t.st;
  const std::uint64_t now = t.now();
  std::vector<Arrival>& arrivals = sc.arrivals;
  std::vector<std::uint32_t>& ranks = sc.ranks;
  bool heard = false;
  for (ByteView d : datagrams) {
    auto h = parse_stream_header(d);
    if (!h || h->connection_id != st.connection_id) continue;
    heard = true;
    const auto kind = static_cast<StreamKind>(h->kind);
    if ((kind == StreamKind::Data && d.size() >= kDataHeaderLen) ||
        (kind == StreamKind::Ack && d.size() >= kAckMinLen) || kind == StreamKind::Reset) {
      auto seen = std::find(ranks.begin(), ranks.end(), h->stream_id);
      if (seen == ranks.end()) seen = ranks.insert(ranks.end(), h->stream_id);
      arrivals.push_back(Arrival{*h, d, static_cast<std::size_t>(seen - ranks.begin())});
    }
  }
  if (heard) {
    std::lock_guard cc(t.cc_mu);
    st.last_received = now;
  }
  // Grouped by stream, streams in order of first arrival and each stream's
  // datagrams in arrival order, so each stream is locked once per batch and
  // streams opened in one batch are accepted in the order they came.
  if (ranks.size() > 1) {
    sc.starts.assign(ranks.size() + 1, 0);
    for (const Arrival& a : arrivals) sc.starts[a.stream_rank + 1] += 1;
    for (std::size_t r = 1; r < sc.starts.size(); ++r) sc.starts[r] += sc.starts[r - 1];
    sc.grouped.resize(arrivals.size());
    for (const Arrival& a : arrivals) sc.grouped[sc.starts[a.stream_rank]++] = a;
    arrivals.swap(sc.grouped);
  }
  Batch& out = sc.out;
  std::size_t acks = 0;
  // A stream whose lock a reader or writer holds (copying, perhaps
  // preempted) is taken last, so that the others' datagrams do not wait
  // behind it.
  std::vector<std::pair<std::size_t, std::size_t>>& held_back = sc.held_back;
  for (std::size_t from = 0; from < arrivals.size();) {
    std::size_t to = from + 1;
    while (to < arrivals.size() && arrivals[to].stream_rank == arrivals[from].stream_rank) ++to;
    bool busy = false;
    acks += on_stream_datagrams(t, std::span(arrivals).subspan(from, to - from), now, ack_at_end, out, &busy);
    if (busy) held_back.emplace_back(from, to);
    from = to;
  }
  for (const auto& [from, to] : held_back) {
    acks += on_stream_datagrams(t, std::span(arrivals).subspan(from, to - from), now, ack_at_end, out);
  }
  // What the acks released goes out: a burst per ack, as if each were
  // handled alone. Without acks the batch holds only acks and resets, whose
  // order matters to nobody.
  if (acks == 0) {
    t.publish(out);
    t.drain();
    return;
  }
  // Made and sent a part at a time, each part handed to the sink before the
  // next is made: copied out while still in cache, its room is used again at
  // once for the next, where one batch for all of it would be a fresh
  // megabyte each time. A part has room for a datagram from every stream, so
  // each part's rounds still take turns over all of them.
  std::uint64_t allowance = std::max<std::uint64_t>(st.config.burst, 1) * acks;
  for (;;) {
    const std::uint64_t part = std::min<std::uint64_t>(allowance, kMaxStreams);
    std::uint64_t left = 0;
    fill_send_window(t, now, part, out, &left);
    t.drain();
    allowance -= part - left;
    if (left > 0 || allowance == 0) break;
  }
}

}  // namespace

void rstream_on_datagram(StreamTable& t, ByteView d) {
  ScratchHold hold;
  on_datagrams(t, std::span(&d, 1), false, hold.get());
}

void rstream_on_datagrams(StreamTable& t, std::span<const tr::base::Bytes> datagrams) {
  ScratchHold hold;
  std::vector<ByteView>& views = hold.get().views;
  views.assign(datagrams.begin(), datagrams.end());
  // A feeder's batch is what arrived meanwhile: acknowledging it at once
  // keeps a sender spreading its window over many streams from stalling
  // until the delayed-ack timer, and costs at most one ack per stream.
  on_datagrams(t, views, true, hold.get());
}

void stream_table_wake(StreamTable& t) {
  t.wake_marked();
  t.wake_deferred(false);
}

void rstream_tick(StreamTable& t) {
  TableState& st = t.st;
  const std::uint64_t now = t.now();
  if (t.failed()) return;

  bool dead = false;
  std::uint64_t rto = 0;
  {
    std::shared_lock map(t.map_mu);
    std::lock_guard cc(t.cc_mu);
    dead = (st.segments_in_flight > 0 && saturating_sub(now, st.last_progress) > kNoProgressLimit) ||
           (!st.streams.empty() && saturating_sub(now, st.last_received) > kSilenceLimit);
    rto = st.rto;
  }
  if (dead) {
    fail_table(t, kPeerStoppedAnswering);
    return;
  }

  PooledBatch pooled(t);
  Batch& out = pooled.batch;
  const std::uint64_t update_step = st.config.recv_window / 4;
  {
    std::shared_lock map(t.map_mu);
    bool recomputed = false;
    for (const auto& [id, ref] : st.streams) {
      StreamEntry& s = *ref;
      std::lock_guard lock(s.mu);
      recover_on_tick(t, id, s, now, out);
      retransmit_timed_out(t, id, s, now, recomputed, out);

      // A window probe when the peer's window is shut and bytes wait.
      const std::uint64_t written_end = s.send_base + s.send_buffer.size();
      const bool unsent = written_end > s.next_send_offset;
      const bool fin_pending = s.write_shut && !s.fin_sent;
      if (!s.reset && s.in_flight.empty() && s.peer_window_limit <= s.next_send_offset && (unsent || fin_pending) &&
          !(s.last_window_probe && saturating_sub(now, *s.last_window_probe) < rto)) {
        s.last_window_probe = now;
        write_data(st, id, s, s.next_send_offset, 0, false, out);
      }

      if (s.unacked_arrivals > 0 || current_window_limit(st, s) >= add_sat(s.last_advertised_limit, update_step)) {
        write_ack(st, id, s, out);
      }
    }
    if (recomputed) count(st.timeout_ticks);
  }

  const bool sent = fill_send_window(t, now, std::max<std::uint64_t>(st.config.burst, 1), out);

  // Streams held open with nothing to say (an idle file connection) would
  // otherwise fail the peer's table after its silence limit: when nothing
  // has gone out for a while, one ack (it tells the peer nothing new) shows
  // this side is still here.
  if (!sent && saturating_sub(now, t.last_sent.load(std::memory_order_relaxed)) >= kKeepaliveInterval) {
    std::shared_lock map(t.map_mu);
    for (const auto& [id, ref] : st.streams) {
      std::lock_guard lock(ref->mu);
      if (ref->reset) continue;
      write_ack(st, id, *ref, out);
      t.publish(out);
      break;
    }
  }

  std::vector<std::uint32_t> done;
  bool no_streams = false;
  {
    std::shared_lock map(t.map_mu);
    no_streams = st.streams.empty();
    for (const auto& [id, ref] : st.streams) {
      std::lock_guard lock(ref->mu);
      if (removable(*ref)) done.push_back(id);
    }
  }
  std::vector<StreamRef> removed;
  if (!done.empty()) {
    std::unique_lock map(t.map_mu);
    for (std::uint32_t id : done) {
      auto it = st.streams.find(id);
      if (it == st.streams.end()) continue;
      StreamRef ref = it->second;
      std::lock_guard lock(ref->mu);
      st.closed_ids.add(id, ref->reset);
      {
        std::lock_guard accept(t.accept_mu);
        std::erase(st.accept_queue, id);
      }
      {
        std::lock_guard cc(t.cc_mu);
        st.total_in_flight -= ref->bytes_in_flight;
        st.segments_in_flight -= ref->in_flight.size();
      }
      ref->removed = true;
      note_sending(st, *ref);
      st.streams.erase(it);
      removed.push_back(std::move(ref));
    }
  }
  for (const StreamRef& ref : removed) ref->notify_all();
  // Storage kept for the next streams is let go once none has come for a
  // while: a table idle between transfers holds no more than its streams.
  bool let_go = false;
  {
    std::lock_guard cc(t.cc_mu);
    if (!no_streams) {
      st.idle_since.reset();
    } else if (!st.idle_since) {
      st.idle_since = now;
    } else {
      let_go = saturating_sub(now, *st.idle_since) >= kKeepStorageWhileIdle;
    }
  }
  if (let_go) {
    st.rings->clear();
    t.drop_spares();
  }
  SpareRingBlocks::get().age_out();
  // What the tick changed for a waiter it marked (a writer whose bytes its
  // send pass sent) or woke above (removed streams), and every reader still
  // left asleep with bytes to read; nothing else a waiter looks at changes
  // here, so the others sleep on.
  t.wake_marked();
  t.wake_deferred(true);
  t.drain();
}

void rstream_recover(StreamTable& t) {
  TableState& st = t.st;
  st.recover_at.store(UINT64_MAX, std::memory_order_relaxed);
  if (t.failed()) return;
  const std::uint64_t now = t.now();
  PooledBatch pooled(t);
  Batch& out = pooled.batch;
  {
    std::shared_lock map(t.map_mu);
    for (const auto& [id, ref] : st.streams) {
      std::lock_guard lock(ref->mu);
      recover_on_tick(t, id, *ref, now, out);
    }
  }
  fill_send_window(t, now, std::max<std::uint64_t>(st.config.burst, 1), out);
  t.wake_marked();
  t.drain();
}

std::uint64_t rstream_recover_due(const StreamTable& t) { return t.st.recover_at.load(std::memory_order_relaxed); }

tr::base::Result<StreamHandle, IoError> rstream_open(const std::shared_ptr<StreamTable>& table) {
  StreamTable& t = *table;
  std::unique_lock map(t.map_mu);
  TableState& st = t.st;
  if (t.failed()) return tr::base::Err{t.failure()};
  if (st.streams.size() >= kMaxStreams) return tr::base::Err{IoError(IoErrorKind::Other, "too many streams")};
  const std::uint32_t id = st.next_stream_id;
  st.next_stream_id += 2;
  st.streams.emplace(id, std::make_shared<StreamEntry>(st.config.recv_window, st.rings));
  return StreamHandle(table, id);
}

void rstream_fail(StreamTable& t, std::string_view reason) { fail_table(t, reason); }

std::optional<std::string> stream_table_closed_reason(StreamTable& t) {
  std::lock_guard lock(t.fail_mu);
  return t.st.close_reason;
}

StreamTableStats stream_table_stats(StreamTable& t) {
  const TableState& st = t.st;
  StreamTableStats out;
  auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  out.timeout_resends = get(st.timeout_resends);
  out.timeout_ticks = get(st.timeout_ticks);
  out.sack_resends = get(st.sack_resends);
  out.window_cuts = get(st.window_cuts);
  out.duplicate_arrivals = get(st.duplicate_arrivals);
  out.window_limited = get(st.window_limited);
  out.peak_stream_in_flight = get(st.peak_stream_in_flight);
  out.peak_stream_unread = get(st.peak_stream_unread);
  out.reader_wakes = get(st.reader_wakes);
  out.writer_wakes = get(st.writer_wakes);
  std::lock_guard cc(t.cc_mu);
  out.peak_in_flight = st.peak_in_flight;
  out.congestion_window = st.congestion_window;
  out.bdp_estimate = estimate_bdp(st);
  out.min_rtt_us = st.min_rtt ? st.min_rtt->value : 0;
  out.smoothed_rtt_us = st.smoothed_rtt.value_or(0);
  out.random_losses = st.random_losses.load(std::memory_order_relaxed);
  out.tail_probes = st.tail_probes.load(std::memory_order_relaxed);
  out.pace_limited = st.pace_limited.load(std::memory_order_relaxed);
  out.peer_window_limited = st.peer_window_limited.load(std::memory_order_relaxed);
  out.peak_congestion_window = std::max(st.peak_congestion_window, st.congestion_window);
  return out;
}

}  // namespace tr::stream
