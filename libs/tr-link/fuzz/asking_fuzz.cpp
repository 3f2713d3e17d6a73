// Feeds arbitrary datagrams to the "still asking" check, against a session id
// taken from the input and a real key; a signal signed by that key must
// always verify to the seconds it carries.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tr/link/asking.hpp"

namespace {

const tr::rdv_client::DeviceKey& peer_key() {
  static const auto key = tr::rdv_client::DeviceKey::from_seed({7});
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::link::SessionIdBytes id{};
  if (size >= 20) std::copy_n(data + 4, id.size(), id.begin());
  (void)tr::link::verify_session_asking(tr::base::ByteView(data, size), id, peer_key().public_key());

  const std::uint64_t seconds = size > 0 ? data[0] * 3u : 0;
  auto signal = tr::link::encode_session_asking(peer_key(), id, seconds);
  auto back = tr::link::verify_session_asking(signal, id, peer_key().public_key());
  if (!back || *back != std::min<std::uint64_t>(seconds, 255)) __builtin_trap();
  return 0;
}
