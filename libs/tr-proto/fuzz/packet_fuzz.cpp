// Any datagram either decodes or is refused; a decoded packet re-encodes to
// bytes that decode to the same packet.

#include <cstdint>
#include <cstdlib>

#include "tr/proto/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::proto;
  auto decoded = decode_packet(ByteView(data, size));
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  Bytes again = encode_packet_to_vec(*decoded);
  if (again.size() != encoded_size(*decoded) || again.size() > size) std::abort();
  auto redecoded = decode_packet(again);
  if (!redecoded.ok() || !(*redecoded == *decoded)) std::abort();
  return 0;
}
