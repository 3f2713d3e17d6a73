// Feeds arbitrary datagrams to the "still asking" check, against a session id
// taken from the input and a real key; a signal signed by that key must
// always verify to the sequence and seconds it carries, and the wait built
// from what verifies never ends past its cap.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tr/base/bytes.hpp"
#include "tr/link/asking.hpp"

namespace {

const tr::rdv_client::DeviceKey& peer_key() {
  static const auto key = tr::rdv_client::DeviceKey::from_seed({7});
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tr::base::ByteView input(data, size);
  tr::link::SessionIdBytes id{};
  if (size >= 20) std::copy_n(data + 4, id.size(), id.begin());
  constexpr std::uint64_t kCap = 120'000'000;
  constexpr std::uint64_t kGrace = 3'000'000;
  tr::link::AnswerWait wait(kCap, kGrace);
  std::uint64_t now = 1'000'000;
  std::uint64_t first = 0;
  if (auto heard = tr::link::verify_session_asking(input, id, peer_key().public_key())) {
    first = now;
    (void)wait.heard(*heard, now);
  }

  const std::uint32_t sequence = size >= 4 ? tr::base::get_u32le(input, 0) : 1;
  const std::uint64_t seconds = size > 4 ? data[4] * 300u : 0;
  auto signal = tr::link::encode_session_asking(peer_key(), id, sequence, seconds);
  auto back = tr::link::verify_session_asking(signal, id, peer_key().public_key());
  if (!back || back->sequence != sequence || back->seconds != std::min<std::uint64_t>(seconds, 0xFFFF))
    __builtin_trap();
  now += size * 1000;
  if (wait.heard(*back, now) && first == 0) first = now;
  if (wait.awaited() && wait.deadline() > first + kCap + kGrace) __builtin_trap();
  return 0;
}
