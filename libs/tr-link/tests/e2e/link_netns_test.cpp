// Links between two network namespaces joined by veth links: direct path on
// link 1, the relay stand-in on host A's link-2 address.
#include <gtest/gtest.h>

#include "link_util.hpp"
#include "tr/testsupport/netlab.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::link {
namespace {

using namespace std::chrono_literals;
using testsupport::NetLab;

SocketAddr at(const std::string& ip, std::uint16_t port) { return *SocketAddr::parse(ip + ":" + std::to_string(port)); }

class LinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetLab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto made = NetLab::create(2);
    ASSERT_TRUE(made) << made.error();
    lab = std::move(*made);
    lab->run_in(lab->ns_a(), [&] {
      relay = std::make_unique<testsupport::UdpRelay>(NetLab::addr_a(2));
      host_socket = test::loopback_session_socket("0.0.0.0");
    });
    lab->run_in(lab->ns_b(), [&] { ctrl_socket = test::loopback_session_socket("0.0.0.0"); });
    host = peers.params(transport::kRoleHost);
    ctrl = peers.params(transport::kRoleController);
    host.candidates = {at(NetLab::addr_b(1), test::local_port(ctrl_socket))};
    ctrl.candidates = {at(NetLab::addr_a(1), test::local_port(host_socket))};
    for (auto* p : {&host, &ctrl}) p->primary_relay = at(NetLab::addr_a(2), relay->port());
  }
  void TearDown() override {
    relay.reset();
    lab.reset();
  }

  test::LinkPeers peers;
  std::unique_ptr<NetLab> lab;
  std::unique_ptr<testsupport::UdpRelay> relay;
  SessionSocket host_socket, ctrl_socket;
  LinkParams host, ctrl;
};

TEST_F(LinkNetns, DirectLinkBetweenNamespaces) {
  auto pair = test::establish_both(std::move(host_socket), host, nullptr, std::move(ctrl_socket), ctrl, nullptr);
  ASSERT_TRUE(pair.host) << pair.host.error();
  ASSERT_TRUE(pair.controller) << pair.controller.error();
  EXPECT_EQ((*pair.controller)->route->load(), kRouteDirect);
  EXPECT_EQ((*pair.controller)->path->get(), ctrl.candidates.front());
  ASSERT_TRUE(link_send_datagram(link_lane(**pair.controller, Lane::Devs), base::Bytes{3}));
  EXPECT_EQ((*pair.host)->lanes[kDevsLaneIndex].inbound.pop_wait(10s), base::Bytes{3});
}

TEST_F(LinkNetns, BlockedDirectPathFallsBackToTheRelayThenMovesBack) {
  ASSERT_TRUE(lab->block_link(1, true));
  auto pair = test::establish_both(std::move(host_socket), host, nullptr, std::move(ctrl_socket), ctrl, nullptr);
  ASSERT_TRUE(pair.host) << pair.host.error();
  ASSERT_TRUE(pair.controller) << pair.controller.error();
  auto& h = **pair.host;
  auto& c = **pair.controller;
  EXPECT_EQ(h.route->load(), kRouteRelay);
  EXPECT_EQ(c.route->load(), kRouteRelay);

  ASSERT_TRUE(lab->block_link(1, false));
  ASSERT_TRUE(test::eventually([&] { return h.route->load() == kRouteDirect; }, 20s));
  ASSERT_TRUE(test::eventually(
      [&] {
        (void)link_send_packet(h, Lane::Main, proto::Packet{1, proto::KeyframeRequest{}});
        return c.route->load() == kRouteDirect;
      },
      20s));
  ASSERT_TRUE(link_send_datagram(link_lane(c, Lane::File), base::Bytes{8}));
  EXPECT_EQ(h.lanes[kFileLaneIndex].inbound.pop_wait(10s), base::Bytes{8});
}

}  // namespace
}  // namespace tr::link
