#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "rstream_table.hpp"

namespace tr::stream {

using tr::base::ByteView;
using tr::base::saturating_sub;

namespace {

// A peer silent this long while streams exist, or no acknowledgement progress
// this long while bytes are in flight, means the connection is gone.
constexpr std::uint64_t kSilenceLimit = 30 * kSec;
constexpr std::uint64_t kNoProgressLimit = 10 * kSec;
constexpr const char* kPeerStoppedAnswering = "peer stopped answering";

bool own_parity(const TableState& st, std::uint32_t id) { return (id % 2 == 1) == st.initiator; }

// Separate held ranges one stream keeps beyond a gap. Adjacent and
// overlapping arrivals merge into one range, so only a peer scattering tiny
// segments reaches this; what it sends beyond is dropped and resent later.
constexpr std::size_t kMaxHeldRanges = 1024;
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
    s.recv_buffer.write_at(s.recv_buffer.size(), payload.subspan(from - offset));
    s.recv_buffer.grow(reached - from);
  }
  s.next_expected = reached;
}

// Bytes beyond a gap: parked at their position, their range merged with the
// held ranges it overlaps or touches.
void hold_out_of_order(StreamEntry& s, std::uint64_t held_from, std::uint64_t offset, ByteView payload) {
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
  if (covered == end - start) return;  // every byte already held
  if (!touches && s.out_of_order.size() >= kMaxHeldRanges) return;
  if (!s.read_closed) s.recv_buffer.write_at(offset - held_from, payload);
  for (auto m = it; m != last; ++m) {
    start = std::min(start, m->first);
    end = std::max(end, m->second);
    s.out_of_order_bytes -= m->second - m->first;
  }
  s.out_of_order.erase(it, last);
  s.out_of_order.emplace(start, end);
  s.out_of_order_bytes += end - start;
  s.latest_out_of_order_offset = offset;
}

void on_data(TableState& st, const StreamHeader& h, ByteView d, Batch& out) {
  auto it = st.streams.find(h.stream_id);
  if (it == st.streams.end()) {
    if (own_parity(st, h.stream_id) || st.closed_ids.contains(h.stream_id) ||
        st.streams.size() >= kMaxStreams) {
      write_reset(st, h.stream_id, out);
      return;
    }
    it = st.streams.emplace(h.stream_id, StreamEntry(st.config.recv_window)).first;
    st.accept_queue.push_back(h.stream_id);
    st.wake_acceptors = true;
  }
  mark_for_wake(st, h.stream_id);
  StreamEntry& s = it->second;
  const std::uint64_t window = st.config.recv_window;
  const std::uint64_t offset = tr::base::get_u64le(d, 17);
  ByteView payload = d.subspan(kDataHeaderLen);
  const std::uint64_t end = add_sat(offset, payload.size());
  const bool fin = (h.flags & kFlagFin) != 0;

  if (fin) note_fin(s, end);
  // Nothing at or past the end of the peer's bytes is ever taken.
  const std::uint64_t data_end = s.peer_fin_offset ? std::min(end, *s.peer_fin_offset) : end;
  if (data_end > offset) payload = payload.first(data_end - offset);
  else payload = {};
  const std::uint64_t len = payload.size();

  // The furthest end this side can have advertised: the reader's position
  // plus the window. A sender keeping to our limits never goes past it, so
  // whatever does is dropped rather than buffered without bound. Held ranges
  // lie within the same span, so in-order and held bytes together stay
  // within the window.
  const std::uint64_t expected = data_expected(s);
  const std::uint64_t held_from = expected - std::min<std::uint64_t>(expected, s.recv_buffer.size());
  const bool within_window = data_end <= add_sat(held_from, window);

  if (within_window && len > 0 && data_end > expected) {
    if (offset <= expected) {
      take_in_order(s, offset, payload);
    } else {
      hold_out_of_order(s, held_from, offset, payload);
    }
  }

  if (s.peer_fin_offset && *s.peer_fin_offset == s.next_expected) s.next_expected += 1;
  s.unacked_arrivals += 1;

  const std::uint32_t ack_every = std::max<std::uint32_t>(st.config.ack_every, 1);
  const bool quiet_in_order = end == s.next_expected && !fin && s.unacked_arrivals < ack_every &&
                              s.out_of_order_bytes == 0;
  if (!quiet_in_order) write_ack(st, h.stream_id, s, out);
}

void fail_locked(TableState& st, std::string_view reason) {
  if (!st.close_reason) st.close_reason = std::string(reason);
}

bool removable(const StreamEntry& s) {
  if (s.reset) return true;
  return s.read_closed && s.fin_acked && s.peer_fin_offset && s.next_expected > *s.peer_fin_offset;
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
  st.last_rate_sample = t;
  st.congestion_window = config.initial_window;
  st.ssthresh = config.max_window;
}

void StreamTable::wake_all() {
  {
    std::lock_guard lock(mu);
    st.wake_stripes = 0;
    st.wake_acceptors = false;
  }
  for (auto& c : stream_cv) c.notify_all();
  accept_cv.notify_all();
}

