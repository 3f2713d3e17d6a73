// Virtual displays on a fake platform: sizes, the two-display limit, the
// wait for the display to appear, and the keep-awake hold.

#include "tr/display/virtual_display.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_displays.hpp"

namespace tr::display {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnumerator;
using testing::FakeKeeper;
using testing::FakeVirtualPlatform;
using testing::raw_display;

TEST(VirtualDisplayClamp, Cases) {
  struct Case {
    std::uint32_t w, h;
    double hz;
    VirtualSize expected;
  };
  const Case cases[] = {
      {100, 100, 0, {640, 480, 60}},
      {9999, 9999, 30, {7680, 4320, 30}},
      {1921, 1081, 59.94, {1920, 1080, 59.94}},
      {641, 481, -5, {640, 480, 60}},
      {0, 4294967295u, std::nan(""), {640, 4320, 60}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_virtual_request(c.w, c.h, c.hz), c.expected) << c.w << "x" << c.h;
}

// Starts each test with one ordinary display and no virtual ones, and wires the fakes into the
// environment that creation works from.
struct VirtualFixture : ::testing::Test {
  VirtualFixture() : platform(displays) {
    displays.active = {raw_display(1, 0, 0, 1920, 1080, 1920, 1080, 60)};
    displays.main_number = 1;
    env.enumerator = &displays;
    env.platform = &platform;
    env.keeper = keeper;
    // Short times keep a failed wait brief while still leaving room for many polls.
    env.appear_timeout = 300ms;
    env.appear_poll = 10ms;
  }
  // Must stay declared before platform, whose constructor takes a reference to it. Members are
  // built in declaration order, whatever the initializer list says.
  FakeEnumerator displays;
  FakeVirtualPlatform platform;
  std::shared_ptr<FakeKeeper> keeper = std::make_shared<FakeKeeper>();
  // Holds plain pointers to displays and platform, so it must not be used after they are gone.
  VirtualDisplayEnv env;
  // Declared last so that the handles are destroyed first, while the platform and displays behind
  // them still exist.
  std::vector<VirtualDisplayHandle> handles;
};

// A requested rate of 0 goes through the same clamping and is reported as 60. Points and pixels
// match on a virtual display, hence scale 1.0, and the name is made from the size.
TEST_F(VirtualFixture, MadeDisplayIsDescribedAsVirtual) {
  auto made = create_virtual_display(env, handles, 1600, 900, 0);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "Virtual 1600x900");
  EXPECT_TRUE(made->is_virtual);
  EXPECT_DOUBLE_EQ(made->scale, 1.0);
  EXPECT_EQ(made->pixel_width, 1600u);
  EXPECT_EQ(made->pixel_height, 900u);
  EXPECT_DOUBLE_EQ(made->refresh_hz, 60);
  ASSERT_EQ(handles.size(), 1u);
  // The handle and the returned description must name the same display, because removal looks a
  // handle up by this id.
  EXPECT_EQ(display_id(handles[0].cg_id()), made->id);
  EXPECT_EQ(keeper->held_now().size(), 1u);
}

TEST_F(VirtualFixture, ThirdIsRefusedAndMakesNothing) {
  ASSERT_TRUE(create_virtual_display(env, handles, 1280, 720, 60));
  ASSERT_TRUE(create_virtual_display(env, handles, 1280, 720, 60));
  auto third = create_virtual_display(env, handles, 1280, 720, 60);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "At most two virtual displays per host.");
  // Still two requests: the limit is checked before the platform is asked, so a refused display is
  // never made and has to be undone.
  EXPECT_EQ(platform.requests.size(), 2u);
  // The refused attempt takes no hold either.
  EXPECT_EQ(keeper->held_now().size(), 2u);
}

