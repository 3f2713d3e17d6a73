/*
 * Builds connected pairs of links inside one process, talking over real UDP sockets on the
 * loopback interface. Both pair builders bind two sockets first and then start a host on one and a
 * controller on the other, each aimed at the other's address and holding the same key set. The
 * first error ends the build and is returned.
 */
#include "tr/link/link_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "tr/link/link.hpp"
#include "tr/link/mesh_link.hpp"

namespace tr::link {

namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then reads
// it back, because the other end needs it as its remote address.
base::Result<std::pair<Fd, SocketAddr>, std::string> bind_loopback() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Err{io_failure_from_errno(errno).text};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return base::Err{io_failure_from_errno(errno).text};
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::Err{io_failure_from_errno(errno).text};
  return std::pair<Fd, SocketAddr>{std::move(fd), SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port))};
}

}  // namespace

// Fixed keys, so runs are repeatable. The two directions differ by 0x70 in every byte, so a sender
// or receiver using the wrong direction's key fails to open packets instead of passing unnoticed.
transport::TrafficKeys loopback_test_keys() {
  transport::SymmetricKey h2c{};
  transport::SymmetricKey c2h{};
  for (std::size_t i = 0; i < h2c.size(); ++i) {
    h2c[i] = static_cast<std::uint8_t>(0x10 + i);
    c2h[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return transport::TrafficKeys(h2c, c2h);
}

base::Result<LinkPair, std::string> make_loopback_link_pair() {
  auto a = bind_loopback();
  if (!a) return base::Err{a.error()};
  auto b = bind_loopback();
  if (!b) return base::Err{b.error()};
  auto keys = loopback_test_keys();
  // Moving the socket out of the pair leaves its address in place, which the controller's start
  // still reads below. No hello is set on either side.
  auto host = start_link_thread(
      LinkStart{.socket = std::move(a->first), .remote = b->second, .role = transport::kRoleHost, .keys = keys});
  if (!host) return base::Err{host.error()};
  auto controller = start_link_thread(
      LinkStart{.socket = std::move(b->first), .remote = a->second, .role = transport::kRoleController, .keys = keys});
  if (!controller) return base::Err{controller.error()};
  return LinkPair{std::move(*host), std::move(*controller)};
}

base::Result<LinkPair, std::string> make_loopback_mesh_pair() {
  auto a = bind_loopback();
  if (!a) return base::Err{a.error()};
  auto b = bind_loopback();
  if (!b) return base::Err{b.error()};
  const auto keys = loopback_test_keys();
  auto start = [&](Fd fd, const SocketAddr& peer, std::uint8_t role) {
    // As a session socket has them (the single-path start sizes its own).
    size_session_socket_buffers(fd.get());
    MeshLinkStart s;
    s.socket = std::move(fd);
    s.established = peer;
    s.role = role;
    s.keys = keys;
    // The established address is also the sole candidate, so the mesh begins with a single known
    // path.
    s.candidates = {peer};
    return start_mesh_media_link(std::move(s));
  };
  auto host = start(std::move(a->first), b->second, transport::kRoleHost);
  if (!host) return base::Err{host.error()};
  auto controller = start(std::move(b->first), a->second, transport::kRoleController);
  if (!controller) return base::Err{controller.error()};
  return LinkPair{std::move(*host), std::move(*controller)};
}

}  // namespace tr::link