void StreamTable::wake_marked() {
  std::uint64_t stripes = 0;
  bool acceptors = false;
  {
    std::lock_guard lock(mu);
    stripes = std::exchange(st.wake_stripes, 0);
    acceptors = std::exchange(st.wake_acceptors, false);
  }
  for (std::size_t i = 0; stripes != 0; ++i, stripes >>= 1)
    if ((stripes & 1) != 0) stream_cv[i].notify_all();
  if (acceptors) accept_cv.notify_all();
}

void StreamTable::send(const Batch& batch) {
  if (!batch.empty() && sink) sink->send_datagrams(batch.buf, batch.ends);
}

void write_data(const TableState& st, std::uint32_t stream_id, const StreamEntry& s, std::uint64_t offset,
                std::uint32_t len, bool fin, Batch& out) {
  write_stream_header(out.buf, StreamKind::Data, fin ? kFlagFin : 0, st.connection_id, stream_id);
  tr::base::ByteWriter(out.buf).u64le(offset);
  // Segments never start below the send base; clamp anyway so a bookkeeping
  // slip can only shorten a datagram, never read outside the buffer.
  const std::uint64_t from = saturating_sub(offset, s.send_base);
  const std::uint64_t n = std::min<std::uint64_t>(len, saturating_sub(s.send_buffer.size(), from));
  const std::size_t at = out.buf.size();
  out.buf.resize(at + n);
  s.send_buffer.copy_out(from, out.buf.data() + at, n);
  out.close();
}

void write_reset(const TableState& st, std::uint32_t stream_id, Batch& out) {
  write_stream_header(out.buf, StreamKind::Reset, 0, st.connection_id, stream_id);
  out.close();
}

std::uint64_t current_window_limit(const TableState& st, const StreamEntry& s) {
  const std::uint64_t held = s.recv_buffer.size() + s.out_of_order_bytes;
  return add_sat(s.next_expected, saturating_sub(st.config.recv_window, held));
}

void write_ack(TableState& st, std::uint32_t stream_id, StreamEntry& s, Batch& out) {
  const std::uint64_t limit = current_window_limit(st, s);
  s.last_advertised_limit = limit;
  s.unacked_arrivals = 0;
  write_stream_header(out.buf, StreamKind::Ack, 0, st.connection_id, stream_id);
  tr::base::ByteWriter w(out.buf);
  w.u64le(s.next_expected);
  w.u64le(limit);

  // The range holding the newest arrival goes first: it is the freshest
  // evidence for the sender's loss detection. The rest follow from the
  // lowest; no more are looked at than an ack carries.
  std::array<AckRange, kMaxAckRanges> ranges{};
  std::size_t count = 0;
  std::uint64_t newest_start = UINT64_MAX;
  auto newest = s.out_of_order.upper_bound(s.latest_out_of_order_offset);
  if (newest != s.out_of_order.begin() && std::prev(newest)->second > s.latest_out_of_order_offset) {
    --newest;
    ranges[count++] = AckRange{newest->first, newest->second};
    newest_start = newest->first;
  }
  for (auto r = s.out_of_order.begin(); r != s.out_of_order.end() && count < kMaxAckRanges; ++r) {
    if (r->first != newest_start) ranges[count++] = AckRange{r->first, r->second};
  }
  w.u8(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    w.u64le(ranges[i].start);
    w.u64le(ranges[i].end);
  }
  out.close();
}

void fill_send_window(TableState& st, std::uint64_t now, Batch& out) {
  if (st.close_reason) return;
  std::uint64_t total_in_flight = 0;
  bool any_in_flight = false;
  for (const auto& [id, s] : st.streams) {
    total_in_flight += s.bytes_in_flight;
    any_in_flight = any_in_flight || !s.in_flight.empty();
  }
  if (!any_in_flight) st.last_progress = now;

  std::uint64_t budget = saturating_sub(st.congestion_window, total_in_flight);
  std::uint64_t allowance = std::max<std::uint64_t>(st.config.burst, 1);
  for (;;) {
    bool sent = false;
    for (auto& [id, s] : st.streams) {
      if (s.reset || s.fin_sent) continue;
      const std::uint64_t written_end = s.send_base + s.send_buffer.size();
      const std::uint64_t chunk =
          std::min({st.config.max_payload, saturating_sub(s.peer_window_limit, s.next_send_offset),
                    saturating_sub(written_end, s.next_send_offset)});
      const bool fin = s.write_shut && s.next_send_offset + chunk == written_end;
      const bool go = (chunk > 0 && budget >= chunk) || (chunk == 0 && fin);
      if (!go) continue;
      if (allowance == 0) return;
      const std::uint64_t offset = s.next_send_offset;
      s.in_flight[offset] = SentSegment{now, static_cast<std::uint32_t>(chunk), 0, fin, false};
      s.next_send_offset += chunk + (fin ? 1 : 0);
      s.fin_sent = fin;
      s.bytes_in_flight += chunk;
      budget = saturating_sub(budget, chunk);
      allowance -= 1;
      write_data(st, id, s, offset, static_cast<std::uint32_t>(chunk), fin, out);
      sent = true;
    }
    if (!sent) return;
  }
}

