// The host's collaboration windows in the real GTK shell under a virtual
// display: the overlay covers the monitor and lets every click through to the
// window below it; the bubble sits near the lower right corner.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
#include <X11/Xutil.h>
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

// The desktop's colour in the tests: what a window over it must leave seen.
constexpr unsigned long kDesk = 0x3050d0;

// A plain X client window covering the screen, below everything mapped later.
struct ClientBelow {
  ClientBelow() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kScreenW, kScreenH, 0, 0, kDesk);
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
  // What the screen shows at (x, y), as 0xRRGGBB.
  unsigned long shows(int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0UL;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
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
  // A page that covers the whole overlay, drawn over the desktop.
  webkit_web_view_load_html(shell->web_view("collab-ov-s1"), "<html style='background:#102030'></html>",
                            ((*bridge)->origin() + "/cover").c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (below.shows(800, 500) == kDesk && std::chrono::steady_clock::now() < until)
    turn_main_loop(std::chrono::milliseconds(50));
  ASSERT_NE(below.shows(800, 500), kDesk) << "the overlay's page is not shown";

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

// Where no compositing manager blends windows (a plain X server, as here), a
// see-through overlay would be drawn black over the whole desktop: it shows
// only what its page draws, and the desktop stays seen everywhere else.
TEST(CollabWindows, WithoutACompositorTheOverlayShowsOnlyItsStrokes) {
  ASSERT_TRUE(testing::open_test_display());
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "this test needs a screen without compositing";
  BridgeOptions options;
  options.assets = &placeholder_assets();
  auto bridge = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
    reply(InvokeOutcome{true, "null"});
  });
  ASSERT_TRUE(bridge) << bridge.error();
  auto shell = std::make_unique<Shell>(**bridge, ShellOptions{});
  ShellCollabWindows windows(*shell);
  ClientBelow below;
  ASSERT_NE(below.display, nullptr);

  using R = base::Result<void, std::string>;
  auto opened = from_bridge_thread<R>([&] { return collab_host::open_collab_host_surfaces(windows, "ink", false); });
  ASSERT_TRUE(opened) << opened.error();
  WebKitWebView* view = shell->web_view("collab-ov-ink");
  ASSERT_NE(view, nullptr);
  // A page of one stroke: a magenta band across the screen, nothing else.
  webkit_web_view_load_html(view,
                            "<html style='background:transparent'><body style='margin:0;background:transparent'>"
                            "<div style='position:fixed;left:0;top:480px;width:100%;height:40px;background:#ff00ff'>"
                            "</div></body></html>",
                            ((*bridge)->origin() + "/ink").c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (below.shows(800, 500) != 0xff00ff && std::chrono::steady_clock::now() < until)
    turn_main_loop(std::chrono::milliseconds(50));
  EXPECT_EQ(below.shows(800, 500), 0xff00ffUL) << "the stroke is not shown";

  const struct {
    int x, y;
    unsigned long want;
  } points[] = {
      {5, 500, 0xff00ff}, {1595, 500, 0xff00ff}, {800, 481, 0xff00ff},  // the stroke, end to end
      {800, 470, kDesk},  {800, 530, kDesk},                            // just off it
      {10, 10, kDesk},    {1590, 10, kDesk},     {10, 990, kDesk},     {1590, 990, kDesk}, {800, 200, kDesk},
  };
  for (const auto& p : points)
    EXPECT_EQ(below.shows(p.x, p.y), p.want)
        << "at " << p.x << "," << p.y << std::hex << ": 0x" << below.shows(p.x, p.y);
  // The pointer still passes through the stroke itself.
  EXPECT_TRUE(below.click_reaches(800, 500));

  from_bridge_thread<int>([&] {
    collab_host::close_collab_host_surfaces(windows, "ink");
    return 0;
  });
  turn_main_loop(std::chrono::milliseconds(200));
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
  // The windows are the self-test's own; no session of the value exists, so
  // the pages in them are refused a link and nobody has joined it.
  EXPECT_EQ(*line, R"(windows=["collab-bubble-abc1", "collab-ov-abc1"] links=0 joined=[])");
}

}  // namespace
}  // namespace tr::app
