// The RandR gamma backend and the privacy screen against an Xvfb, whose one
// CRTC has a real 256-entry gamma table. What Xvfb cannot show is the picture
// itself: it has no scan-out, so "black" is checked in the tables only.

#include <gtest/gtest.h>

#include "tr/display/gamma.hpp"
#include "tr/display/privacy_screen.hpp"
#include "tr/input/input_sink_factory.hpp"
#include "tr/testsupport/xvfb.hpp"

#include <chrono>
#include <thread>

namespace tr::display {
namespace {

class NoKeys final : public KeyStateReader {
 public:
  bool key_down(std::uint32_t) override { return false; }
};

TEST(RandrGammaTest, XvfbDisplaysAndTheirTables) {
  auto xvfb = testsupport::Xvfb::start(640, 480);
  ASSERT_NE(xvfb, nullptr);
  auto gamma = open_randr_gamma(xvfb->display());
  auto ids = gamma->list_displays();
  ASSERT_TRUE(ids.ok()) << ids.error();
  ASSERT_EQ(ids->size(), 1U);
  EXPECT_EQ(ids->front().rfind("cg-", 0), 0U);

  const std::string id = ids->front();
  auto tables = gamma->read_gamma(id);
  ASSERT_TRUE(tables.ok()) << tables.error();
  ASSERT_GT(tables->red.size(), 1U);

  PrivacyScreens screens(open_randr_gamma(xvfb->display()), std::make_shared<NoKeys>(), nullptr);
  auto on = screens.set(true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(on->shielded, *ids);
  auto blanked = gamma->read_gamma(id);
  ASSERT_TRUE(blanked.ok());
  EXPECT_EQ(blanked->red.size(), tables->red.size());  // full-size black ramps
  EXPECT_EQ(*blanked,
            (SavedGamma{std::vector<float>(tables->red.size(), 0.0F), std::vector<float>(tables->red.size(), 0.0F),
                        std::vector<float>(tables->red.size(), 0.0F)}));
  ASSERT_TRUE(screens.set(false).ok());
  auto restored = gamma->read_gamma(id);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, *tables);

  struct Case {
    const char* id;
    std::string error;
  };
  const Case bad[] = {{"cg-", "invalid display id"},
                      {"cg-x1", "invalid display id"},
                      {"display-1", "invalid display id"},
                      {"cg-99999999999", "invalid display id"},
                      {"cg-4242", "X error"}};
  for (const Case& c : bad) {
    auto r = gamma->read_gamma(c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0U) << c.id << ": " << r.error();
  }
}

TEST(X11PrivacyScreenTest, LocksInputWhileOnAndEscapeThreeTimesEndsIt) {
  auto xvfb = testsupport::Xvfb::start(640, 480);
  ASSERT_NE(xvfb, nullptr);
  auto screens = open_x11_privacy_screens(xvfb->display());
  ASSERT_TRUE(screens.ok()) << screens.error();
  auto on = (*screens)->set(true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on->active);
  EXPECT_TRUE(on->input_locked);

  // Escape three times on the host's keyboard; Xvfb's own keyboard cannot be
  // typed on, so the presses come through XTEST, as a local key would.
  auto injector = input::open_xtest_injector(xvfb->display());
  ASSERT_TRUE(injector.ok());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*injector)->post_key_event(0x29, true).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE((*injector)->post_key_event(0x29, false).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  PrivacyState s = (*screens)->state();
  for (int i = 0; i < 40 && s.active; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = (*screens)->state();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tovak-remote: privacy screen ended (Hotkey)\n");
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.end_reason, PrivacyEndReason::Hotkey);
  EXPECT_FALSE(s.input_locked);
}

TEST(RandrGammaTest, NoDisplay) {
  auto gamma = open_randr_gamma(":65001");
  auto ids = gamma->list_displays();
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error(), "the X display :65001 does not open");
}

}  // namespace
}  // namespace tr::display
