// Two computers in two processes, a host and a viewer meeting through the
// rendezvous stand-in, each joining the session's collaboration document from
// a local link: the viewer's chat line and stroke cross the sealed session
// link as reliable stream messages, its pointer as single datagrams.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::collab_host {
namespace {

using namespace std::chrono_literals;

const std::string kNode = std::string(TR_BINARY_DIR) + "/tests/support/tr-engine-node/tr-engine-node";

TEST(TwoComputers, ChatStrokeAndPointerReachTheHost) {
  ASSERT_TRUE(std::filesystem::exists(kNode)) << kNode;
  tr::test::RdvTestService service;
  ASSERT_TRUE(service.start());
  testsupport::UdpRelay relay;
  service.set_relay({relay.address()});
  testsupport::TempDir host_dir, view_dir;
  const std::vector<std::string> env = {"TR_LINK_LOOPBACK=1", "TR_NODE_COLLAB=1"};

  testsupport::ChildProcess host({kNode, host_dir.path().string(), service.base_url(), "host"}, env);
  const auto id = host.line_starting("id ");
  const auto code = host.line_starting("code ");
  ASSERT_TRUE(id && code);
  // Frames are not the point here: the viewer stays for 12 s, then ends.
  testsupport::ChildProcess viewer(
      {kNode, view_dir.path().string(), service.base_url(), "view", *id, *code, "1000000", "12"}, env);
  const auto session = viewer.line_starting("live ");
  ASSERT_TRUE(session) << "the viewer did not connect";
  EXPECT_EQ(host.line_starting("live "), session);
  EXPECT_EQ(viewer.line_starting("collab-attached "), "true");
  EXPECT_EQ(host.line_starting("collab-attached "), "true");

  EXPECT_EQ(host.line_starting("collab-chat ", 60s), "hello from the viewer");
  EXPECT_EQ(host.line_starting("collab-shape ", 30s), "3");
  EXPECT_EQ(host.line_starting("collab-cursor ", 30s), "3") << "the viewer's pointer stream";
}

}  // namespace
}  // namespace tr::collab_host
