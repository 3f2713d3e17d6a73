// Opening arbitrary datagrams never crashes and never changes the state of a
// lane beyond its counts unless the datagram authenticates. The first input
// byte chooses between raw bytes and a datagram sealed here under the lane's
// key (so that decryption and decoding of arbitrary bodies are reached too).
// The rest is a list of datagrams, each preceded by a one-byte length.
// Every datagram is also opened in place under a twin state, which must
// decide the same and leave a refused datagram as it came; and the whole list
// is opened once more in batches (their size from the first byte's other
// bits, the cipher step run last to first) under a third state, which must
// decide and leave every buffer as opening in place one by one did.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tr/base/hash.hpp"
#include "tr/transport/seal.hpp"

namespace {

using namespace tr::transport;

constexpr std::uint32_t kEpoch = kMainLaneEpoch;

SymmetricKey lane_key() {
  SymmetricKey k{};
  k.fill(0x5c);
  return k;
}

// Seals `plain` (a header and body as the fuzzer chose them) the way a peer
// would, with the extension against `reference`.
tr::base::Bytes seal_as_peer(tr::base::ByteView plain, std::optional<std::uint64_t> reference) {
  tr::base::Bytes d(plain.begin(), plain.end());
  d.resize(std::max<std::size_t>(d.size(), 12));
  d[0] = 'T';
  d[1] = 'R';
  d[3] |= 0x80;
  tr::base::store_le(d.data() + 8, kEpoch);
  const std::uint64_t e = extend_sequence(reference, tr::base::get_u32le(d, 4));
  std::array<std::uint8_t, 12> nonce{};
  tr::base::store_le(nonce.data(), static_cast<std::uint32_t>(e >> 32));
  tr::base::store_le(nonce.data() + 4, static_cast<std::uint32_t>(e));
  tr::base::store_le(nonce.data() + 8, kEpoch);
  const std::size_t body = d.size() - 12;
  d.resize(d.size() + 16);
  const SymmetricKey key = lane_key();
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(d.data() + 12, d.data() + 12 + body, nullptr, d.data() + 12, body,
                                                     d.data(), 12, nullptr, nonce.data(), key.data());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::base::init_sodium();
  if (size == 0) return 0;
  const bool seal_here = (data[0] & 1) != 0;
  OpenState open(lane_key(), kEpoch);
  OpenState twin(lane_key(), kEpoch);

  struct Seen {
    tr::base::Bytes datagram;
    tr::base::Bytes after;  // the buffer once opened in place
    tr::base::Result<std::size_t, TransportError> result;
  };
  std::vector<Seen> seen;

  std::size_t at = 1;
  while (at < size) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    const tr::base::ByteView piece(data + at + 1, len);
    at += 1 + len;

    const tr::base::Bytes datagram =
        seal_here ? seal_as_peer(piece, open.highest()) : tr::base::Bytes(piece.begin(), piece.end());
    const auto before = open.highest();
    const auto failures = open.auth_failure_count() + open.replayed_count();
    auto result = open_datagram(open, datagram);
    tr::base::Bytes in_place = datagram;
    auto opened = open_in_place(twin, in_place.data(), in_place.size());
    const bool undecodable = !result.ok() && result.error().kind == TransportError::Kind::Protocol;
    if (opened.ok() != (result.ok() || undecodable)) std::abort();
    if (!opened.ok() && (!(opened.error() == result.error()) || in_place != datagram)) std::abort();
    if (twin.highest() != open.highest() || twin.replayed_count() != open.replayed_count() ||
        twin.auth_failure_count() != open.auth_failure_count())
      std::abort();
    seen.push_back(Seen{datagram, in_place, opened});
    if (result.ok()) {
      if (!seal_here) std::abort();  // nothing forged opens
      continue;
    }
    if (result.error().message().empty()) std::abort();
    const bool counted = open.auth_failure_count() + open.replayed_count() != failures;
    const bool authenticated = result.error().kind == TransportError::Kind::Protocol;
    if (!authenticated && open.highest() != before) std::abort();
    if (counted && authenticated) std::abort();
    if (!seal_here && authenticated) std::abort();
  }

  const std::size_t batch = std::max<std::size_t>(1, data[0] >> 1);
  OpenState batched(lane_key(), kEpoch);
  for (std::size_t from = 0; from < seen.size(); from += batch) {
    const std::size_t to = std::min(seen.size(), from + batch);
    std::vector<tr::base::Bytes> buffers;
    std::vector<PendingOpen> pending(to - from);
    for (std::size_t i = from; i < to; ++i) buffers.push_back(seen[i].datagram);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      pending[i].datagram = buffers[i].data();
      pending[i].size = buffers[i].size();
      prepare_open(batched, pending[i]);
    }
    for (std::size_t i = pending.size(); i-- > 0;) decrypt_pending(batched, pending[i]);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Seen& want = seen[from + i];
      auto got = finish_open(batched, pending[i]);
      if (got.ok() != want.result.ok()) std::abort();
      if (got.ok() ? *got != *want.result : !(got.error() == want.result.error())) std::abort();
      if (buffers[i] != want.after) std::abort();
    }
  }
  if (batched.highest() != twin.highest() || batched.replayed_count() != twin.replayed_count() ||
      batched.auth_failure_count() != twin.auth_failure_count())
    std::abort();
  return 0;
}
