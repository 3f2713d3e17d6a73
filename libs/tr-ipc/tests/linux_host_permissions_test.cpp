#include <gtest/gtest.h>

#include "tr/ipc/host_state.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::ipc {
namespace {

TEST(LinuxHostPermissionsTest, ScreenCaptureFollowsTheDisplay) {
  auto permissions = linux_host_permissions();
  {
    testsupport::EnvVar no_display("DISPLAY", nullptr);
    EXPECT_FALSE(permissions->screen_capture_permitted());
    // Input is posted through the display only: a writable /dev/uinput alone
    // would report input the sessions cannot post.
    EXPECT_FALSE(permissions->input_injection());
  }
  {
    testsupport::EnvVar gone("DISPLAY", ":987");
    EXPECT_FALSE(permissions->screen_capture_permitted());
    EXPECT_FALSE(permissions->input_injection());
  }
  std::string why;
  auto xvfb = testsupport::Xvfb::start(320, 240, &why);
  ASSERT_NE(xvfb, nullptr) << why;
  testsupport::EnvVar display("DISPLAY", xvfb->display().c_str());
  EXPECT_TRUE(permissions->screen_capture_permitted());
  // Xvfb offers XTEST unless told otherwise.
  EXPECT_TRUE(permissions->input_injection());
}

}  // namespace
}  // namespace tr::ipc
