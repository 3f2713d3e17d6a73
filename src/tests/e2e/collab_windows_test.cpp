// The host's collaboration windows in the real GTK shell under a virtual
// display: the overlay covers the monitor and lets every click through to the
// window below it; the bubble sits near the lower right corner. Both stay cut
// to what their page draws as a compositing manager starts or stops.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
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
#include <X11/keysym.h>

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

// Turns the main loop until `done` or the bound; whether it came.
bool turn_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    turn_main_loop(std::chrono::milliseconds(50));
  }
  return true;
}

// The desktop's colour in the tests: what a window over it must leave seen.
constexpr unsigned long kDesk = 0x3050d0;

// A compositing manager on the test display, from start() to stop().
class Compositor {
 public:
  ~Compositor() { (void)stop(); }
  // Both wait until GDK has seen the change.
  bool start() {
    process_ =
        std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"xcompmgr"}, std::vector<std::string>{});
    return process_->pid() > 0 && turn_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); });
  }
  bool stop() {
    if (process_ != nullptr) {
      ::kill(process_->pid(), SIGKILL);
      process_.reset();
    }
    return turn_until([] { return !gdk_screen_is_composited(gdk_screen_get_default()); });
  }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
};

// A plain X client window covering the screen, below everything mapped later.
struct ClientBelow {
  ClientBelow() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kScreenW, kScreenH, 0, 0, kDesk);
    XSelectInput(display, window, ButtonPressMask | KeyPressMask | ExposureMask);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~ClientBelow() {
    if (display != nullptr) XCloseDisplay(display);
  }
  // Clicks at (x, y) and leaves the pointer there.
  void click(int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  // Clicks at (x, y) through XTest and says whether this window got the press.
  bool click_reaches(int x, int y) {
    return gets(ButtonPress, [&] { click(x, y); });
  }
  // Types one key where the keyboard goes and says whether this window got it.
  bool key_reaches(KeySym key) {
    return gets(KeyPress, [&] {
      const KeyCode code = XKeysymToKeycode(display, key);
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      XSync(display, False);
    });
  }
  // Whether this window gets an event of `type` within 2 s of `act`.
  bool gets(int type, const std::function<void()>& act) {
    XEvent ev;
    while (XPending(display) > 0) XNextEvent(display, &ev);
    act();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      turn_main_loop(std::chrono::milliseconds(20));
      while (XPending(display) > 0) {
        XNextEvent(display, &ev);
        if (ev.type == type && ev.xany.window == window) return true;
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

// Saves what the screen shows under build/test/artifacts/<name>.png, for a
// failure's message: where it went, or why it did not.
std::string save_screen(const std::string& name) {
  const std::filesystem::path shot = std::filesystem::path(TR_BINARY_DIR) / "artifacts" / (name + ".png");
  std::error_code ec;
  std::filesystem::create_directories(shot.parent_path(), ec);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, kScreenW, kScreenH);
  if (pixels == nullptr) return "the screen could not be read";
  const bool saved = gdk_pixbuf_save(pixels, shot.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved ? "the screen is in " + shot.string() : "the screen could not be saved";
}

struct Point {
  int x, y;
  unsigned long want;
};

// The points that do not show what they should, as "x,y: 0x… (want 0x…)"; empty when all do.
std::string wrong_points(ClientBelow& screen, const std::vector<Point>& points) {
  std::ostringstream out;
  for (const auto& p : points) {
    const unsigned long got = screen.shows(p.x, p.y);
    if (got != p.want)
      out << p.x << "," << p.y << ": 0x" << std::hex << got << " (want 0x" << p.want << std::dec << ") ";
  }
  return out.str();
}

// A shell with the collaboration windows, over the placeholder page.
struct CollabShell {
  CollabShell() {
    BridgeOptions options;
    options.assets = &placeholder_assets();
    auto started = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
      reply(InvokeOutcome{true, "null"});
    });
    if (!started) return;
    bridge = std::move(*started);
    shell = std::make_unique<Shell>(*bridge, ShellOptions{});
    windows = std::make_unique<ShellCollabWindows>(*shell);
  }
  ~CollabShell() {
    if (windows == nullptr) return;
    for (const auto& label : windows->window_labels()) (void)windows->close_window(label);
    turn_main_loop(std::chrono::milliseconds(200));
    windows->detach();
    windows.reset();
    shell.reset();
    bridge.reset();
  }
  base::Result<void, std::string> open(const std::string& session, bool bubble) {
    return testing::from_bridge_thread<base::Result<void, std::string>>(
        [&] { return collab_host::open_collab_host_surfaces(*windows, session, bubble, "PC"); });
  }
  // Shows `html` in the window's view, as its page; whether it is the page
  // the view has loaded. The window opens with the program's own page still
  // loading: that navigation ends first, so the two cannot race and the
  // checks after this see this page, never the program's.
  bool load(const std::string& label, const std::string& html) {
    WebKitWebView* view = shell->web_view(label);
    if (view == nullptr || !turn_until([&] { return !webkit_web_view_is_loading(view); })) return false;
    const std::string uri = bridge->origin() + "/page";
    webkit_web_view_load_html(view, html.c_str(), uri.c_str());
    return turn_until([&] { return !webkit_web_view_is_loading(view) && shows_page(label, uri); });
  }
  bool shows_page(const std::string& label, const std::string& uri) {
    WebKitWebView* view = shell->web_view(label);
    return view != nullptr && std::string_view(webkit_web_view_get_uri(view) ?: "") == uri;
  }
  // What the window's view shows and whether it is still loading, for a failure's message.
  std::string view_state(const std::string& label) {
    WebKitWebView* view = shell->web_view(label);
    if (view == nullptr) return "no view";
    return std::string("page ") + (webkit_web_view_get_uri(view) ?: "(none)") +
           (webkit_web_view_is_loading(view) ? ", loading" : ", loaded") +
           (gdk_screen_is_composited(gdk_screen_get_default()) ? ", composited" : ", not composited");
  }
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<ShellCollabWindows> windows;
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
  auto opened =
      from_bridge_thread<R>([&] { return collab_host::open_collab_host_surfaces(windows, "s 1", true, "PC"); });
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
  EXPECT_FALSE(gtk_window_get_focus_on_map(GTK_WINDOW(bubble))) << "the bubble takes the keyboard when it shows";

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
  auto opened =
      from_bridge_thread<R>([&] { return collab_host::open_collab_host_surfaces(windows, "ink", false, "PC"); });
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

// A page of one stroke: a magenta band across the screen, nothing else.
constexpr const char* kBandPage =
    "<html style='background:transparent'><body style='margin:0;background:transparent'>"
    "<div style='position:fixed;left:0;top:480px;width:100%;height:40px;background:#ff00ff'></div></body></html>";

// A compositing manager that stops leaves its windows to the X server, which
// shows an overlay's clear pixels black unless the overlay is cut to its
// page; one that starts blends what is inside that cut. Either way the
// desktop stays seen around the stroke and the stroke in its colour.
TEST(CollabWindows, OverlayFollowsACompositorThatStopsAndStarts) {
  ASSERT_TRUE(testing::open_test_display());
  Compositor compositor;
  ASSERT_TRUE(compositor.start()) << "xcompmgr did not start compositing";
  CollabShell collab;
  ASSERT_NE(collab.windows, nullptr);
  ClientBelow below;
  ASSERT_NE(below.display, nullptr);
  ASSERT_TRUE(collab.open("cm", false));
  ASSERT_TRUE(collab.load("collab-ov-cm", kBandPage)) << collab.view_state("collab-ov-cm");
  const std::vector<Point> points = {
      {5, 500, 0xff00ff}, {1595, 500, 0xff00ff}, {800, 481, 0xff00ff}, {800, 518, 0xff00ff},
      {800, 470, kDesk},  {800, 530, kDesk},     {10, 10, kDesk},      {1590, 10, kDesk},
      {10, 990, kDesk},   {1590, 990, kDesk},    {800, 200, kDesk},    {300, 800, kDesk},
  };
  const struct {
    const char* what;
    std::function<bool()> act;
  } steps[] = {
      {"blended by the compositing manager", [] { return true; }},
      {"after the compositing manager stopped", [&] { return compositor.stop(); }},
      {"after a compositing manager started again", [&] { return compositor.start(); }},
      {"after it stopped once more", [&] { return compositor.stop(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    turn_until([&] { return wrong_points(below, points).empty(); });
    EXPECT_EQ(wrong_points(below, points), "") << "the desktop is hidden or the stroke is not shown";
    EXPECT_TRUE(below.click_reaches(800, 500)) << "the overlay takes the pointer";
  }
}

// Where nothing blends windows, a stroke that grows is shown in its colour
// all along, not only where the window's shape already was when it was
// drawn.
TEST(CollabWindows, AGrowingStrokeIsShownInItsColourWithoutACompositor) {
  ASSERT_TRUE(testing::open_test_display());
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default())) << "this test needs a screen without compositing";
  CollabShell collab;
  ASSERT_NE(collab.windows, nullptr);
  ClientBelow below;
  ASSERT_NE(below.display, nullptr);
  ASSERT_TRUE(collab.open("grow", false));
  // A pen stroke as the overlay draws one: a line that gets a point more
  // every 30 ms, left to right and back, then a line straight down.
  ASSERT_TRUE(collab.load("collab-ov-grow",
                          "<html style='background:transparent'><body style='margin:0;background:transparent'>"
                          "<svg width='1600' height='1000' style='position:fixed;left:0;top:0'>"
                          "<polyline id='p' fill='none' stroke='#ff00ff' stroke-width='12' points=''/></svg><script>"
                          "const pts = [];"
                          "for (let x = 100; x <= 1500; x += 35) pts.push([x, 300]);"
                          "for (let x = 1500; x >= 100; x -= 35) pts.push([x, 400]);"
                          "for (let y = 420; y <= 900; y += 30) pts.push([100, y]);"
                          "const p = document.getElementById('p'); let n = 0;"
                          "const t = setInterval(() => { n++; p.setAttribute('points', pts.slice(0, n).join(' '));"
                          " if (n >= pts.length) { clearInterval(t); document.title = 'drawn'; } }, 30);"
                          "</script></body></html>"))
      << collab.view_state("collab-ov-grow");
  std::vector<Point> stroke;
  for (int x = 120; x <= 1480; x += 40) {
    stroke.push_back({x, 300, 0xff00ff});
    stroke.push_back({x, 400, 0xff00ff});
  }
  for (int y = 440; y <= 880; y += 40) stroke.push_back({100, y, 0xff00ff});
  stroke.push_back({800, 350, kDesk});
  stroke.push_back({800, 600, kDesk});
  WebKitWebView* view = collab.shell->web_view("collab-ov-grow");
  ASSERT_TRUE(turn_until([&] { return std::string_view(webkit_web_view_get_title(view) ?: "") == "drawn"; }));
  turn_until([&] { return wrong_points(below, stroke).empty(); });
  EXPECT_EQ(wrong_points(below, stroke), "") << "parts of the stroke are not shown in its colour";
}

// The chat bubble takes the pointer only on what its page draws, blended or
// not, and the keyboard only once the person clicks into it: the window
// below keeps both until then.
TEST(CollabWindows, BubbleTakesThePointerOnItsCardAndTheKeysOnceClicked) {
  ASSERT_TRUE(testing::open_test_display());
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()))
      << "this test starts on a screen without compositing";
  // The bubble's window is 320 x 260 at the monitor's lower right; its page
  // draws a yellow card in the window's lower right part only.
  const int bx = kScreenW - 340, by = kScreenH - 320;
  const std::string page =
      "<html style='background:transparent'><body style='margin:0;background:transparent'>"
      "<div style='position:fixed;right:0;bottom:0;width:200px;height:100px;background:#ffff00'>"
      "<input id='m' style='position:absolute;left:20px;top:30px;width:150px;height:30px'></div><script>"
      "document.getElementById('m').addEventListener('focus', () => { document.title = 'focused'; });"
      "document.getElementById('m').addEventListener('input', (e) => { document.title = 'typed:' + e.target.value; });"
      "</script></body></html>";
  const int card_x = bx + 320 - 200 + 100, card_y = by + 260 - 100 + 45;  // inside the input
  Compositor compositor;
  for (const bool blended : {false, true}) {
    SCOPED_TRACE(blended ? "blended by a compositing manager" : "without compositing");
    if (blended) ASSERT_TRUE(compositor.start());
    CollabShell collab;
    ASSERT_NE(collab.windows, nullptr);
    ClientBelow below;
    ASSERT_NE(below.display, nullptr);
    // The window below has the keyboard, as a program the person types into.
    XSetInputFocus(below.display, below.window, RevertToParent, CurrentTime);
    XSync(below.display, False);
    ASSERT_TRUE(collab.open("kb", true));
    ASSERT_TRUE(collab.load("collab-bubble-kb", page)) << collab.view_state("collab-bubble-kb");
    const std::vector<Point> card = {{card_x, by + 260 - 5, 0xffff00}, {bx + 320 - 5, by + 260 - 95, 0xffff00}};
    ASSERT_TRUE(turn_until([&] { return wrong_points(below, card).empty(); }))
        << wrong_points(below, card) << "; " << collab.view_state("collab-bubble-kb") << "; "
        << save_screen(blended ? "collab-bubble-card-blended" : "collab-bubble-card");
    // Outside the card the window is see-through and lets the pointer through.
    EXPECT_TRUE(below.click_reaches(bx + 20, by + 20));
    EXPECT_TRUE(below.click_reaches(bx + 300, by + 100));
    XSetInputFocus(below.display, below.window, RevertToParent, CurrentTime);
    // The pointer over the card's field, no click: the keys still go below.
    XTestFakeMotionEvent(below.display, -1, card_x, card_y, CurrentTime);
    EXPECT_TRUE(below.key_reaches(XK_a)) << "the bubble took the keyboard without a click";
    WebKitWebView* view = collab.shell->web_view("collab-bubble-kb");
    // A click into the field: the next keys are the bubble's.
    below.click(card_x, card_y);
    const bool keyboard_left = turn_until([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(below.display, &focus, &revert);
      return focus != below.window;
    });
    EXPECT_TRUE(keyboard_left) << "the click into the bubble did not give it the keyboard";
    // The page takes the click in its own process, on a busy machine a while
    // after the window has the keyboard: a person types once the field shows
    // its caret.
    EXPECT_TRUE(turn_until([&] { return std::string_view(webkit_web_view_get_title(view) ?: "") == "focused"; }))
        << "the click did not reach the bubble's field; its title is " << (webkit_web_view_get_title(view) ?: "");
    EXPECT_FALSE(below.key_reaches(XK_b)) << "the key after the click into the bubble went below";
    EXPECT_TRUE(turn_until([&] { return std::string_view(webkit_web_view_get_title(view) ?: "") == "typed:b"; }))
        << "the field shows " << (webkit_web_view_get_title(view) ?: "");
  }
}

// The bubble moves as a window does by its title bar: dragged by its card's
// head. A drag anywhere else on the card leaves it where it is.
TEST(CollabWindows, BubbleMovesByItsCardHead) {
  ASSERT_TRUE(testing::open_test_display());
  CollabShell collab;
  ASSERT_NE(collab.windows, nullptr);
  ClientBelow below;
  ASSERT_NE(below.display, nullptr);
  ASSERT_TRUE(collab.open("mv", true));
  ASSERT_TRUE(
      collab.load("collab-bubble-mv",
                  "<html style='background:transparent'><body style='margin:0;background:#ffff00'></body></html>"))
      << collab.view_state("collab-bubble-mv");
  GtkWindow* bubble = GTK_WINDOW(collab.shell->window("collab-bubble-mv"));
  const int bx = kScreenW - 340, by = kScreenH - 320;
  ASSERT_TRUE(turn_until([&] { return below.shows(bx + 160, by + 130) == 0xffff00; }));
  const auto drag = [&](int x, int y, int dx, int dy) {
    XTestFakeMotionEvent(below.display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(below.display, 1, True, CurrentTime);
    XSync(below.display, False);
    turn_main_loop(std::chrono::milliseconds(100));
    for (int i = 1; i <= 10; ++i) {
      XTestFakeMotionEvent(below.display, -1, x + dx * i / 10, y + dy * i / 10, CurrentTime);
      XSync(below.display, False);
      turn_main_loop(std::chrono::milliseconds(30));
    }
    XTestFakeButtonEvent(below.display, 1, False, CurrentTime);
    XSync(below.display, False);
  };
  const auto at = [&](int x, int y) {
    return turn_until([&] {
      int wx = 0, wy = 0;
      gtk_window_get_position(bubble, &wx, &wy);
      return wx == x && wy == y;
    });
  };
  drag(bx + 160, by + 130, -300, -200);  // the card's middle
  EXPECT_TRUE(at(bx, by)) << "a drag on the card's middle moved the bubble";
  drag(bx + 100, by + 25, -300, -200);  // its head
  EXPECT_TRUE(at(bx - 300, by - 200)) << "the head does not move the bubble";
  EXPECT_EQ(below.shows(bx - 300 + 160, by - 200 + 130), 0xffff00UL) << "the bubble is not shown where it went";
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
