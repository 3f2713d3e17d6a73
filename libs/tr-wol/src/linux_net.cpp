/*
 * Reads the system's interface list into InterfaceAddr records and sends datagrams through one
 * IPv4 UDP socket. The closing function joins the two with the process's limiter and hands them to
 * wake(). A sender must be opened before its first send and keeps its descriptor until it is
 * destroyed. Failed system calls come back as the strerror text of their errno.
 */
#include "tr/wol/linux_net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tr::wol {
namespace {

WolError system_error(int err) { return WolError{std::strerror(err)}; }

// Gives nullopt for a null pointer, which getifaddrs may leave in an entry, and for other families
// such as IPv6.
std::optional<Ipv4> ipv4_of(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  Ipv4 a{};
  std::memcpy(a.data(), &in.sin_addr.s_addr, 4);  // network order is the written order
  return a;
}

}  // namespace

base::Result<std::vector<InterfaceAddr>, WolError> LinuxInterfaces::list() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return base::Err{system_error(errno)};
  std::vector<InterfaceAddr> out;
  for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
    InterfaceAddr a;
    a.name = i->ifa_name != nullptr ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.ipv4 = ipv4_of(i->ifa_addr);
    a.netmask = ipv4_of(i->ifa_netmask);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return out;
}

LinuxUdpSender::~LinuxUdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void, WolError> LinuxUdpSender::open() {
  // Opening again keeps the socket already held, so no descriptor leaks.
  if (fd_ >= 0) return base::ok_result;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err{system_error(errno)};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const int on = 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Err{system_error(err)};
  }
  // Stored only after bind and setsockopt succeeded, so send_to never uses a half-prepared socket.
  fd_ = fd;
  return base::ok_result;
}

base::Result<std::size_t, WolError> LinuxUdpSender::send_to(const base::SocketAddr& target,
                                                            std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return base::Err{system_error(EBADF)};
  sockaddr_storage ss{};
  const socklen_t len = target.to_sockaddr(ss);
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Err{system_error(errno)};
  return static_cast<std::size_t>(n);
}

base::Result<WakeResult, WolError> wake_from_this_computer(std::string_view mac,
                                                           const std::optional<std::vector<std::string>>& targets) {
  // Both locals outlive the call that borrows them, and the socket closes on return. The limiter
  // is shared, so repeated calls draw on the same allowance.
  LinuxInterfaces interfaces;
  LinuxUdpSender sender;
  return wake(mac, targets, WakeDeps{interfaces, sender, &process_wake_limiter()});
}

}  // namespace tr::wol
