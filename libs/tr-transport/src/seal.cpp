#include "tr/transport/seal.hpp"

#include <sodium.h>

#include "aead.hpp"

#include <algorithm>

#include "tr/base/hash.hpp"
#include "tr/base/text.hpp"

namespace tr::transport {

using base::Bytes;
using base::ByteView;
using base::Err;
using base::Result;

static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kSealTagSize);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == std::tuple_size_v<SymmetricKey>);

namespace {

using Nonce = aead::Nonce;
static_assert(std::tuple_size_v<Nonce> == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);

// Upper half, lower half, key epoch; each a little-endian u32.
Nonce make_nonce(std::uint64_t extended, std::uint32_t epoch) {
  Nonce n{};
  base::store_le(n.data(), static_cast<std::uint32_t>(extended >> 32));
  base::store_le(n.data() + 4, static_cast<std::uint32_t>(extended));
  base::store_le(n.data() + 8, epoch);
  return n;
}

// A receiver that first hears a lane after the sender's 32-bit counter has
// wrapped would extend the sequence one era too low and never authenticate
// anything from that lane. Without a reference, opening therefore also tries
// the next era: a sender starts in era 1 and only a start near the top of the
// 32-bit range can take it to era 2 before a datagram gets through.
constexpr std::uint64_t kFirstContactEras = 2;

// Scratch for the decrypted datagram, reused across calls on one thread so
// that opening allocates nothing besides the decoded packet.
Bytes& plain_scratch() {
  thread_local Bytes scratch;
  return scratch;
}

}  // namespace

// ---------------------------------------------------------------------------
// TransportError

TransportError TransportError::protocol(proto::DecodeError e) {
  TransportError t;
  t.kind = Kind::Protocol;
  t.decode = e;
  return t;
}
TransportError TransportError::not_sealed() {
  TransportError t;
  t.kind = Kind::NotSealed;
  return t;
}
TransportError TransportError::datagram_too_short() {
  TransportError t;
  t.kind = Kind::DatagramTooShort;
  return t;
}
TransportError TransportError::auth_failed() {
  TransportError t;
  t.kind = Kind::AuthFailed;
  return t;
}
TransportError TransportError::replayed(std::uint64_t sequence) {
  TransportError t;
  t.kind = Kind::Replayed;
  t.sequence = sequence;
  return t;
}
TransportError TransportError::wrong_epoch(std::uint32_t received, std::uint32_t expected) {
  TransportError t;
  t.kind = Kind::WrongEpoch;
  t.received_epoch = received;
  t.expected_epoch = expected;
  return t;
}

std::string TransportError::message() const {
  switch (kind) {
    case Kind::Protocol: return base::fill("protocol: {}", decode.message());
    case Kind::NotSealed: return "datagram is not sealed";
    case Kind::DatagramTooShort: return "datagram too short";
    case Kind::AuthFailed: return "authentication failed";
    case Kind::Replayed: return base::fill("replayed or too old (seq {})", std::to_string(sequence));
    case Kind::WrongEpoch:
      return base::fill(base::fill("wrong key epoch {}, expected {}", std::to_string(received_epoch)),
                        std::to_string(expected_epoch));
  }
  return "authentication failed";
}

// ---------------------------------------------------------------------------
// States

SealState::SealState(const SymmetricKey& key, std::uint32_t epoch) : key_(key), epoch_(epoch) { base::init_sodium(); }

SealState::~SealState() { sodium_memzero(key_.data(), key_.size()); }

OpenState::OpenState(const SymmetricKey& key, std::uint32_t expected_epoch)
    : key_(key), expected_epoch_(expected_epoch) {
  base::init_sodium();
}

OpenState::~OpenState() { sodium_memzero(key_.data(), key_.size()); }

// ---------------------------------------------------------------------------
// Seal and open

