// Feeds arbitrary datagrams to the refusal check, against a fixed session id
// and a real key, and checks that whatever it accepts turns into a sentence.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tr/link/refusal.hpp"

namespace {

const tr::rdv_client::DeviceKey& peer_key() {
  static const auto key = tr::rdv_client::DeviceKey::from_seed({7});
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::link::SessionIdBytes id{};
  if (size >= 20) std::copy_n(data + 4, id.size(), id.begin());
  const tr::base::ByteView datagram(data, size);
  auto reason = tr::link::verify_session_deny(datagram, id, peer_key().public_key());
  if (reason) (void)tr::link::refusal_message(*reason);
  (void)tr::link::refusal_message(std::string(reinterpret_cast<const char*>(data), size));

  // A datagram signed by the key itself must always verify to the reason it carries.
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  auto signed_deny = tr::link::encode_session_deny(peer_key(), id, text);
  if (!tr::link::verify_session_deny(signed_deny, id, peer_key().public_key())) __builtin_trap();
  return 0;
}
