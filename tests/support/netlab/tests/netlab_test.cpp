/*
 * Runs a real lab with two links and counts the datagrams that get from host A to host B while a
 * link is blocked, while half are dropped, and after each rule is removed. The sockets are made
 * inside the namespaces and then used from the test's own thread outside them.
 */
#include "tr/testsupport/netlab.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tr::testsupport {
namespace {

// Port 0 lets the kernel choose one. Returns -1 when the address cannot be bound.
int udp_socket(const std::string& ip, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The 200 ms limit on a receive is what ends the counting loop in exchange.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `n` datagrams from a to b and counts what arrives.
int exchange(int from, int to, const std::string& to_ip, std::uint16_t to_port, int n) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to_port);
  inet_pton(AF_INET, to_ip.c_str(), &dst.sin_addr);
  // All n are sent before the first is read, so they have to fit in the receiver's socket buffer.
  for (int i = 0; i < n; ++i) sendto(from, "x", 1, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  int got = 0;
  char buf[16];
  while (recv(to, buf, sizeof buf, 0) > 0) ++got;
  return got;
}

TEST(NetLab, HostsTalkAndImpairmentsApply) {
  if (auto why = NetLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto lab = NetLab::create(2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  int a = -1, b = -1;
  (*lab)->run_in((*lab)->ns_a(), [&] { a = udp_socket("0.0.0.0", 0); });
  (*lab)->run_in((*lab)->ns_b(), [&] { b = udp_socket("0.0.0.0", 40001); });
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(exchange(a, b, NetLab::addr_b(1), 40001, 50), 50);
  EXPECT_EQ(exchange(a, b, NetLab::addr_b(2), 40001, 50), 50);

  ASSERT_TRUE((*lab)->block_link(1, true).ok());
  EXPECT_EQ(exchange(a, b, NetLab::addr_b(1), 40001, 20), 0);
  EXPECT_EQ(exchange(a, b, NetLab::addr_b(2), 40001, 20), 20);
  ASSERT_TRUE((*lab)->block_link(1, false).ok());

  ASSERT_TRUE((*lab)->set_loss((*lab)->ns_b(), 50).ok());
  // Of 400 datagrams about 200 should arrive, with a standard deviation of 10, so limits of 100
  // and 300 do not fail by chance.
  int got = exchange(a, b, NetLab::addr_b(1), 40001, 400);
  EXPECT_GT(got, 100);
  EXPECT_LT(got, 300);
  ASSERT_TRUE((*lab)->set_loss((*lab)->ns_b(), 0).ok());
  EXPECT_EQ(exchange(a, b, NetLab::addr_b(1), 40001, 50), 50);
  close(a);
  close(b);
}

}  // namespace
}  // namespace tr::testsupport
