/*
 * Sends packets between two UDP endpoints over loopback, first in the clear and then through a
 * sealed lane, and checks what arrives, what is refused and how the counters move. Pair joins the
 * endpoints, and each test sends on one and receives on the other with a timeout in the call. A
 * receive has three outcomes to tell apart: a packet, success with no packet, and an error.
 */
#include "tr/transport/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tr/transport/crypto.hpp"

namespace tr::transport {
namespace {

base::SocketAddr addr(const std::string& text) {
  auto a = base::SocketAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(base::SocketAddr{});
}

proto::Packet ltr_ack(std::uint32_t seq, std::uint32_t frame) { return proto::Packet{seq, proto::LtrAck{frame}}; }

// Two endpoints on loopback pointed at each other.
struct Pair {
  std::optional<UdpEndpoint> a, b;
  Pair() {
    // Port 0 lets the system choose, so b's address is not known yet and a starts with a
    // placeholder peer. Once b is bound, set_peer points a at its real address.
    auto first = bind_udp_socket(addr("127.0.0.1:0"), addr("127.0.0.1:9"));
    EXPECT_TRUE(first.ok());
    a.emplace(std::move(*first));
    auto second = bind_udp_socket(addr("127.0.0.1:0"), a->local());
    EXPECT_TRUE(second.ok());
    b.emplace(std::move(*second));
    a->set_peer(b->local());
  }
};

TEST(UdpEndpoint, ErrorTexts) {
  EXPECT_EQ(EndpointError::from_errno(ECONNREFUSED).message(), "io: Connection refused");
  EXPECT_EQ(EndpointError::too_large(70000, 65536).message(), "datagram of 70000 bytes exceeds the 65536-byte limit");
  EXPECT_EQ(EndpointError::from_transport(TransportError::auth_failed()).message(), "crypto: authentication failed");
  EXPECT_EQ(EndpointError::protocol(proto::DecodeError{}).message().rfind("protocol: ", 0), 0u);
}

TEST(UdpEndpoint, CarriesPlainPacketsBothWaysAndCounts) {
  Pair p;
  ASSERT_TRUE(p.a->send(ltr_ack(7, 42)).ok());
  auto got = p.b->receive(2000);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, ltr_ack(7, 42));
  ASSERT_TRUE(p.b->send(ltr_ack(8, 43)).ok());
  auto back = p.a->receive(2000);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, ltr_ack(8, 43));
  EXPECT_EQ(p.a->counters().datagrams_sent, 1u);
  EXPECT_EQ(p.a->counters().bytes_sent, 20u);
  EXPECT_EQ(p.b->counters().datagrams_received, 1u);
  // Running out of time is not an error: the result is ok but holds no packet.
  auto idle = p.a->receive(10);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle->has_value());
}

TEST(UdpEndpoint, SealedLaneOpensAndRefusesForgeriesAndStrangers) {
  Pair p;
  SymmetricKey key{};
  key[0] = 1;
  // This seals only the direction from a to b. Both ends need the same key and the same epoch for
  // the datagram to open.
  p.a->set_seal(SealState(key, kMainLaneEpoch));
  p.b->set_open(OpenState(key, kMainLaneEpoch));
  ASSERT_TRUE(p.a->send(ltr_ack(1, 5)).ok());
  auto got = p.b->receive(2000);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, ltr_ack(1, 5));

  // A stranger's datagram is dropped and counted, never decoded.
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to{};
  const socklen_t to_length = p.b->local().to_sockaddr(to);
  sendto(stranger, "TR", 2, 0, reinterpret_cast<const sockaddr*>(&to), to_length);
  close(stranger);
  auto dropped = p.b->receive(2000);
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->has_value());
  EXPECT_EQ(p.b->counters().foreign_datagrams, 1u);

  // The peer sending unsealed now is refused by the sealed side.
  const base::SocketAddr a_addr = p.a->local();
  // a has to close before its address can be bound again, which is why the address was copied out
  // first. The new endpoint then passes b's sender check and is refused for the missing seal
  // alone.
  p.a.reset();
  UdpEndpoint plain = *bind_udp_socket(a_addr, p.b->local());
  // 28 bytes: long enough to be judged as a sealed datagram.
  ASSERT_TRUE(plain.send(proto::Packet{2, proto::Nack{{1, 2, 3}}}).ok());
  auto refused = p.b->receive(2000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "crypto: datagram is not sealed");
  EXPECT_EQ(p.b->counters().datagrams_refused, 1u);
}

TEST(UdpEndpoint, BindFailureIsTheSystemError) {
  Pair p;
  auto taken = bind_udp_socket(p.a->local(), p.b->local());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "Address already in use");
}

}  // namespace
}  // namespace tr::transport
