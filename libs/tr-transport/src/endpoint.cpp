#include "tr/transport/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tr::transport {

EndpointError EndpointError::from_errno(int err) {
  EndpointError e;
  e.kind = Kind::Io;
  e.io = std::strerror(err);
  return e;
}
EndpointError EndpointError::protocol(proto::DecodeError d) {
  EndpointError e;
  e.kind = Kind::Protocol;
  e.decode = std::move(d);
  return e;
}
EndpointError EndpointError::too_large(std::size_t length, std::size_t limit) {
  EndpointError e;
  e.kind = Kind::TooLarge;
  e.length = length;
  e.limit = limit;
  return e;
}
EndpointError EndpointError::from_transport(TransportError t) {
  EndpointError e;
  e.kind = Kind::Crypto;
  e.crypto = std::move(t);
  return e;
}

std::string EndpointError::message() const {
  switch (kind) {
    case Kind::Io: return "io: " + io;
    case Kind::Protocol: return "protocol: " + decode.message();
    case Kind::TooLarge:
      return "datagram of " + std::to_string(length) + " bytes exceeds the " + std::to_string(limit) + "-byte limit";
    case Kind::Crypto: return "crypto: " + crypto.message();
  }
  return "io: unknown error";
}

std::optional<EndpointAddress> EndpointAddress::parse(const std::string& text) {
  EndpointAddress a;
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    a.length = sizeof(sockaddr_in);
    return a;
  }
  a.storage = {};
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::string EndpointAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

bool EndpointAddress::operator==(const EndpointAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

UdpEndpoint::UdpEndpoint(int fd, EndpointAddress local, EndpointAddress peer)
    : fd_(fd), local_(local), peer_(peer), receive_buffer_(kReceiveBuffer) {
  scratch_.reserve(kSendScratch);
}

UdpEndpoint::UdpEndpoint(UdpEndpoint&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(other.local_),
      peer_(other.peer_),
      seal_(std::move(other.seal_)),
      open_(std::move(other.open_)),
      scratch_(std::move(other.scratch_)),
      receive_buffer_(std::move(other.receive_buffer_)),
      counters_(other.counters_) {}

UdpEndpoint& UdpEndpoint::operator=(UdpEndpoint&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
    peer_ = other.peer_;
    seal_ = std::move(other.seal_);
    open_ = std::move(other.open_);
    scratch_ = std::move(other.scratch_);
    receive_buffer_ = std::move(other.receive_buffer_);
    counters_ = other.counters_;
  }
  return *this;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void, EndpointError> UdpEndpoint::send(const proto::Packet& packet) {
  const base::Bytes* out = &scratch_;
  base::Bytes sealed;
  if (seal_) {
    sealed = seal_datagram(*seal_, packet);
    out = &sealed;
  } else {
    scratch_.clear();
    proto::encode_packet(packet, scratch_);
  }
  if (out->size() > kDatagramLimit) return base::Err{EndpointError::too_large(out->size(), kDatagramLimit)};
  for (;;) {
    ssize_t n = ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&peer_.storage),
                         peer_.length);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return base::Err{EndpointError::from_errno(errno)};
  }
  counters_.datagrams_sent += 1;
  counters_.bytes_sent += out->size();
  return base::ok_result;
}

base::Result<std::optional<proto::Packet>, EndpointError> UdpEndpoint::receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return std::optional<proto::Packet>();
    return base::Err{EndpointError::from_errno(errno)};
  }
  if (ready == 0) return std::optional<proto::Packet>();
  EndpointAddress from;
  from.length = sizeof from.storage;
  ssize_t n = ::recvfrom(fd_, receive_buffer_.data(), receive_buffer_.size(), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from.storage), &from.length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::optional<proto::Packet>();
    return base::Err{EndpointError::from_errno(errno)};
  }
  const auto length = static_cast<std::size_t>(n);
  if (!(from == peer_)) {
    // Only the peer may feed this endpoint.
    counters_.foreign_datagrams += 1;
    return std::optional<proto::Packet>();
  }
  counters_.datagrams_received += 1;
  counters_.bytes_received += length;
  if (length > receive_buffer_.size()) {
    counters_.datagrams_refused += 1;
    return base::Err{EndpointError::too_large(length, kDatagramLimit)};
  }
  base::ByteView bytes(receive_buffer_.data(), length);
  if (open_) {
    auto opened = open_datagram(*open_, bytes);
    if (!opened) {
      counters_.datagrams_refused += 1;
      return base::Err{EndpointError::from_transport(std::move(opened).error())};
    }
    return std::optional<proto::Packet>(std::move(*opened));
  }
  auto decoded = proto::decode_packet(bytes);
  if (!decoded) {
    counters_.datagrams_refused += 1;
    return base::Err{EndpointError::protocol(std::move(decoded).error())};
  }
  return std::optional<proto::Packet>(std::move(*decoded));
}

base::Result<UdpEndpoint, std::string> bind_udp_socket(const EndpointAddress& local, const EndpointAddress& peer) {
  int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err{std::string(std::strerror(errno))};
  constexpr int kBufferBytes = 4 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  if (local.family() == AF_INET) {
    constexpr int kExpeditedForwarding = 184;  // DSCP 46
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &kExpeditedForwarding, sizeof kExpeditedForwarding);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return base::Err{err};
  }
  EndpointAddress bound = local;
  bound.length = sizeof bound.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) bound = local;
  return UdpEndpoint(fd, bound, peer);
}

}  // namespace tr::transport
