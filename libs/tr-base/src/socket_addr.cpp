/*
 * Holds an IPv4 or IPv6 address with its port and converts it to and from text and the system's
 * sockaddr structures. Both families share one 16-byte array, of which IPv4 uses the first four
 * bytes. Port, flow label and scope are kept in host byte order, and the swap to network order for
 * port and flow label happens only at the sockaddr boundary. Other conversions move an address
 * between plain IPv4 and its IPv4-mapped IPv6 form.
 */
#include "tr/base/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tr::base {
namespace {
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  std::copy(address.begin(), address.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t flow_label,
                          std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = address;
  a.port = port;
  a.flow_label = flow_label;
  a.scope_id = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon splits off the port, since an IPv6 host has colons of its own. Such a host must
  // stand in brackets; without them it reaches the IPv4 branch and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Five digits reach at most 99999, so the sum can't overflow before the range check below.
  // Leading zeros are accepted within that length.
  if (port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 0xffff) return std::nullopt;

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    std::uint32_t scope = 0;
    if (auto pct = inner.find('%'); pct != std::string::npos) {
      std::string_view scope_text = std::string_view(inner).substr(pct + 1);
      // Ten digits fit easily in 64 bits, so the limit can be checked after the loop. Only numeric
      // scopes are taken; an interface name is refused.
      if (scope_text.empty() || scope_text.size() > 10) return std::nullopt;
      std::uint64_t s = 0;
      for (char c : scope_text) {
        if (c < '0' || c > '9') return std::nullopt;
        s = s * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (s > UINT32_MAX) return std::nullopt;
      scope = static_cast<std::uint32_t>(s);
      // inet_pton does not accept a scope suffix, so it is cut off first.
      inner.resize(pct);
    }
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return std::nullopt;
    return v6(b, static_cast<std::uint16_t>(port), 0, scope);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  std::array<std::uint8_t, 4> b{};
  if (inet_pton(AF_INET, h.c_str(), b.data()) != 1) return std::nullopt;
  return v4(b, static_cast<std::uint16_t>(port));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // The length is checked before the copy, and the copy into a local avoids relying on the
    // alignment of the caller's buffer.
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return v4(b, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return v6(b, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  // Reached for other families and for lengths too short for their family.
  return std::nullopt;
}

bool SocketAddr::is_v4_mapped() const {
  return family == Family::V6 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin());
}

SocketAddr SocketAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  // The IPv4 address sits in the last four bytes. Flow label and scope have no IPv4 counterpart
  // and are dropped.
  return v4({ip[12], ip[13], ip[14], ip[15]}, port);
}

SocketAddr SocketAddr::mapped_v6() const {
  if (family == Family::V6) return *this;
  std::array<std::uint8_t, 16> b{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
  // Address bytes 1, 2, 3, 4 land at positions 12 to 15, after ten zero bytes and two of 0xff;
  // unmapped reverses this.
  std::copy(ip.begin(), ip.begin() + 4, b.begin() + 12);
  return v6(b, port);
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the whole storage first, so no old bytes remain behind the shorter structure. The
  // returned length is that of the structure written, as socket calls expect.
  out = {};
  if (family == Family::V4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_flowinfo = htonl(flow_label);
  in6.sin6_scope_id = scope_id;
  std::memcpy(&in6.sin6_addr, ip.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddr::to_string() const {
  // Sized for the longest IPv6 text, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  std::string s = "[" + std::string(buf);
  // A zero scope is left out, and parse reads its absence as 0. The flow label is not printed, so
  // a trip through text loses it.
  if (scope_id != 0) s += "%" + std::to_string(scope_id);
  return s + "]:" + std::to_string(port);
}

}  // namespace tr::base
