// The host's privacy screen switched by the viewer of a session, between two
// engine processes: the host blanks the displays of its own X server (an
// Xvfb) while the session lives and gives them back when it ends; a
// view-only session is refused and the host's screen never changes.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/udp_fixtures.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kNode = testsupport::engine_node_path();
// Compared for equality with what follows "privacy-error " on the viewer's output, so a change to
// the wording of the refusal has to be made here too.
constexpr const char* kViewOnlyText =
    "The remote computer lets this session watch only, so its privacy screen cannot be switched from here.";

class HostPrivacyE2e : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use xvfb_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kNode)) << kNode;
    ASSERT_TRUE(service_.start());
    service_.set_relay({relay_.address()});
    xvfb_ = testsupport::Xvfb::start(640, 480);
    ASSERT_NE(xvfb_, nullptr);
  }

  // The executable, its own directory and the service address come first; `rest` starts with the
  // role, "host" or "view", followed by that role's arguments.
  std::vector<std::string> node(const testsupport::TempDir& dir, std::vector<std::string> rest) {
    std::vector<std::string> argv = {kNode, dir.path().string(), service_.base_url()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  tr::test::RdvTestService service_;
  testsupport::UdpRelay relay_;
  std::unique_ptr<testsupport::Xvfb> xvfb_;
  // The child processes are locals of the test bodies, so they are destroyed before the fixture's
  // service, relay, X server and directories.
  testsupport::TempDir host_dir_;
  testsupport::TempDir view_dir_;
};

TEST_F(HostPrivacyE2e, TheViewersPrivacyScreenIsOnWhileTheSessionLivesAndOffAfterIt) {
  // Only the host is given the DISPLAY of the Xvfb; the viewer gets no such entry.
  ChildProcess host(node(host_dir_, {"host"}),
                    {"TR_LINK_LOOPBACK=1", "DISPLAY=" + xvfb_->display(), "TR_NODE_PRIVACY=1"});
  // A line that never comes turns into an empty string, which the assertions below catch before
  // the viewer is started with it.
  const std::string id = host.line_starting("id ").value_or("");
  const std::string code = host.line_starting("code ").value_or("");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(code.empty());

  ChildProcess viewer(node(view_dir_, {"view", id, code, "30", "60"}), {"TR_LINK_LOOPBACK=1", "TR_NODE_PRIVACY=on"});
  ASSERT_TRUE(viewer.line_starting("live ", 60s));
  const auto answer = viewer.line_starting("privacy-answer ", 30s);
  ASSERT_TRUE(answer) << "the viewer was not answered";
  EXPECT_NE(answer->find(R"("active":true)"), std::string::npos) << *answer;
  // The pattern has no closing delimiter, so it checks leading digits only: 28799500 matches,
  // 27999000 does not.
  EXPECT_NE(answer->find(R"("remainingMs":28)"), std::string::npos) << *answer;
  // The viewer's answer is only what it was told; this line comes from the host process itself.
  EXPECT_TRUE(host.line_starting("privacy on", 60s)) << "the host's own screen never went dark";

  // Asked through the session just before it ends: still on.
  const auto before_end = viewer.line_starting("privacy-before-end ", 120s);
  ASSERT_TRUE(before_end);
  EXPECT_NE(before_end->find(R"("active":true)"), std::string::npos) << *before_end;
  EXPECT_TRUE(viewer.line_starting("ended", 30s));
  EXPECT_TRUE(host.line_starting("privacy off", 60s)) << "the session ended but the host stayed dark";
}

TEST_F(HostPrivacyE2e, AViewOnlySessionIsRefusedAndTheHostStaysAsItWas) {
  // The environment differs from the first test's host by TR_NODE_VIEW_ONLY alone, so the
  // different outcome comes from that setting.
  ChildProcess host(node(host_dir_, {"host"}),
                    {"TR_LINK_LOOPBACK=1", "DISPLAY=" + xvfb_->display(), "TR_NODE_PRIVACY=1", "TR_NODE_VIEW_ONLY=1"});
  const std::string id = host.line_starting("id ").value_or("");
  const std::string code = host.line_starting("code ").value_or("");
  ASSERT_FALSE(id.empty());

  ChildProcess viewer(node(view_dir_, {"view", id, code, "10", "60"}), {"TR_LINK_LOOPBACK=1", "TR_NODE_PRIVACY=on"});
  ASSERT_TRUE(viewer.line_starting("live ", 60s));
  // A missing line yields an empty optional, which is unequal to the text, so silence fails this
  // check as well.
  EXPECT_EQ(viewer.line_starting("privacy-error ", 30s), kViewOnlyText);
  // Asking how it stands is allowed, and it is off.
  const auto before_end = viewer.line_starting("privacy-before-end ", 120s);
  ASSERT_TRUE(before_end);
  EXPECT_NE(before_end->find(R"("active":false)"), std::string::npos) << *before_end;
  EXPECT_TRUE(viewer.line_starting("ended", 30s));
  // Checked after the session has ended, with two seconds' grace for a late line; an empty result
  // is the pass.
  EXPECT_FALSE(host.line_starting("privacy on", 2s));
}

}  // namespace
}  // namespace tr::ipc
