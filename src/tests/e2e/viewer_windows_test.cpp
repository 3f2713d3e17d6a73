// Per-display viewer windows in the real GTK shell under a virtual display,
// asked for from another thread as the bridge does.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge.hpp"
#include "gtk_test_display.hpp"
#include "linux_viewer_windows.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::app {
const AssetTableData& placeholder_assets();

namespace {

using testing::from_bridge_thread;

TEST(ViewerWindows, OpenFocusReopenAndDetach) {
  ASSERT_TRUE(testing::open_test_display());
  BridgeOptions options;
  options.assets = &placeholder_assets();
  auto bridge = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
    reply(InvokeOutcome{true, "null"});
  });
  ASSERT_TRUE(bridge) << bridge.error();
  auto shell = std::make_unique<Shell>(**bridge, ShellOptions{});
  ShellViewerWindows windows(*shell);

  using R = base::Result<void, std::string>;
  // Each request runs on a second thread while this one turns the GTK main loop, so work handed
  // over to that loop can finish before the answer is read.
  auto open = [&](std::string title, std::optional<std::uint64_t> monitor) {
    return from_bridge_thread<R>(
        [&, title, monitor] { return display::open_display_window(windows, "s1", "cg-2", title, monitor); });
  };
  // Session "s1" and display "cg-2" make the label "viewer-s1-cg-2", the key for every lookup
  // below.
  ASSERT_TRUE(open("Display 2", 0u));
  GtkWidget* window = shell->window("viewer-s1-cg-2");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Display 2");
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  // At 40,40 this size ends at 1320 by 840, inside the 1600 by 1000 test screen.
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  EXPECT_EQ(x, 40) << "the monitor's corner and 40";
  EXPECT_EQ(y, 40);
  const std::string uri = webkit_web_view_get_uri(shell->web_view("viewer-s1-cg-2"));
  EXPECT_NE(uri.find("/index.html?screen=viewer&session=s1&display=cg-2&window=viewer-s1-cg-2"), std::string::npos)
      << uri;

  // Asked again: the same window, brought forward, keeping its title.
  ASSERT_TRUE(open("Other", std::nullopt));
  // Comparing pointers shows that no second window took over the label.
  EXPECT_EQ(shell->window("viewer-s1-cg-2"), window);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Display 2");

  // Closed by the user, it opens again.
  gtk_widget_destroy(window);
  // The label is free as soon as the widget is destroyed. `window` now dangles, so the checks
  // below look the window up afresh.
  EXPECT_EQ(shell->window("viewer-s1-cg-2"), nullptr);
  ASSERT_TRUE(open("Again", std::nullopt));
  ASSERT_NE(shell->window("viewer-s1-cg-2"), nullptr);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(shell->window("viewer-s1-cg-2")))), "Again");

  auto monitors = from_bridge_thread<base::Result<std::vector<display::ShellMonitor>, std::string>>(
      [&] { return windows.monitors(); });
  ASSERT_TRUE(monitors);
  // The virtual display is one screen at the origin, which is why the first window's expected
  // corner is 0 + 40.
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_DOUBLE_EQ((*monitors)[0].scale_factor, 1.0);

  // `windows` refers to the shell and outlives the reset below, so it is detached first; a later
  // request then gets an error as its answer.
  windows.detach();
  auto closed = open("Late", std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "the desktop shell is closed");
  // The shell was built on the bridge, so it goes first.
  shell.reset();
  bridge->reset();
}

}  // namespace
}  // namespace tr::app
