// Arbitrary datagrams into a table that also has streams of its own in
// flight. Besides crashes, checks that what a peer can make the table hold
// stays within the configured windows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "rstream_table.hpp"
#include "tr/base/clock.hpp"
#include "tr/stream/rstream.hpp"

namespace {

using namespace tr::stream;

constexpr std::uint64_t kConn = 7;

class NullSink final : public DatagramSink {
 public:
  tr::base::Result<void, IoError> send_datagram(tr::base::ByteView) override { return tr::base::ok_result; }
};

void check_bounds(StreamTable& t) {
  std::shared_lock map(t.map_mu);
  const StreamTableConfig& c = t.st.config;
  if (t.st.streams.size() > kMaxStreams) std::abort();
  std::uint64_t table_in_flight = 0;
  std::uint64_t table_segments = 0;
  for (const auto& [id, ref] : t.st.streams) {
    std::lock_guard lock(ref->mu);
    const StreamEntry& s = *ref;
    // In-order and held bytes together, and the storage behind them.
    if (s.recv_buffer.size() + s.out_of_order_bytes > c.recv_window) std::abort();
    if (s.recv_buffer.capacity() > 2 * c.recv_window) std::abort();
    std::uint64_t held = 0;
    for (const auto& [start, end] : s.out_of_order) held += end - start;
    if (held != s.out_of_order_bytes) std::abort();
    if (s.send_buffer.size() > c.send_buffer) std::abort();
    std::uint64_t in_flight = 0;
    for (const auto& [offset, seg] : s.in_flight) in_flight += seg.sacked ? 0 : seg.len;
    if (in_flight != s.bytes_in_flight) std::abort();
    if (s.send_base > s.next_send_offset) std::abort();
    table_in_flight += s.bytes_in_flight;
    table_segments += s.in_flight.size();
  }
  // The table's sums, which the congestion window is checked against.
  std::lock_guard cc(t.cc_mu);
  if (t.st.total_in_flight != table_in_flight || t.st.segments_in_flight != table_segments) std::abort();
}

}  // namespace

// Input: a sequence of records [u16 length][bytes]; a zero length advances
// the clock by 7 ms and ticks. Datagrams whose header is not ours get it
// rewritten half of the time, so the fuzzer reaches the stream logic.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::base::ManualClock clock;
  StreamTableConfig config;
  config.recv_window = 16 * 1024;
  config.send_buffer = 16 * 1024;
  config.max_payload = 200;
  auto table = stream_table_new(std::make_unique<NullSink>(), kConn, true, config, clock);
  auto own = rstream_open(table);
  if (!own.ok()) std::abort();
  std::vector<std::uint8_t> payload(5000, 0xab);
  (void)own->write(payload);

  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t len = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
    at += 2;
    if (len == 0) {
      clock.advance_us(7000);
      rstream_tick(*table);
      check_bounds(*table);
      continue;
    }
    len = std::min(len, size - at);
    std::vector<std::uint8_t> d(data + at, data + at + len);
    at += len;
    if (d.size() >= kStreamHeaderLen && (d[0] & 1)) {
      d[0] = kStreamMagic0;
      d[1] = kStreamMagic1;
      d[2] = kStreamVersion;
      for (int i = 0; i < 8; ++i) d[5 + i] = static_cast<std::uint8_t>(kConn >> (8 * i));
    }
    rstream_on_datagram(*table, d);
    check_bounds(*table);
  }
  return 0;
}
