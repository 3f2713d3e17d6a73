/*
 * Packs the datagrams a peer would send by hand and unpacks what a table sends into plain records
 * that tests can compare. A Rig gives its table a CaptureSink that shares the Rig's Sent, so
 * whatever the table sends lands in the list that take() decodes and then empties. That list has
 * no lock, so a test that drives the table from another thread has to wait for that thread before
 * it calls take().
 */
#include "rstream_support.hpp"

#include <chrono>
#include <thread>

namespace tr::stream::testing {

using tr::base::Bytes;
using tr::base::ByteView;

tr::base::Result<void, IoError> CaptureSink::send_datagram(ByteView bytes) {
  sent_->datagrams.emplace_back(bytes.begin(), bytes.end());
  return tr::base::ok_result;
}

Bytes data_dgram(std::uint32_t stream, std::uint64_t offset, ByteView payload, bool fin, std::uint64_t conn) {
  Bytes out;
  write_stream_header(out, StreamKind::Data, fin ? kFlagFin : 0, conn, stream);
  tr::base::ByteWriter w(out);
  w.u64le(offset);
  w.bytes(payload);
  return out;
}

Bytes data_dgram(std::uint32_t stream, std::uint64_t offset, std::size_t len, bool fin) {
  Bytes payload(len);
  // Each byte depends on its absolute stream offset, so overlapping copies agree and misplaced
  // bytes show: offset 2 gives 262, stored as 6.
  for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>((offset + i) * 131);
  return data_dgram(stream, offset, payload, fin);
}

Bytes ack_dgram(std::uint32_t stream, std::uint64_t cumulative, std::uint64_t limit, std::vector<AckRange> ranges) {
  Bytes out;
  write_stream_header(out, StreamKind::Ack, 0, kConn, stream);
  tr::base::ByteWriter w(out);
  w.u64le(cumulative);
  w.u64le(limit);
  w.u8(static_cast<std::uint8_t>(ranges.size()));
  for (const AckRange& r : ranges) {
    w.u64le(r.start);
    w.u64le(r.end);
  }
  return out;
}

Bytes reset_dgram(std::uint32_t stream) {
  Bytes out;
  write_stream_header(out, StreamKind::Reset, 0, kConn, stream);
  return out;
}

Seen decode(const Bytes& d) {
  auto h = parse_stream_header(d);
  Seen s{};
  if (!h) return s;
  s.kind = static_cast<StreamKind>(h->kind);
  s.stream = h->stream_id;
  s.fin = (h->flags & kFlagFin) != 0;
  // The length check comes first because the offset is read at byte 17 and the subtraction would
  // wrap on a shorter datagram.
  if (s.kind == StreamKind::Data && d.size() >= kDataHeaderLen) {
    s.offset = tr::base::get_u64le(d, 17);
    s.len = d.size() - kDataHeaderLen;
  }
  if (s.kind == StreamKind::Ack) s.ack = parse_ack(d);
  return s;
}

Rig::Rig(bool initiator, StreamTableConfig config) {
  table = stream_table_new(std::make_unique<CaptureSink>(sent), kConn, initiator, config, clock);
}

std::vector<Seen> Rig::take() {
  std::vector<Seen> out;
  for (const Bytes& d : sent->datagrams) out.push_back(decode(d));
  sent->datagrams.clear();
  return out;
}

std::uint32_t waiter_count(StreamTable& table) { return table.st.waiters.load(); }

bool wait_for_waiter(StreamTable& table) {
  // At least 30 seconds of one-millisecond sleeps, after which the test gets false instead of
  // hanging.
  for (int i = 0; i < 30000; ++i) {
    if (waiter_count(table) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<Seen> of_kind(const std::vector<Seen>& all, StreamKind kind) {
  std::vector<Seen> out;
  for (const Seen& s : all) {
    if (s.kind == kind) out.push_back(s);
  }
  return out;
}

}  // namespace tr::stream::testing
