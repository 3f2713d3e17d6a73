// Audio packets from the wire: decoding never fails unsafely, whatever
// decodes re-encodes to the same bytes when it is within the writing limits,
// and the parity block and receiver report readers accept any payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tr/audio/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::audio;
  const tr::base::ByteView in(data, size);
  auto packet = audio_packet_decode(in);
  if (!packet.ok()) return 0;

  if (auto block = parse_parity_block(packet->index, packet->payload)) {
    for (std::uint16_t len : block->lengths) {
      if (len > block->xor_bytes.size()) std::abort();
    }
  }
  (void)parse_receiver_report(*packet);

  auto again = audio_packet_encode(*packet);
  if (size <= kMaxAudioPacketSize && packet->payload.size() <= kMaxAudioPartSize &&
      (!packet->red || packet->red->size() <= kMaxAudioPartSize) &&
      (!packet->fec || packet->fec->size() <= kMaxAudioPartSize)) {
    if (!again.ok()) std::abort();
    if (again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  }
  return 0;
}
