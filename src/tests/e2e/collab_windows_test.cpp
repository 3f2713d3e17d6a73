// The host's collaboration windows in the real GTK shell under a virtual
// display: the overlay covers the monitor and lets every click through to the
// window below it; the bubble sits near the lower right corner.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge.hpp"
#include "gtk_test_display.hpp"
#include "linux_collab_windows.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/xvfb.hpp"
// Xlib's macros (None, Status, Bool) clash with the headers above; it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tr::app {
const AssetTableData& placeholder_assets();

namespace {

constexpr int kScreenW = testing::kTestScreenWidth, kScreenH = testing::kTestScreenHeight;
using testing::from_bridge_thread;

void turn_main_loop(std::chrono::milliseconds for_how_long) {
  const auto until = std::chrono::steady_clock::now() + for_how_long;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {}
    g_usleep(2000);
  }
}

// A plain X client window covering the screen, below everything mapped later.
struct ClientBelow {
  ClientBelow() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kScreenW, kScreenH, 0, 0, 0);
    XSelectInput(display, window, ButtonPressMask | ExposureMask);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~ClientBelow() {
    if (display != nullptr) XCloseDisplay(display);
  }
  // Clicks at (x, y) through XTest and says whether this window got the press.
  bool click_reaches(int x, int y) {
    XEvent ev;
    while (XPending(display) > 0) XNextEvent(display, &ev);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      turn_main_loop(std::chrono::milliseconds(20));
      while (XPending(display) > 0) {
        XNextEvent(display, &ev);
        if (ev.type == ButtonPress && ev.xbutton.window == window) return true;
      }
    }
    return false;
  }
  Display* display = nullptr;
  Window window = 0;
};

TEST(CollabWindows, OverlayLetsClicksThroughAndBubbleSitsInTheCorner) {
  ASSERT_TRUE(testing::open_test_display());
  BridgeOptions options;
  options.assets = &placeholder_assets();
  auto bridge = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
    reply(InvokeOutcome{true, "null"});
  });
  ASSERT_TRUE(bridge) << bridge.error();
  auto shell = std::make_unique<Shell>(**bridge, ShellOptions{});
  std::vector<std::string> closed;
  shell->set_on_window_closed([&](const std::string& label) { closed.push_back(label); });
  ShellCollabWindows windows(*shell);

  ClientBelow below;
  ASSERT_NE(below.display, nullptr);
  int major = 0, minor = 0, event = 0, error = 0;
  ASSERT_TRUE(XTestQueryExtension(below.display, &event, &error, &major, &minor));
  EXPECT_TRUE(below.click_reaches(800, 500)) << "nothing above it yet";

  using R = base::Result<void, std::string>;
  auto opened = from_bridge_thread<R>([&] { return collab_host::open_collab_host_surfaces(windows, "s 1", true); });
  ASSERT_TRUE(opened) << opened.error();
  GtkWidget* overlay = shell->window("collab-ov-s1");
  GtkWidget* bubble = shell->window("collab-bubble-s1");
  ASSERT_NE(overlay, nullptr);
  ASSERT_NE(bubble, nullptr);
  turn_main_loop(std::chrono::milliseconds(500));

  int x = -1, y = -1, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(overlay), &x, &y);
  gtk_window_get_size(GTK_WINDOW(overlay), &w, &h);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(w, kScreenW);
  EXPECT_EQ(h, kScreenH);
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(overlay)));
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(overlay)));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(overlay)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(overlay)), "Tovak Remote annotations");
  EXPECT_TRUE(gtk_widget_get_app_paintable(overlay));

  gtk_window_get_position(GTK_WINDOW(bubble), &x, &y);
  gtk_window_get_size(GTK_WINDOW(bubble), &w, &h);
  EXPECT_EQ(x, kScreenW - 340);
  EXPECT_EQ(y, kScreenH - 320);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 260);
  EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(bubble)));

  // The overlay covers (800, 500), yet the click reaches the window below.
  EXPECT_TRUE(below.click_reaches(800, 500));
  // With its input shape back, the same click stops at the overlay: the
  // check above sees the pass-through, not an overlay that is not there.
  ASSERT_TRUE(from_bridge_thread<R>([&] { return windows.set_ignore_cursor_events("collab-ov-s1", false); }));
  turn_main_loop(std::chrono::milliseconds(200));
  EXPECT_FALSE(below.click_reaches(800, 500));
  ASSERT_TRUE(from_bridge_thread<R>([&] { return windows.set_ignore_cursor_events("collab-ov-s1", true); }));
  turn_main_loop(std::chrono::milliseconds(200));
  EXPECT_TRUE(below.click_reaches(800, 500));

  auto labels = from_bridge_thread<std::vector<std::string>>([&] { return windows.window_labels(); });
  EXPECT_EQ(labels, (std::vector<std::string>{"collab-bubble-s1", "collab-ov-s1"}));

  from_bridge_thread<int>([&] {
    collab_host::close_collab_host_surfaces(windows, "s1");
    return 0;
  });
  turn_main_loop(std::chrono::milliseconds(200));
  EXPECT_EQ(shell->window("collab-ov-s1"), nullptr);
  EXPECT_EQ(shell->window("collab-bubble-s1"), nullptr);
  EXPECT_EQ(closed, (std::vector<std::string>{"collab-ov-s1", "collab-bubble-s1"}));

  windows.detach();
  shell.reset();
  bridge->reset();
}

// The program itself, started with TR_COLLAB_SELFTEST: it opens both windows
// of the session and, six seconds later, prints its line on standard error.
TEST(CollabWindows, ProgramSelftestPrintsItsLine) {
  ASSERT_TRUE(testing::open_test_display());
  const std::string program = std::string(TR_BINARY_DIR) + "/src/tovak-remote";
  testsupport::TempDir home("tr-collab-selftest");
  const std::filesystem::path runtime = home.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  testsupport::ChildProcess app(
      {"/bin/sh", "-c", "exec \"$0\" 2>&1", program},
      {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
       "TR_RDV=off", "TR_COLLAB_SELFTEST=ab c/1", "ASAN_OPTIONS=detect_leaks=0"});
  auto line = app.line_starting("TR_COLLAB_SELFTEST ", std::chrono::seconds(90));
  ASSERT_TRUE(line) << "no self-test line";
  // The pages of the embedded front end may have opened links of their own;
  // no session of the value itself exists, so nobody has joined it.
  EXPECT_TRUE(line->starts_with(R"(windows=["collab-bubble-abc1", "collab-ov-abc1"] links=)")) << *line;
  EXPECT_TRUE(line->ends_with(" joined=[]")) << *line;
}

}  // namespace
}  // namespace tr::app