Bytes seal_datagram(SealState& state, const proto::Packet& packet) {
  Bytes out;
  out.reserve(proto::encoded_size(packet) + kSealTagSize);
  proto::encode_packet(packet, out);
  const std::size_t encoded = out.size();
  out.resize(encoded + kSealTagSize);
  seal_encoded_in_place(state, out.data(), encoded);
  return out;
}

std::size_t seal_encoded_in_place(SealState& state, std::uint8_t* datagram, std::size_t encoded_size) {
  seal_assigned(state, assign_seal_sequence(state, datagram), datagram, encoded_size);
  return encoded_size + kSealTagSize;
}

std::uint64_t assign_seal_sequence(SealState& state, const std::uint8_t* datagram) {
  const std::uint32_t sequence = base::get_u32le(base::ByteView(datagram, proto::kHeaderSize), proto::kSequenceOffset);
  const std::uint64_t e = extend_sequence(state.last_, sequence);
  state.last_ = state.last_ ? std::max(*state.last_, e) : e;
  return e;
}

void seal_assigned(const SealState& state, std::uint64_t extended, std::uint8_t* datagram, std::size_t encoded_size) {
  const std::size_t body_size = encoded_size - proto::kHeaderSize;
  proto::mark_sealed(datagram, state.epoch_);
  const Nonce nonce = make_nonce(extended, state.epoch_);
  std::uint8_t* body = datagram + proto::kHeaderSize;
  aead::seal_in_place(state.key_, nonce, datagram, proto::kHeaderSize, body, body_size, body + body_size);
}

namespace {

// Steps 1 to 3 of opening: shape, epoch and replay, before any cryptography.
// Yields the extended sequence number to try first.
Result<std::uint64_t, TransportError> admit(ByteView d, std::uint32_t expected_epoch, const ReplayWindow& window,
                                            std::uint64_t& replayed) {
  if (d.size() < kMinSealedSize) return Err{TransportError::datagram_too_short()};
  const auto header = proto::PacketHeader::peek(d);
  if (!header || !header->sealed()) return Err{TransportError::not_sealed()};
  if (header->epoch != expected_epoch) return Err{TransportError::wrong_epoch(header->epoch, expected_epoch)};
  const std::uint64_t e = extend_sequence(window.highest(), header->sequence);
  if (window.is_replay(e)) {
    ++replayed;
    return Err{TransportError::replayed(e)};
  }
  return e;
}

// Authenticates d's header and ciphertext and decrypts the body into `out`
// (which may be d's own body), trying the next era on first contact. Nothing
// is written unless the tag matches. Yields the extended number that opened
// it.
std::optional<std::uint64_t> authenticate(const SymmetricKey& key, ByteView d, std::uint64_t e, bool first_contact,
                                          std::uint8_t* out) {
  const std::size_t body_size = d.size() - kMinSealedSize;
  const std::uint8_t* body = d.data() + proto::kHeaderSize;
  const std::uint8_t* tag = body + body_size;
  const std::uint32_t epoch = base::get_u32le(d, proto::kEpochOffset);
  auto try_open = [&](std::uint64_t extended) {
    return aead::open_to(key, make_nonce(extended, epoch), d.data(), proto::kHeaderSize, body, body_size, tag, out);
  };
  if (try_open(e)) return e;
  for (std::uint64_t era = 1; first_contact && era < kFirstContactEras; ++era) {
    if (try_open(e + era * kFirstSequenceEra)) return e + era * kFirstSequenceEra;
  }
  return std::nullopt;
}

}  // namespace

Result<proto::Packet, TransportError> open_datagram(OpenState& state, ByteView d) {
  auto e = admit(d, state.expected_epoch_, state.window_, state.replayed_);
  if (!e) return Err{e.error()};
  Bytes& plain = plain_scratch();
  plain.resize(d.size() - kSealTagSize);
  const auto opened = authenticate(state.key_, d, *e, !state.window_.highest(), plain.data() + proto::kHeaderSize);
  if (!opened) {
    ++state.auth_failures_;
    return Err{TransportError::auth_failed()};
  }
  state.window_.accept(*opened);
  std::copy_n(d.data(), proto::kHeaderSize, plain.data());
  proto::mark_plain(plain.data());
  auto packet = proto::decode_packet(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!packet.ok()) return Err{TransportError::protocol(packet.error())};
  return std::move(packet).value();
}

