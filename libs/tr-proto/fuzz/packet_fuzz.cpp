// Any datagram either decodes or is refused; a decoded packet re-encodes to
// bytes that decode to the same packet. Peeking at a parity shard agrees with
// decoding: the same refusals, and the decoded shard where it is one. The
// viewer's privacy-screen requests and the host's answers (kinds 10 and 11)
// and the viewer's frame interval (kind 12) are read here like every other
// kind; an answer's text never exceeds its limit, an interval never its most.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tr/proto/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::proto;
  auto decoded = decode_packet(ByteView(data, size));
  auto shard = peek_fec_parity_shard(ByteView(data, size));
  if (shard.ok() && shard->has_value()) {
    const auto* parity = decoded.ok() ? decoded->get<FecParity>() : nullptr;
    if (parity == nullptr ||
        !std::equal(parity->shard.begin(), parity->shard.end(), (*shard)->begin(), (*shard)->end()))
      std::abort();
  } else if (shard.ok()) {
    if (decoded.ok() && decoded->get<FecParity>() != nullptr) std::abort();
  } else if (decoded.ok() || !(decoded.error() == shard.error())) {
    std::abort();
  }
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  if (const auto* status = decoded->get<PrivacyStatus>(); status && status->text.size() > kMaxPrivacyText) std::abort();
  if (const auto* pace = decoded->get<FrameInterval>(); pace && pace->interval_us > kMostFrameIntervalUs) std::abort();
  Bytes again = encode_packet_to_vec(*decoded);
  if (again.size() != encoded_size(*decoded) || again.size() > size) std::abort();
  auto redecoded = decode_packet(again);
  if (!redecoded.ok() || !(*redecoded == *decoded)) std::abort();
  return 0;
}
