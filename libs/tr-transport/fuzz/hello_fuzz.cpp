// Any datagram given to verify_hello is either accepted or refused with a
// display text; a hello that parses re-encodes to exactly the same bytes.
// Key confirmations are fed the same bytes.

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tr/transport/crypto.hpp"

namespace {

using namespace tr::transport;

struct Fixture {
  tr::rdv_client::DeviceKey own = tr::rdv_client::DeviceKey::from_seed(seed(1));
  tr::rdv_client::DeviceKey peer = tr::rdv_client::DeviceKey::from_seed(seed(2));
  std::optional<HandshakeState> state;
  std::optional<SessionKeys> keys;

  static std::array<std::uint8_t, 32> seed(std::uint8_t v) {
    std::array<std::uint8_t, 32> s{};
    s.fill(v);
    return s;
  }

  Fixture() {
    X25519Key secret = seed(3);
    auto built = build_hello(tr::base::Bytes(138, 'T'), own, SessionId{}, peer.public_key(), kRoleHost, secret);
    if (!built.ok()) std::abort();
    state.emplace(std::move(built).value());
    keys.emplace();
    keys->role = kRoleHost;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  const tr::base::ByteView input(data, size);

  auto parsed = KeyExchangeHello::parse(input);
  if (parsed.ok() && parsed->encode() != tr::base::Bytes(input.begin(), input.end())) std::abort();

  auto verified = verify_hello(*f.state, input);
  if (!verified.ok()) {
    if (verified.error().message().empty()) std::abort();
  } else {
    // Only a hello signed by the peer passes; the fuzzer cannot forge one.
    std::abort();
  }
  (void)key_confirm_counts(f.keys, input);
  return 0;
}
