// Arbitrary datagram sequences into a ReceiveSession, mixed with the receive
// loop's take and skip calls. Any crash, sanitizer report or broken invariant
// (a delivered frame longer than its stated length, a frame delivered twice
// or out of order) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tr/proto/packet.hpp"
#include "tr/transport/session.hpp"

namespace {

using tr::transport::DeliveredFrame;
using tr::transport::ReceiveSession;

// Keeps one input's memory bounded: every entry may hold up to 65535 slots.
constexpr std::size_t kMaxOperations = 96;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool empty() const { return at >= size; }
  std::uint8_t u8() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (static_cast<std::uint32_t>(u16()) << 16)); }
  tr::base::ByteView take(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    tr::base::ByteView v(data + at, n);
    at += n;
    return v;
  }
};

void check_delivered(const std::vector<DeliveredFrame>& out, std::uint64_t& last_id) {
  for (const auto& f : out) {
    if (f.bytes.size() > f.frame_len) std::abort();
    if (last_id != 0 && f.id <= last_id) std::abort();
    last_id = f.id;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReceiveSession session(tr::transport::ReceiveSettings{.ltr_ack = true});
  Reader in{data, size};
  std::uint64_t last_id = 0;
  std::uint64_t now = 0;
  for (std::size_t op = 0; op < kMaxOperations && !in.empty(); ++op) {
    now += in.u8();
    switch (in.u8() % 5) {
      case 0: {  // a datagram as the link would hand it over
        const std::size_t length = in.u16() % 2048;
        auto packet = tr::proto::decode_packet(in.take(length));
        if (packet.ok()) tr::transport::rx_push(session, *packet, now);
        break;
      }
      case 1: {  // a fragment with small fields, so frames do complete
        tr::proto::VideoFragment v;
        const std::uint32_t seq = in.u8();
        v.frame_id = in.u8() % 8;
        v.count = static_cast<std::uint16_t>(in.u8() % 5 + 1);
        v.index = static_cast<std::uint16_t>(in.u8() % (v.count + 1));
        v.parity_count = static_cast<std::uint16_t>(in.u8() % 3);
        v.flags = in.u8();
        v.frame_len = in.u8();
        auto payload = in.take(in.u8() % 64);
        v.payload.assign(payload.begin(), payload.end());
        tr::transport::rx_push(session, tr::proto::Packet{seq, v}, now);
        break;
      }
      case 2: {  // a parity packet with small fields
        tr::proto::FecParity p;
        const std::uint32_t seq = in.u8();
        p.frame_id = in.u8() % 8;
        p.data_count = static_cast<std::uint16_t>(in.u8() % 5);
        p.parity_count = static_cast<std::uint16_t>(in.u8() % 3 + 1);
        p.parity_index = static_cast<std::uint16_t>(in.u8() % (p.parity_count + 1));
        p.frame_len = in.u8();
        auto shard = in.take(in.u8() % 66);
        p.shard.assign(shard.begin(), shard.end());
        tr::transport::rx_push(session, tr::proto::Packet{seq, p}, now);
        break;
      }
      case 3: {  // take what is ready, in order
        std::vector<DeliveredFrame> out;
        while (!session.frames.empty() && session.frames.begin()->second.complete()) {
          if (!tr::transport::rx_take(session, session.frames.begin()->first, out)) std::abort();
        }
        check_delivered(out, last_id);
        break;
      }
      case 4: {  // give up on the oldest frame
        if (!session.frames.empty()) {
          const std::uint64_t to = session.frames.begin()->first + 1 + in.u8() % 3;
          tr::transport::rx_skip_to(session, to);
          if (session.last_delivered && *session.last_delivered > last_id) last_id = *session.last_delivered;
        }
        break;
      }
    }
    session.outgoing.clear();
    session.feedback.clear();
  }
  return 0;
}
