#include "tr/link/session_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tr::link {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoFailure io_failure_from_errno(int code) {
  // The usual display form of an OS error: the text and its number.
  return IoFailure{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

namespace {

constexpr int kSessionSocketBufferBytes = 4 * 1024 * 1024;
constexpr int kExpeditedForwardingTos = 0xB8;

int candidate_rank(std::uint32_t ip) {
  if ((ip >> 16) == 0xC0A8) return 0;          // 192.168.0.0/16
  if ((ip >> 24) == 10) return 1;              // 10.0.0.0/8
  if ((ip >> 20) == 0xAC1) return 2;           // 172.16.0.0/12
  return 3;
}

bool excluded_candidate(std::uint32_t ip) {
  return (ip >> 24) == 127 || ip == 0 || (ip >> 16) == 0xA9FE;  // loopback, unspecified, link-local
}

}  // namespace

std::vector<std::string> candidate_texts(const std::vector<InterfaceAddress>& addresses, std::uint16_t port) {
  std::vector<std::uint32_t> kept;
  for (const auto& a : addresses) {
    if (!a.up || excluded_candidate(a.ipv4)) continue;
    if (std::find(kept.begin(), kept.end(), a.ipv4) != kept.end()) continue;
    kept.push_back(a.ipv4);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](std::uint32_t x, std::uint32_t y) { return candidate_rank(x) < candidate_rank(y); });
  if (kept.size() > kMaxSessionCandidates) kept.resize(kMaxSessionCandidates);
  std::vector<std::string> out;
  for (std::uint32_t ip : kept) {
    out.push_back(std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
                  std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) + ":" + std::to_string(port));
  }
  return out;
}

base::Result<SessionSocket, IoFailure> open_session_socket() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Err{io_failure_from_errno(errno)};

  // Best effort: a smaller buffer or no DSCP marking still works.
  size_session_socket_buffers(fd.get());
  int tos = kExpeditedForwardingTos;
  (void)setsockopt(fd.get(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return base::Err{io_failure_from_errno(errno)};
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return base::Err{io_failure_from_errno(errno)};
  std::uint16_t port = ntohs(bound.sin_port);

  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      addresses.push_back({ntohl(sin->sin_addr.s_addr), (it->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
  }
  return SessionSocket{std::move(fd), candidate_texts(addresses, port)};
}

base::Result<std::size_t, int> send_to(int fd, const SocketAddr& to, base::ByteView datagram) {
  sockaddr_storage storage{};
  socklen_t len = to.to_sockaddr(storage);
  ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&storage),
                       len);
  if (n < 0) return base::Err{errno};
  return static_cast<std::size_t>(n);
}

void size_session_socket_buffers(int fd) {
  const int buf = kSessionSocketBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
}

BatchSent send_batch_to(int fd, const SocketAddr& to, base::ByteView buffer, std::span<const std::size_t> ends) {
  sockaddr_storage storage{};
  const socklen_t len = to.to_sockaddr(storage);
  std::array<mmsghdr, kSocketBatch> msgs;
  std::array<iovec, kSocketBatch> iov;
  BatchSent out;
  std::size_t from = 0;
  while (out.count < ends.size()) {
    const std::size_t first = out.count;
    const std::size_t n = std::min(kSocketBatch, ends.size() - first);
    std::size_t at = from;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t end = ends[first + i];
      if (end < at || end > buffer.size()) return BatchSent{out.count, EINVAL};
      iov[i] = iovec{const_cast<std::uint8_t*>(buffer.data()) + at, end - at};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &storage;
      msgs[i].msg_hdr.msg_namelen = len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      at = end;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0) {
      out.error = errno;
      return out;
    }
    if (sent == 0) {
      out.error = EAGAIN;
      return out;
    }
    // A short count leaves the failure of the next datagram to the next call.
    out.count += static_cast<std::size_t>(sent);
    from = ends[out.count - 1];
  }
  return out;
}

base::Result<Fd, IoFailure> bind_loopback_udp() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Err{io_failure_from_errno(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::Err{io_failure_from_errno(errno)};
  return fd;
}

base::Result<SocketAddr, IoFailure> socket_local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    return base::Err{io_failure_from_errno(errno)};
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), len);
  if (!addr) return base::Err{io_failure_from_errno(EAFNOSUPPORT)};
  return *addr;
}

}  // namespace tr::link
