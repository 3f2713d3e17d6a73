#pragma once
// Socket addresses as values: parsed from and printed as "a.b.c.d:port" or
// "[v6]:port", converted to and from the system's sockaddr forms.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tr::base {

// An IPv4 or IPv6 UDP address. IPv4 keeps its four address bytes at the front
// of `ip` and leaves the rest, the flow label and the scope id zero, so that
// the defaulted comparison is the path comparison.
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t flow_label = 0;  // IPv6 only
  std::uint32_t scope_id = 0;    // IPv6 only

  static SocketAddr v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t flow_label = 0,
                       std::uint32_t scope_id = 0);
  // "a.b.c.d:port" or "[v6]:port"; nothing for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
  // Nothing for families other than AF_INET and AF_INET6 or a short length.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  bool is_v4() const { return family == Family::V4; }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; every other address unchanged.
  SocketAddr unmapped() const;
  // An IPv4 address as ::ffff:a.b.c.d (flow label and scope 0); IPv6 unchanged.
  SocketAddr mapped_v6() const;

  socklen_t to_sockaddr(sockaddr_storage& out) const;
  // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port".
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace tr::base
