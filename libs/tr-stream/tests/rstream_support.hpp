#pragma once
// Building stream datagrams by hand and catching what a table sends, for
// tests that drive one table directly with a manual clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rstream_table.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace tr::stream::testing {

inline constexpr std::uint64_t kConn = 0x1122334455667788ULL;

struct Sent {
  std::vector<tr::base::Bytes> datagrams;
};

class CaptureSink final : public DatagramSink {
 public:
  explicit CaptureSink(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
  tr::base::Result<void, IoError> send_datagram(tr::base::ByteView bytes) override;

 private:
  std::shared_ptr<Sent> sent_;
};

tr::base::Bytes data_dgram(std::uint32_t stream, std::uint64_t offset, tr::base::ByteView payload, bool fin = false,
                           std::uint64_t conn = kConn);
tr::base::Bytes data_dgram(std::uint32_t stream, std::uint64_t offset, std::size_t len, bool fin = false);
tr::base::Bytes ack_dgram(std::uint32_t stream, std::uint64_t cumulative, std::uint64_t limit,
                          std::vector<AckRange> ranges = {});
tr::base::Bytes reset_dgram(std::uint32_t stream);

// A sent datagram, decoded.
struct Seen {
  StreamKind kind;
  std::uint32_t stream = 0;
  bool fin = false;
  std::uint64_t offset = 0;  // data
  std::size_t len = 0;       // data payload length
  std::optional<AckFrame> ack;
};
Seen decode(const tr::base::Bytes& d);

// One table with a manual clock and a capturing sink.
struct Rig {
  explicit Rig(bool initiator = true, StreamTableConfig config = {});
  std::vector<Seen> take();  // decoded datagrams sent since the last take
  void feed(const tr::base::Bytes& d) { rstream_on_datagram(*table, d); }
  void tick() { rstream_tick(*table); }
  void advance_ms(std::uint64_t ms) { clock.advance_us(ms * 1000); }
  TableState& st() { return table->st; }
  StreamEntry& stream(std::uint32_t id) { return *table->st.streams.at(id); }

  tr::base::ManualClock clock;
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::shared_ptr<StreamTable> table;
};

// Callers blocked on the table right now.
std::uint32_t waiter_count(StreamTable& table);
// Waits (bounded) until at least one caller is blocked on the table.
bool wait_for_waiter(StreamTable& table);

std::vector<Seen> of_kind(const std::vector<Seen>& all, StreamKind kind);

}  // namespace tr::stream::testing
