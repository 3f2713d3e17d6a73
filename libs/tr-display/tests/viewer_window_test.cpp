// Per-display viewer windows through a fake shell.

#include "tr/display/viewer_window.hpp"

#include <gtest/gtest.h>

#include "fake_displays.hpp"

namespace tr::display {
namespace {

using testing::FakeShell;

// A window is identified by its label, built from session and display id. Opening the same pair
// again focuses the existing window and succeeds, and the new title and monitor index have no
// effect on it.
TEST(ViewerWindow, OpensOnceThenFocuses) {
  FakeShell shell;
  // Each monitor is x, y and scale, with the position in physical pixels.
  shell.monitor_list = {{0, 0, 1}, {3840, 0, 2}};
  ASSERT_TRUE(open_display_window(shell, "s1", "cg-2", "Display 2", std::nullopt));
  ASSERT_TRUE(open_display_window(shell, "s1", "cg-2", "Other title", 1));
  ASSERT_EQ(shell.built.size(), 1u);
  EXPECT_EQ(shell.focused, std::vector<std::string>{"viewer-s1-cg-2"});
  // Fields not set here keep their defaults, so the comparison also shows that no position is set
  // when no monitor is given.
  ViewerWindowSpec expected;
  expected.label = "viewer-s1-cg-2";
  expected.url = "index.html?screen=viewer&session=s1&display=cg-2";
  expected.title = "Display 2";
  EXPECT_EQ(shell.built[0], expected);
  // The same display in another session is another window.
  ASSERT_TRUE(open_display_window(shell, "s2", "cg-2", "Display 2", std::nullopt));
  EXPECT_EQ(shell.built.size(), 2u);
}

// The position is the monitor's origin divided by its scale, plus 40 on each axis: 3840 / 2 + 40 =
// 1960 and 0 / 2 + 40 = 40. An index past the end of the list is no error; the window opens
// without a position.
TEST(ViewerWindow, Placement) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> monitor;
    std::optional<std::pair<double, double>> position;
  };
  const Case cases[] = {
      {"no monitor: the system places it", std::nullopt, std::nullopt},
      {"second monitor at scale 2", 1u, std::make_pair(1960.0, 40.0)},
      {"first monitor", 0u, std::make_pair(40.0, 40.0)},
      {"index past the end", 7u, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    shell.monitor_list = {{0, 0, 1}, {3840, 0, 2}};
    ASSERT_TRUE(open_display_window(shell, "s", "cg-1", "t", c.monitor)) << c.what;
    // Must hold before built[0] is read below.
    ASSERT_EQ(shell.built.size(), 1u) << c.what;
    EXPECT_EQ(shell.built[0].position, c.position) << c.what;
    EXPECT_DOUBLE_EQ(shell.built[0].width, 1280) << c.what;
    EXPECT_DOUBLE_EQ(shell.built[0].min_height, 320) << c.what;
  }
}

// Ids become part of the window's label and address, so characters with a meaning there are
// refused: "s1&x=1" would add a query parameter. Failures from the shell come back with their text
// unchanged.
TEST(ViewerWindow, Refusals) {
  struct Case {
    const char* what;
    std::string session, display;
    // Sets up the failure in a fresh shell, so one case cannot affect the next.
    std::function<void(FakeShell&)> arrange;
    // Given only in the monitor list case, since the list matters only when a monitor is asked
    // for.
    std::optional<std::uint64_t> monitor;
    std::string text;
  };
  const Case cases[] = {
      {"slash in the session id", "s/1", "cg-1", [](FakeShell&) {}, std::nullopt, "Invalid session or display id."},
      {"space in the display id", "s1", "cg 1", [](FakeShell&) {}, std::nullopt, "Invalid session or display id."},
      {"ampersand would change the address", "s1&x=1", "cg-1", [](FakeShell&) {}, std::nullopt,
       "Invalid session or display id."},
      {"shell lookup fails", "s1", "cg-1", [](FakeShell& s) { s.fail = "no event loop"; }, std::nullopt,
       "no event loop"},
      {"monitor list fails", "s1", "cg-1", [](FakeShell& s) { s.monitors_fail = "no monitors"; }, 0u, "no monitors"},
      {"build fails", "s1", "cg-1", [](FakeShell& s) { s.fail_build = "window failed"; }, std::nullopt,
       "window failed"},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    c.arrange(shell);
    auto r = open_display_window(shell, c.session, c.display, "t", c.monitor);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
    // A refusal at any stage leaves no window recorded.
    EXPECT_TRUE(shell.built.empty()) << c.what;
  }
  FakeShell shell;
  // The id check looks for forbidden characters and sets no minimum length, so an empty id is
  // accepted.
  EXPECT_TRUE(open_display_window(shell, "", "", "t", std::nullopt)) << "empty ids pass";
}

}  // namespace
}  // namespace tr::display