Result<std::size_t, TransportError> open_in_place(OpenState& state, std::uint8_t* datagram, std::size_t size) {
  const ByteView d(datagram, size);
  auto e = admit(d, state.expected_epoch_, state.window_, state.replayed_);
  if (!e) return Err{e.error()};
  const auto opened = authenticate(state.key_, d, *e, !state.window_.highest(), datagram + proto::kHeaderSize);
  if (!opened) {
    ++state.auth_failures_;
    return Err{TransportError::auth_failed()};
  }
  state.window_.accept(*opened);
  proto::mark_plain(datagram);
  return size - kSealTagSize;
}

void prepare_open(const OpenState& state, PendingOpen& p) {
  p.opened = false;
  const ByteView d(p.datagram, p.size);
  if (d.size() < kMinSealedSize) {
    p.step = PendingOpen::Step::Refused;
    p.refusal = TransportError::datagram_too_short();
    return;
  }
  const auto header = proto::PacketHeader::peek(d);
  if (!header || !header->sealed()) {
    p.step = PendingOpen::Step::Refused;
    p.refusal = TransportError::not_sealed();
    return;
  }
  if (header->epoch != state.expected_epoch_) {
    p.step = PendingOpen::Step::Refused;
    p.refusal = TransportError::wrong_epoch(header->epoch, state.expected_epoch_);
    return;
  }
  // A first contact tries more than one era and a replay is counted: both
  // are left to step 3, which opens them one by one.
  const auto& window = state.window_;
  p.extended = extend_sequence(window.highest(), header->sequence);
  p.step = !window.highest() || window.is_replay(p.extended) ? PendingOpen::Step::InOrder : PendingOpen::Step::Decrypt;
}

void decrypt_pending(const OpenState& state, PendingOpen& p) {
  if (p.step != PendingOpen::Step::Decrypt) return;
  const std::size_t body_size = p.size - kMinSealedSize;
  std::uint8_t* body = p.datagram + proto::kHeaderSize;
  p.opened = aead::open_to(state.key_, make_nonce(p.extended, state.expected_epoch_), p.datagram, proto::kHeaderSize,
                           body, body_size, body + body_size, body);
}

Result<std::size_t, TransportError> finish_open(OpenState& state, PendingOpen& p) {
  switch (p.step) {
    case PendingOpen::Step::Refused: return Err{p.refusal};
    case PendingOpen::Step::InOrder: return open_in_place(state, p.datagram, p.size);
    case PendingOpen::Step::Decrypt: break;
  }
  const std::uint32_t sequence = base::get_u32le(ByteView(p.datagram, p.size), proto::kSequenceOffset);
  const std::uint64_t now_extended = extend_sequence(state.window_.highest(), sequence);
  if (now_extended != p.extended || state.window_.is_replay(p.extended)) {
    // What went on since step 1 changes the decision: back to ciphertext (the
    // same cipher stream again) and opened as on its own.
    if (p.opened) {
      const std::size_t body_size = p.size - kMinSealedSize;
      std::uint8_t* body = p.datagram + proto::kHeaderSize;
      std::array<std::uint8_t, kSealTagSize> tag{};
      aead::seal_in_place(state.key_, make_nonce(p.extended, state.expected_epoch_), p.datagram, proto::kHeaderSize,
                          body, body_size, tag.data());
      p.opened = false;
    }
    return open_in_place(state, p.datagram, p.size);
  }
  if (!p.opened) {
    ++state.auth_failures_;
    return Err{TransportError::auth_failed()};
  }
  state.window_.accept(p.extended);
  proto::mark_plain(p.datagram);
  return p.size - kSealTagSize;
}

}  // namespace tr::transport
