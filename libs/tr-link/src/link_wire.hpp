#pragma once
// The unsealed datagrams of a running link and of its set-up: keepalive ping
// and pong, and a relay's answer to a binding.

#include <array>
#include <cstdint>
#include <optional>

#include "tr/base/bytes.hpp"

namespace tr::link {

inline constexpr std::array<std::uint8_t, 4> kPingMagic = {'T', 'R', 'P', 'I'};
inline constexpr std::array<std::uint8_t, 4> kPongMagic = {'T', 'R', 'P', 'O'};
inline constexpr std::array<std::uint8_t, 4> kRelayAckMagic = {'T', 'R', 'B', 'A'};
inline constexpr std::size_t kPingSize = 12;
inline constexpr std::size_t kPongSize = 20;
inline constexpr std::size_t kRelayAckSize = 5;

bool has_magic(base::ByteView datagram, const std::array<std::uint8_t, 4>& magic);

std::array<std::uint8_t, kPingSize> encode_ping(std::uint64_t sent_us);
// The send time of a ping of at least 12 bytes.
std::optional<std::uint64_t> parse_ping(base::ByteView datagram);

std::array<std::uint8_t, kPongSize> encode_pong(std::uint64_t ping_sent_us, std::uint64_t replier_us);
struct Pong {
  std::uint64_t sent_us = 0;     // copied from the ping
  std::uint64_t replier_us = 0;  // the peer's clock when it answered
};
// A pong of at least 20 bytes.
std::optional<Pong> parse_pong(base::ByteView datagram);

enum class RelayAck : std::uint8_t { Bound, NotBound };
// A relay's 5-byte answer; statuses other than 1 and 0 read as nothing.
std::optional<RelayAck> parse_relay_ack(base::ByteView datagram);

// The keepalive figures of a link, updated by each pong.
struct KeepaliveFigures {
  std::uint64_t rtt_us = 0;
  std::uint64_t min_rtt_us = 0;
  std::uint64_t min_set_at_us = 0;
  std::int64_t clock_offset_us = 0;
  bool offset_known = false;
};
inline constexpr std::uint64_t kMinRttKeepUs = 30'000'000;
// Applies one pong received at `now_us`; false when it is ignored (a send
// time of 0 or from the future).
bool apply_pong(KeepaliveFigures& figures, const Pong& pong, std::uint64_t now_us);

}  // namespace tr::link
