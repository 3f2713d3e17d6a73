/*
 * Checks the host's two windows per session, the overlay and the chat bubble, against a fake
 * shell. The session id is reduced to a key, the key becomes part of each window label, and the
 * label decides whether a window already exists and which one to close. Positions and sizes are
 * worked out from the primary monitor. The last tests cover the one-line self-test report, which
 * joins the shell's windows with the state's links and participants.
 */
#include "tr/collab_host/surfaces.hpp"

#include <gtest/gtest.h>

#include "fake_window_shell.hpp"
#include "recording_emitter.hpp"

namespace tr::collab_host {
namespace {

using test::FakeWindowShell;

// Several ids can share one key: "abc1" and "ab c/1" both give "abc1". An id with no usable
// character gives an empty key, and the labels are then the bare prefixes.
TEST(SurfacesTest, WindowKeyKeepsAsciiLettersDigitsAndDash) {
  struct Case {
    std::string id;
    std::string key;
  } cases[] = {
      {"abc1", "abc1"},           {"ab c/1", "abc1"}, {"Sess-42_x.y", "Sess-42xy"},
      {"caf\xc3\xa9-9", "caf-9"},  // a non-ASCII letter goes too
      {"/ _.\xc3\xa9", ""},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(collab_window_key(c.id), c.key);
    EXPECT_EQ(overlay_label(c.id), "collab-ov-" + c.key);
    EXPECT_EQ(bubble_label(c.id), "collab-bubble-" + c.key);
  }
}

// Monitor values are divided by the scale. For 2880 by 1800 at scale 2 the overlay is 1440 by 900.
// The bubble's left edge lies 340 before the right side (1440 - 340 = 1100) and its top 320 above
// the bottom (900 - 320 = 580).
TEST(SurfacesTest, GeometryFollowsTheMonitor) {
  struct Case {
    const char* name;
    CollabMonitor monitor;
    double ov_x, ov_y, ov_w, ov_h;
    double bubble_x, bubble_y;
  } cases[] = {
      {"retina at origin", {0, 0, 2880, 1800, 2}, 0, 0, 1440, 900, 1100, 580},
      {"plain full HD", {0, 0, 1920, 1080, 1}, 0, 0, 1920, 1080, 1580, 760},
      // The bubble ignores the monitor's position; the overlay does not.
      {"offset monitor", {2880, 200, 2880, 1800, 2}, 1440, 100, 1440, 900, 1100, 580},
      {"fractional scale", {0, 0, 3000, 2000, 1.5}, 0, 0, 2000, 2000.0 / 1.5, 1660, 2000.0 / 1.5 - 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id loses its space in both the label and the query, while the name is percent-encoded as
    // UTF-8, so its "&" cannot start a new query field.
    auto ov = overlay_spec("s 1", c.monitor, "Ana's PC & 网");
    EXPECT_EQ(ov.label, "collab-ov-s1");
    // The name travels whole in the page's query, whatever it holds.
    EXPECT_EQ(ov.url, "src/features/collab/host/index.html?collab=overlay&s=s1&n=Ana%27s%20PC%20%26%20%E7%BD%91");
    EXPECT_EQ(ov.title, "Tovak Remote annotations");
    EXPECT_DOUBLE_EQ(ov.x, c.ov_x);
    EXPECT_DOUBLE_EQ(ov.y, c.ov_y);
    EXPECT_DOUBLE_EQ(ov.width, c.ov_w);
    EXPECT_DOUBLE_EQ(ov.height, c.ov_h);
    // The overlay shows on all workspaces and does not take the focus; the bubble below is the
    // reverse, and also has a shadow.
    EXPECT_TRUE(ov.transparent && ov.always_on_top && ov.all_workspaces);
    EXPECT_FALSE(ov.decorations || ov.resizable || ov.shadow || ov.focused);

    auto bubble = bubble_spec("s 1", c.monitor, "Ana's PC & 网");
    EXPECT_EQ(bubble.label, "collab-bubble-s1");
    EXPECT_EQ(bubble.url, "src/features/collab/host/index.html?collab=bubble&s=s1&n=Ana%27s%20PC%20%26%20%E7%BD%91");
    EXPECT_EQ(bubble.title, "Tovak Remote chat");
    EXPECT_DOUBLE_EQ(bubble.x, c.bubble_x);
    EXPECT_DOUBLE_EQ(bubble.y, c.bubble_y);
    EXPECT_DOUBLE_EQ(bubble.width, 320);
    EXPECT_DOUBLE_EQ(bubble.height, 260);
    EXPECT_TRUE(bubble.transparent && bubble.always_on_top && bubble.shadow && bubble.focused);
    EXPECT_FALSE(bubble.decorations || bubble.resizable || bubble.all_workspaces);
  }
}

// The expected list also fixes the order: the monitor is asked for once per new window, and only
// the overlay is made to ignore the cursor.
TEST(SurfacesTest, OpeningMakesEachWindowOnce) {
  FakeWindowShell shell;
  ASSERT_TRUE(open_collab_host_surfaces(shell, "abc1", true, "PC"));
  // Its key matches the first call's, so both windows are found and no request is added to the
  // list.
  ASSERT_TRUE(open_collab_host_surfaces(shell, "ab c/1", true, "PC"));  // the same key
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"monitor", "create collab-ov-abc1", "ignore collab-ov-abc1 on",
                                                   "monitor", "create collab-bubble-abc1"}));
  shell.calls.clear();
  ASSERT_TRUE(open_collab_host_surfaces(shell, "abc1", false, "PC"));
  EXPECT_TRUE(shell.calls.empty()) << "an existing overlay is left alone";
  close_collab_host_surfaces(shell, "abc1");
  // Closing looks for each window first, so the second call sends no request.
  close_collab_host_surfaces(shell, "abc1");  // nothing left: nothing asked
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"close collab-ov-abc1", "close collab-bubble-abc1"}));
}

