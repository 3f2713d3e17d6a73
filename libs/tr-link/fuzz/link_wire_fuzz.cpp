// Keepalive and relay-ack datagrams as they arrive from the network.
#include <cstddef>
#include <cstdint>

#include "link_wire.hpp"

// Tries every input as three datagram kinds, and applies an accepted pong twice to the same
// figures, at two different times.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::link;
  tr::base::ByteView d(data, size);
  (void)parse_ping(d);
  (void)parse_relay_ack(d);
  if (auto pong = parse_pong(d)) {
    KeepaliveFigures f;
    // Eight bytes from offset 20 need a size of 28.
    std::uint64_t now = size >= 28 ? tr::base::get_u64le(d, 20) : 1'000'000;
    (void)apply_pong(f, *pong, now);
    (void)apply_pong(f, *pong, now + 40'000'000);
  }
  return 0;
}