std::shared_ptr<StreamTable> stream_table_new(std::unique_ptr<DatagramSink> sink, std::uint64_t connection_id,
                                              bool initiator, const StreamTableConfig& config,
                                              const tr::base::Clock& clock) {
  return std::make_shared<StreamTable>(std::move(sink), connection_id, initiator, config, clock);
}

namespace {

void on_datagram_locked(StreamTable& t, ByteView d, std::uint64_t now, Batch& out) {
  TableState& st = t.st;
  auto h = parse_stream_header(d);
  if (!h || h->connection_id != st.connection_id) return;
  st.last_received = now;
  switch (static_cast<StreamKind>(h->kind)) {
    case StreamKind::Data:
      if (d.size() >= kDataHeaderLen) on_data(st, *h, d, out);
      break;
    case StreamKind::Ack:
      if (d.size() >= kAckMinLen) handle_ack(st, *h, d, now, out);
      break;
    case StreamKind::Reset:
      if (auto it = st.streams.find(h->stream_id); it != st.streams.end()) {
        it->second.reset = true;
        mark_for_wake(st, h->stream_id);
        // Accept never hands out a stream that is already gone.
        std::erase(st.accept_queue, h->stream_id);
      }
      break;
    default:
      break;
  }
}

}  // namespace

void rstream_on_datagram(StreamTable& t, ByteView d) {
  Batch out;
  {
    std::lock_guard lock(t.mu);
    on_datagram_locked(t, d, t.now(), out);
  }
  t.send(out);
}

void rstream_on_datagrams(StreamTable& t, std::span<const tr::base::Bytes> datagrams) {
  Batch out;
  {
    std::lock_guard lock(t.mu);
    const std::uint64_t now = t.now();
    for (const tr::base::Bytes& d : datagrams) on_datagram_locked(t, d, now, out);
  }
  t.send(out);
}

void stream_table_wake(StreamTable& t) { t.wake_marked(); }

void rstream_tick(StreamTable& t) {
  Batch out;
  {
    std::unique_lock lock(t.mu);
    TableState& st = t.st;
    const std::uint64_t now = t.now();
    if (st.close_reason) return;

    const bool any_in_flight = std::any_of(st.streams.begin(), st.streams.end(),
                                           [](const auto& e) { return !e.second.in_flight.empty(); });
    if ((any_in_flight && saturating_sub(now, st.last_progress) > kNoProgressLimit) ||
        (!st.streams.empty() && saturating_sub(now, st.last_received) > kSilenceLimit)) {
      fail_locked(st, kPeerStoppedAnswering);
      lock.unlock();
      t.wake_all();
      return;
    }

    retransmit_timed_out(st, now, out);

    for (auto& [id, s] : st.streams) {
      if (s.reset || !s.in_flight.empty() || s.peer_window_limit > s.next_send_offset) continue;
      const std::uint64_t written_end = s.send_base + s.send_buffer.size();
      const bool unsent = written_end > s.next_send_offset;
      const bool fin_pending = s.write_shut && !s.fin_sent;
      if (!unsent && !fin_pending) continue;
      if (s.last_window_probe && saturating_sub(now, *s.last_window_probe) < st.rto) continue;
      s.last_window_probe = now;
      write_data(st, id, s, s.next_send_offset, 0, false, out);
    }

    const std::uint64_t update_step = st.config.recv_window / 4;
    for (auto& [id, s] : st.streams) {
      if (s.unacked_arrivals > 0 || current_window_limit(st, s) >= add_sat(s.last_advertised_limit, update_step)) {
        write_ack(st, id, s, out);
      }
    }

    fill_send_window(st, now, out);

    for (auto it = st.streams.begin(); it != st.streams.end();) {
      if (removable(it->second)) {
        st.closed_ids.add(it->first, it->second.reset);
        std::erase(st.accept_queue, it->first);
        it = st.streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  t.wake_all();
  t.send(out);
}

tr::base::Result<StreamHandle, IoError> rstream_open(const std::shared_ptr<StreamTable>& table) {
  std::lock_guard lock(table->mu);
  TableState& st = table->st;
  if (st.close_reason) return tr::base::Err{IoError(IoErrorKind::ConnectionReset, *st.close_reason)};
  if (st.streams.size() >= kMaxStreams) return tr::base::Err{IoError(IoErrorKind::Other, "too many streams")};
  const std::uint32_t id = st.next_stream_id;
  st.next_stream_id += 2;
  st.streams.emplace(id, StreamEntry(st.config.recv_window));
  return StreamHandle(table, id);
}

void rstream_fail(StreamTable& t, std::string_view reason) {
  {
    std::lock_guard lock(t.mu);
    fail_locked(t.st, reason);
  }
  t.wake_all();
}

std::optional<std::string> stream_table_closed_reason(StreamTable& t) {
  std::lock_guard lock(t.mu);
  return t.st.close_reason;
}

}  // namespace tr::stream