// Opening stops at the first error and passes its text on unchanged. What was made before the
// error stays open, as `left_open` shows: after a click-through failure the overlay remains and no
// bubble is made.
TEST(SurfacesTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeWindowShell&)> arrange;
    bool bubble;
    std::string error;
    std::vector<std::string> left_open;
  } cases[] = {
      {"no monitor", [](FakeWindowShell& s) { s.monitor.reset(); }, true, "no monitor", {}},
      {"monitor query fails", [](FakeWindowShell& s) { s.monitor_error = "gdk says no"; }, false, "gdk says no", {}},
      {"creation fails", [](FakeWindowShell& s) { s.create_error = "no visual"; }, true, "no visual", {}},
      {"click-through fails, the window stays",
       [](FakeWindowShell& s) { s.ignore_error = "no shape"; },
       true,
       "no shape",
       {"collab-ov-x"}},
      {"no monitor for the bubble after an overlay",
       [](FakeWindowShell& s) {
         // With the overlay already present its step is skipped, so the missing monitor is first
         // noticed when the bubble needs it.
         s.windows.push_back(overlay_spec("x", CollabMonitor{0, 0, 10, 10, 1}, "PC"));
         s.monitor.reset();
       },
       true,
       "no monitor",
       {"collab-ov-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindowShell shell;
    c.arrange(shell);
    auto r = open_collab_host_surfaces(shell, "x", c.bubble, "PC");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(shell.window_labels(), c.left_open);
  }
}

TEST(SurfacesTest, SelftestLine) {
  struct Case {
    std::vector<std::string> windows;
    std::size_t links;
    std::vector<std::string> joined;
    std::string line;
  } cases[] = {
      {{}, 0, {}, "TR_COLLAB_SELFTEST windows=[] links=0 joined=[]"},
      {{"collab-ov-a", "collab-bubble-a"},
       2,
       {"This computer"},
       R"(TR_COLLAB_SELFTEST windows=["collab-ov-a", "collab-bubble-a"] links=2 joined=["This computer"])"},
      {{},
       1,
       {"say \"hi\"", "back\\slash", "tab\there"},
       R"(TR_COLLAB_SELFTEST windows=[] links=1 joined=["say \"hi\"", "back\\slash", "tab\u0009here"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(selftest_line(c.windows, c.links, c.joined), c.line);
}

TEST(SurfacesTest, SelftestSnapshot) {
  auto emitter = std::make_shared<test::RecordingEmitter>();
  CollabEnv env = test::quiet_env(emitter);
  FakeWindowShell shell;
  // Labels of other windows, which must not show up in the report.
  shell.extra_labels = {"main", "viewer-s-1"};
  std::string line;
  auto out = [&](const std::string& l) { line = l; };
  collab_selftest_snapshot(env, shell, "nobody", out);
  EXPECT_EQ(line, "TR_COLLAB_SELFTEST windows=[] links=0 joined=[]");

  ::unsetenv("TR_DEVICE_NAME");
  ASSERT_TRUE(open_collab_host_surfaces(shell, "s/1", true, "PC"));
  ASSERT_TRUE(open_collab_session(env, "other", 3));
  ASSERT_TRUE(open_collab_session(env, "s/1", 2));
  // The link count covers the whole state: one link in "other" and one in "s/1" make 2. Only the
  // host is listed as joined, because the pages sent no Join.
  collab_selftest_snapshot(env, shell, "s/1", out);
  EXPECT_EQ(line,
            R"(TR_COLLAB_SELFTEST windows=["collab-ov-s1", "collab-bubble-s1"] links=2 joined=["This computer"])");
  // The session is looked up by the value itself, not by its window key.
  collab_selftest_snapshot(env, shell, "s1", out);
  // The windows still match, because "s/1" and "s1" share a key, but no session has the id "s1",
  // so nobody is listed as joined.
  EXPECT_EQ(line, R"(TR_COLLAB_SELFTEST windows=["collab-ov-s1", "collab-bubble-s1"] links=2 joined=[])");
}

}  // namespace
}  // namespace tr::collab_host