// Creation can fail before the platform makes a display or after, when the display does not come
// up as asked. In the later failures the message gives the size last seen, 0x0 if the display
// never appeared within the timeout.
TEST(VirtualDisplayCreation, Failures) {
  struct Case {
    const char* what;
    std::function<void(FakeVirtualPlatform&)> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"platform without monitors", [](FakeVirtualPlatform& p) { p.is_supported = false; },
       "not supported on this platform: RandR 1.5 monitors are not available on this X server"},
      {"platform refuses", [](FakeVirtualPlatform& p) { p.fail_with = "virtual display was not created (X error 8)"; },
       "virtual display was not created (X error 8)"},
      {"never appears", [](FakeVirtualPlatform& p) { p.appear = false; },
       "virtual display 1073741825 came up as 0x0 instead of 1280x720"},
      {"appears at another size", [](FakeVirtualPlatform& p) { p.appear_size = std::make_pair(1024.0, 768.0); },
       "virtual display 1073741825 came up as 1024x768 instead of 1280x720"},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each case also restart the display numbering, which the exact number
    // 1073741825 in the messages depends on.
    FakeEnumerator displays;
    displays.active = {raw_display(1, 0, 0, 1920, 1080, 1920, 1080, 60)};
    FakeVirtualPlatform platform(displays);
    c.arrange(platform);
    auto keeper = std::make_shared<FakeKeeper>();
    VirtualDisplayEnv env{&displays, &platform, keeper, 300ms, 10ms};
    std::vector<VirtualDisplayHandle> list;
    auto made = create_virtual_display(env, list, 1280, 720, 60);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().message(), c.text) << c.what;
    // The handle joins the caller's list only on success, so a failure does not use up one of the
    // two places.
    EXPECT_TRUE(list.empty()) << c.what;
    // A display that was made is removed again, and no hold is left for good.
    EXPECT_TRUE(displays.virtuals.empty()) << c.what;
    // A hold may be released a little after the failure is returned, so this polls for up to five
    // seconds. A case that took no hold passes straight through.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!keeper->held_now().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(keeper->held_now().empty()) << c.what;
  }
}

// Removal works by display id. An unknown id changes nothing, and a known one removes that handle
// and display and leaves the other alone.
TEST_F(VirtualFixture, RemovalDropsOnlyTheNamedDisplayAndReleasesItsHoldLater) {
  auto first = create_virtual_display(env, handles, 1280, 720, 60);
  auto second = create_virtual_display(env, handles, 1920, 1080, 60);
  ASSERT_TRUE(first && second);
  remove_virtual_display(handles, "cg-424242");
  EXPECT_EQ(handles.size(), 2u);
  // The returned description has its own id, so it can still be compared after the display is
  // removed.
  remove_virtual_display(handles, first->id);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(display_id(handles[0].cg_id()), second->id);
  ASSERT_EQ(platform.removed.size(), 1u);
  EXPECT_EQ(display_id(platform.removed[0]), first->id);
  // The display is gone at once; its hold only after the delay.
  EXPECT_EQ(keeper->held_now().size(), 2u);
  // Waits for the delayed release by polling, so the test does not depend on the exact delay, only
  // on it being under five seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (keeper->held_now().size() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // The hold that remains is number 2, the one taken for the second display, so the release did
  // not hit the wrong one.
  EXPECT_EQ(keeper->held_now(), std::vector<std::uint32_t>{2});
}

// The hold is optional: when the keeper refuses, creation still succeeds and the handle records
// assertion id 0 to mean that nothing is held.
TEST_F(VirtualFixture, NoHoldStillMakesTheDisplay) {
  keeper->refuse = true;
  auto made = create_virtual_display(env, handles, 1280, 720, 60);
  ASSERT_TRUE(made);
  EXPECT_EQ(handles[0].assertion_id(), 0u);
}

// A reason is given only where there is one to give.
TEST(VirtualSupport, Json) {
  // An error result turns into supported false, with the error's text as the reason.
  EXPECT_EQ(base::dump_json(virtual_support_json(base::Err{std::string(kVirtualSupportReason)})),
            R"({"supported":false,"reason":"this X server has no RandR 1.5 monitors"})");
  // On success the reason key stays in the output as null, so a reader finds the same two keys in
  // both cases.
  EXPECT_EQ(base::dump_json(virtual_support_json(base::ok_result)), R"({"supported":true,"reason":null})");
}

}  // namespace
}  // namespace tr::display
