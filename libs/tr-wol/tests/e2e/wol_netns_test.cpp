// Magic packets sent for real, inside a network namespace of the test's own:
// nothing reaches a real interface.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tr/testsupport/netlab.hpp"
#include "tr/wol/linux_net.hpp"

namespace tr::wol {
namespace {

using testsupport::Netns;

// Returns null when the namespace or any of the ip commands fails, which the tests turn into a
// failure through ASSERT_TRUE.
std::unique_ptr<Netns> namespace_with_link() {
  auto ns = Netns::create();
  if (!ns) return nullptr;
  // A veth pair without IPv4 addresses: up, routable, but no usable network.
  // No IPv6 addresses either, so that nothing but the test's packets leaves w0.
  for (const char* cmd :
       {"link add w0 type veth peer name w1", "link set w0 addrgenmode none", "link set w1 addrgenmode none",
        "link set w0 up", "link set w1 up", "route add default dev w0"})
    if (!(*ns)->ip(cmd)) return nullptr;
  return std::move(*ns);
}

TEST(WolNetns, NoUsableInterfaceGivesTheTwoLimitedBroadcasts) {
  // Where the lab cannot be set up, the reason is a non-empty text and the test is skipped, not
  // failed.
  if (auto why = testsupport::NetLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = namespace_with_link();
  ASSERT_TRUE(ns);
  ns->run_in([&] {
    // Created inside run_in, so that the interface list and the sockets belong to the test's
    // namespace and not to the host's.
    LinuxInterfaces ifs;
    LinuxUdpSender sender;
    auto r = wake("aa:bb:cc:dd:ee:0f", std::nullopt, {ifs, sender});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->sent, (std::vector<std::string>{"255.255.255.255:9", "255.255.255.255:7"}));
    EXPECT_TRUE(r->failed.empty());
    // Two targets with three sends of 102 bytes each.
    EXPECT_EQ(r->bytes, 612u);
  });
}

TEST(WolNetns, OneNetworkAddsItsBroadcastAndThePacketArrives) {
  if (auto why = testsupport::NetLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = namespace_with_link();
  ASSERT_TRUE(ns);
  // With this address the link becomes a usable network, whose broadcast is 192.168.1.255.
  ASSERT_TRUE(ns->ip("addr add 192.168.1.20/24 dev w0"));
  ns->run_in([&] {
    // A listener on port 9 inside the namespace sees the broadcasts.
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    const int on = 1;
    ::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address means any local address, which the socket needs in order to receive
    // broadcasts.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    // Bound before the wake, because a datagram for a port without a socket is dropped, not kept
    // for later.
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Two seconds at most, so a lost packet fails the test instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    LinuxInterfaces ifs;
    LinuxUdpSender sender;
    auto r = wake("aa:bb:cc:dd:ee:0f", std::nullopt, {ifs, sender});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->sent, (std::vector<std::string>{"255.255.255.255:9", "255.255.255.255:7", "192.168.1.255:9",
                                                 "192.168.1.255:7"}));
    // Four targets, with three sends of 102 bytes for each.
    EXPECT_EQ(r->bytes, 4u * 306u);

    // Larger than a packet, so that one with extra bytes would show as a length other than 102
    // instead of being cut to fit.
    std::uint8_t buf[200];
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(n, 102);
    const auto expected = magic_packet(*parse_mac("aa:bb:cc:dd:ee:0f"));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf));
    ::close(rx);

    // Given targets: an on-link address is sent to, one elsewhere is refused.
    auto given = wake("aabbccddee0f", std::vector<std::string>{"192.168.1.30:9", "10.9.9.9:9"}, {ifs, sender});
    // The call succeeds although one target is refused; the refusal is reported per target.
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given->sent, (std::vector<std::string>{"192.168.1.30:9"}));
    ASSERT_EQ(given->failed.size(), 1u);
    EXPECT_EQ(given->failed[0].first, "10.9.9.9:9");
  });
}

// Packets w0 has sent, from the calling thread's network namespace.
std::uint64_t packets_sent_by_w0() {
  // Read through the thread's own entry, because network namespaces belong to threads and
  // /proc/self would show that of the main thread.
  std::ifstream dev("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    // The heading lines have no colon and are passed over. The name is searched for, not compared,
    // since it is padded with blanks.
    if (colon == std::string::npos || line.substr(0, colon).find("w0") == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v = 0;
    // Each turn overwrites v, so after ten reads it holds the tenth field, the packets
    // transmitted.
    for (int i = 0; i < 10; ++i) fields >> v;  // receive: 8 counters; then transmit bytes, packets
    return v;
  }
  return 0;
}

TEST(WolNetns, TwoHundredThousandTargetsSendAFewPacketsOrNone) {
  if (auto why = testsupport::NetLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = namespace_with_link();
  ASSERT_TRUE(ns);
  ASSERT_TRUE(ns->ip("addr add 10.77.0.1/16 dev w0"));
  ns->run_in([&] {
    LinuxInterfaces ifs;
    LinuxUdpSender sender;
    struct Case {
      const char* what;
      std::vector<std::string> targets;
      std::uint64_t packets;
    };
    std::vector<std::string> distinct;
    for (int i = 0; i < 200'000; ++i)
      distinct.push_back("10.77." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250) + ":9");
    // Repeats of one target shrink to a single target with its usual sends; too many different
    // ones refuse the whole call; a text without a port fails alone, and nothing is sent in its
    // place.
    const Case cases[] = {
        {"one broadcast 200,000 times", std::vector<std::string>(200'000, "10.77.255.255:9"), kSendsPerTarget},
        {"200,000 different hosts", distinct, 0},
        {"a host without a port", {"10.77.0.5"}, 0},
    };
    for (const auto& c : cases) {
      const std::uint64_t before = packets_sent_by_w0();
      auto r = wake("aa:bb:cc:dd:ee:0f", c.targets, {ifs, sender});
      // The difference of the counter is compared, as the link may have sent packets in earlier
      // cases. It checks what left the interface, not what the result claims.
      EXPECT_EQ(packets_sent_by_w0() - before, c.packets) << c.what;
      // An error is a valid outcome here, but a call that succeeds may list one target at most.
      if (r.ok()) {
        EXPECT_LE(r->sent.size(), 1u) << c.what;
      }
    }
  });
}

}  // namespace
}  // namespace tr::wol
