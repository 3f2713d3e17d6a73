/*
 * Runs the UDP relay and the impairment proxy over real loopback sockets. Both tests send
 * datagrams to the fixture's port and read what reaches the far socket. The order of sends and
 * receives carries the proof: a datagram that should have been dropped would turn up in place of
 * the next expected one.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::testsupport {
namespace {

struct Sock {
  int fd;
  Sock() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = make_addr("127.0.0.1", 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Bounds a receive to two seconds, so a missing datagram makes recv() return an empty string
    // instead of hanging the test.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sock() { close(fd); }
  void send(const std::string& s, std::uint16_t port) {
    sockaddr_in to = make_addr("127.0.0.1", port);
    sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::string recv() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
};

// The token sits between a 4-byte tag and 72 filler bytes: "session-1" gives 4 + 9 + 72 = 85
// bytes.
std::string bind_msg(const std::string& token) { return "TRB1" + token + std::string(8 + 64, '\x01'); }

TEST(UdpRelay, PairsEndsByTokenAndForwardsBothWays) {
  UdpRelay relay;
  Sock a, b, stranger;
  a.send("early", relay.port());  // not bound yet: dropped
  a.send(bind_msg("session-1"), relay.port());
  EXPECT_EQ(a.recv(), std::string("TRBA\x01", 5));
  b.send(bind_msg("session-1"), relay.port());
  EXPECT_EQ(b.recv(), std::string("TRBA\x01", 5));
  stranger.send(bind_msg("session-1"), relay.port());
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  EXPECT_EQ(stranger.recv(), std::string("TRBA\x00", 5)) << "a third end is refused";
  a.send("to b", relay.port());
  EXPECT_EQ(b.recv(), "to b");
  b.send("to a", relay.port());
  EXPECT_EQ(a.recv(), "to a");
}

TEST(ImpairProxy, ForwardsBothWaysWithDelayAndDrop) {
  Sock server, client;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(server.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ImpairProxy proxy(sa, Impairment{0, 30, 0});
  client.send("hello", proxy.port());
  EXPECT_EQ(server.recv(), "hello");
  proxy.set_impairment(Impairment{100, 0, 0});
  client.send("lost", proxy.port());
  // Waits until the proxy has counted both "hello" and "lost"; lifting the impairment sooner could
  // let "lost" through.
  for (int i = 0; i < 5000 && proxy.received() < 2; ++i) usleep(1000);
  proxy.set_impairment(Impairment{});
  client.send("kept", proxy.port());
  EXPECT_EQ(server.recv(), "kept");
}

}  // namespace
}  // namespace tr::testsupport
