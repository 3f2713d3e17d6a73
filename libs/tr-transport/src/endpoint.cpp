/*
 * Carries protocol packets over a UDP socket between a local address and one fixed peer.
 * bind_udp_socket creates and binds the socket and hands the descriptor to a UdpEndpoint, which
 * owns it until it is closed or moved away. send encodes a packet, sealing it when seal_ is set,
 * and receive waits for one datagram, checks its sender and size, then opens or decodes it
 * depending on open_. Failures from the system, the decoder, the size limit and the sealing layer
 * all come back as one EndpointError, whose kind tells which of its fields are meaningful.
 */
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

UdpEndpoint::UdpEndpoint(int fd, base::SocketAddr local, base::SocketAddr peer)
    : fd_(fd), local_(local), peer_(peer), receive_buffer_(kReceiveBuffer) {
  scratch_.reserve(kSendScratch);
}

// Leaves -1 in the source, so its destructor skips the close and the descriptor has a single
// owner.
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
  // Without this check, self-assignment would close the very descriptor the object keeps using.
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
  // Points at scratch_ for the plain path; the sealed path redirects it to the local buffer, which
  // must outlive sendto and so is declared out here.
  const base::Bytes* out = &scratch_;
  base::Bytes sealed;
  if (seal_) {
    sealed = seal_datagram(*seal_, packet);
    out = &sealed;
  } else {
    scratch_.clear();
    proto::encode_packet(packet, scratch_);
  }
  // Measured after sealing, so the authentication tag counts towards the limit.
  if (out->size() > kDatagramLimit) return base::Err{EndpointError::too_large(out->size(), kDatagramLimit)};
  sockaddr_storage to{};
  const socklen_t to_length = peer_.to_sockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&to), to_length);
    if (n >= 0) break;
    // A signal interrupted the call before anything was sent, so the same bytes can go out again.
    if (errno == EINTR) continue;
    return base::Err{EndpointError::from_errno(errno)};
  }
  counters_.datagrams_sent += 1;
  counters_.bytes_sent += out->size();
  return base::ok_result;
}

// Has three outcomes: a packet, an empty optional when there is nothing to hand on, or an error. A
// negative timeout waits indefinitely and 0 only polls. Callers can't tell a timeout from an
// interrupted wait or a datagram from another sender.
base::Result<std::optional<proto::Packet>, EndpointError> UdpEndpoint::receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return std::optional<proto::Packet>();
    return base::Err{EndpointError::from_errno(errno)};
  }
  if (ready == 0) return std::optional<proto::Packet>();
  sockaddr_storage from_storage{};
  socklen_t from_length = sizeof from_storage;
  // With MSG_TRUNC the return value is the datagram's real length even when the buffer holds less,
  // which is what lets the size check below notice a truncated one.
  ssize_t n = ::recvfrom(fd_, receive_buffer_.data(), receive_buffer_.size(), MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from_storage), &from_length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::optional<proto::Packet>();
    return base::Err{EndpointError::from_errno(errno)};
  }
  const auto length = static_cast<std::size_t>(n);
  const auto from = base::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from_storage), from_length);
  if (!from || *from != peer_) {
    // Only the peer may feed this endpoint.
    counters_.foreign_datagrams += 1;
    return std::optional<proto::Packet>();
  }
  // Counts datagrams from the peer before they are judged, so refused ones are included here as
  // well as in datagrams_refused.
  counters_.datagrams_received += 1;
  counters_.bytes_received += length;
  // Must come before the view is built, as a view of this length would run past the buffer.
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

base::Result<UdpEndpoint, std::string> bind_udp_socket(const base::SocketAddr& local, const base::SocketAddr& peer) {
  const int family = local.is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err{std::string(std::strerror(errno))};
  constexpr int kBufferBytes = 4 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  if (local.is_v4()) {
    // The DSCP sits in the upper six bits of the TOS byte: 46 << 2 = 184, leaving the two ECN bits
    // zero.
    constexpr int kExpeditedForwarding = 184;  // DSCP 46
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &kExpeditedForwarding, sizeof kExpeditedForwarding);
  }
  sockaddr_storage bind_to{};
  const socklen_t bind_length = local.to_sockaddr(bind_to);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), bind_length) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return base::Err{err};
  }
  sockaddr_storage bound_storage{};
  socklen_t bound_length = sizeof bound_storage;
  std::optional<base::SocketAddr> bound;
  // Asks for the address actually bound: with port 0 in local, the kernel picks the port. If the
  // query fails, local is reported as given.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_storage), &bound_length) == 0)
    bound = base::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound_storage), bound_length);
  return UdpEndpoint(fd, bound.value_or(local), peer);
}

}  // namespace tr::transport
