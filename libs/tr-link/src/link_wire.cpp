/*
 * Encodes and checks the link's small unsealed datagrams and turns pongs into round-trip and clock
 * figures. A ping carries the sender's time after a four-byte magic; the pong returns that time
 * with the replier's own, so the sender needs no record of its pings. Numbers are little-endian.
 */
#include "link_wire.hpp"

#include <algorithm>

#include "tr/base/clock.hpp"

namespace tr::link {

bool has_magic(base::ByteView datagram, const std::array<std::uint8_t, 4>& magic) {
  return datagram.size() >= 4 && std::equal(magic.begin(), magic.end(), datagram.begin());
}

std::array<std::uint8_t, kPingSize> encode_ping(std::uint64_t sent_us) {
  std::array<std::uint8_t, kPingSize> out{};
  std::copy(kPingMagic.begin(), kPingMagic.end(), out.begin());
  base::store_le(out.data() + 4, sent_us);
  return out;
}

std::optional<std::uint64_t> parse_ping(base::ByteView datagram) {
  // The length is checked first so the read at offset 4 stays inside the datagram; longer ones are
  // accepted and the rest ignored.
  if (datagram.size() < kPingSize || !has_magic(datagram, kPingMagic)) return std::nullopt;
  return base::get_u64le(datagram, 4);
}

std::array<std::uint8_t, kPongSize> encode_pong(std::uint64_t ping_sent_us, std::uint64_t replier_us) {
  std::array<std::uint8_t, kPongSize> out{};
  std::copy(kPongMagic.begin(), kPongMagic.end(), out.begin());
  base::store_le(out.data() + 4, ping_sent_us);
  base::store_le(out.data() + 12, replier_us);
  return out;
}

std::optional<Pong> parse_pong(base::ByteView datagram) {
  if (datagram.size() < kPongSize || !has_magic(datagram, kPongMagic)) return std::nullopt;
  return Pong{base::get_u64le(datagram, 4), base::get_u64le(datagram, 12)};
}

std::optional<RelayAck> parse_relay_ack(base::ByteView datagram) {
  // Unlike pings and pongs, the size must match exactly, and a status byte other than 0 or 1 is
  // refused.
  if (datagram.size() != kRelayAckSize || !has_magic(datagram, kRelayAckMagic)) return std::nullopt;
  if (datagram[4] == 1) return RelayAck::Bound;
  if (datagram[4] == 0) return RelayAck::NotBound;
  return std::nullopt;
}

// False means the echoed time is zero or in the future, and the figures stay untouched. Otherwise
// the round trip is updated, but the minimum and offset change only if the sample is no longer
// than the minimum or that has expired. Zero means no minimum yet, so a round trip of 0 is stored
// as 1.
bool apply_pong(KeepaliveFigures& figures, const Pong& pong, std::uint64_t now_us) {
  if (pong.sent_us == 0 || pong.sent_us > now_us) return false;
  std::uint64_t rtt = now_us - pong.sent_us;
  figures.rtt_us = rtt;
  bool keep_min = figures.min_rtt_us != 0 && figures.min_rtt_us < rtt &&
                  base::saturating_sub(now_us, figures.min_set_at_us) <= kMinRttKeepUs;
  if (keep_min) return true;
  figures.min_rtt_us = std::max<std::uint64_t>(rtt, 1);
  // The offset always comes from the sample that set the minimum: the
  // shortest round trip has the least queueing to skew it.
  // Worked out in wrapping unsigned arithmetic: the peer's clock is outside
  // input and may be anything.
  figures.clock_offset_us = static_cast<std::int64_t>(pong.replier_us - pong.sent_us - rtt / 2);
  figures.offset_known = true;
  figures.min_set_at_us = now_us;
  return true;
}

}  // namespace tr::link
