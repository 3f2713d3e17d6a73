// The main window as a person uses it, with a real pointer and keyboard
// (XTest) on a virtual display without a window manager: every control the
// page draws along its top edge takes its click, while the title bar's free
// part still moves the window and its × still closes it; keys reach the page
// before the window's shortcuts, and quitting while a session is live asks
// first and does what the answer says.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "gtk_test_display.hpp"
#include "linux_shell.hpp"
#include "linux_tray.hpp"
#include "web_view_util.hpp"
// Xlib's macros (None, Status, Bool) clash with the headers above; they come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace tr::app {
const AssetTableData& placeholder_assets();

namespace {

using testing::evaluate;
using testing::spin_until;

// A person's hand on the test display, on an X connection of its own.
struct Hand {
  Display* d = nullptr;
  bool open() {
    d = XOpenDisplay(nullptr);
    return d != nullptr;
  }
  ~Hand() {
    if (d != nullptr) XCloseDisplay(d);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
    XSync(d, False);
  }
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
  // A chord: the keys pressed in order and let go in the opposite order.
  void keys(std::vector<KeySym> chord) {
    for (KeySym k : chord) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    for (auto k = chord.rbegin(); k != chord.rend(); ++k)
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, CurrentTime);
    XSync(d, False);
  }
};

// The shell with its main window open, mapped and its page loaded.
struct MainWindow {
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Shell> shell;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;

  bool open() {
    BridgeOptions options;
    options.assets = &placeholder_assets();
    auto started = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
      reply(InvokeOutcome{true, "null"});
    });
    if (!started) return false;
    bridge = std::move(*started);
    shell = std::make_unique<Shell>(*bridge, ShellOptions{});
    if (!shell->open_window(kMainWindow)) return false;
    window = GTK_WINDOW(shell->window(kMainWindowLabel));
    view = shell->web_view(kMainWindowLabel);
    return spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && bridge->ready_windows() == 1; },
                      60'000);
  }
  ~MainWindow() {
    shell.reset();
    bridge.reset();
  }
  // Where a point of the page (CSS pixels) is on the screen.
  std::pair<int, int> on_screen(int x, int y) const {
    int ox = 0, oy = 0, vx = 0, vy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &vx, &vy);
    return {ox + vx + x, oy + vy + y};
  }
  std::pair<int, int> origin() const {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    return {x, y};
  }
};

// The first button of style class `kind` under `under`, the containers' own
// inner parts included (the title bar's buttons are such).
GtkWidget* first_button(GtkWidget* under, const char* kind) {
  if (GTK_IS_BUTTON(under) && gtk_style_context_has_class(gtk_widget_get_style_context(under), kind)) return under;
  if (!GTK_IS_CONTAINER(under)) return nullptr;
  struct Search {
    const char* kind;
    GtkWidget* found = nullptr;
  } search{kind};
  gtk_container_forall(
      GTK_CONTAINER(under),
      +[](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (s->found == nullptr) s->found = first_button(child, s->kind);
      },
      &search);
  return search.found;
}

// The main window open, and a hand on the display it shows on.
class WindowInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::open_test_display());
    ASSERT_TRUE(hand.open());
    ASSERT_TRUE(main.open());
  }
  Hand hand;
  MainWindow main;
};

TEST_F(WindowInput, ThePagesTopEdgeTakesItsClicksAndTheTitleBarStillMovesAndClosesTheWindow) {
  // A strip of eight controls along the page's top edge, as the tab strip
  // lies there, up to the corner the title bar keeps.
  const int page_width = gtk_widget_get_allocated_width(GTK_WIDGET(main.view));
  ASSERT_EQ(evaluate(main.view,
                     "window.__hits = []; const row = document.createElement('div');"
                     "row.style.cssText = 'position:fixed;left:0;top:0;right:" +
                         std::to_string(kTitleBarWidth) +
                         "px;height:48px;display:flex;z-index:9';"
                         "for (let i = 0; i < 8; i++) { const b = document.createElement('button');"
                         "b.style.flex = '1'; b.textContent = 'tab ' + i;"
                         "b.addEventListener('mousedown', () => window.__hits.push(i)); row.append(b); }"
                         "document.body.append(row); 'ok'"),
            "ok");
  const double width = static_cast<double>(page_width - kTitleBarWidth) / 8;
  // Each control in the middle of the strip, the first at its top edge and
  // the last at its bottom.
  std::vector<std::pair<int, int>> points;
  for (int i = 0; i < 8; ++i) points.emplace_back(static_cast<int>(width * (i + 0.5)), 24);
  points.emplace_back(static_cast<int>(width / 2), 2);
  points.emplace_back(static_cast<int>(width * 7.5), 46);
  for (const auto& [x, y] : points) {
    const auto [sx, sy] = main.on_screen(x, y);
    hand.click(sx, sy);
  }
  const std::string want = "[0,1,2,3,4,5,6,7,0,7]";
  EXPECT_TRUE(spin_until([&] { return evaluate(main.view, "JSON.stringify(window.__hits)") == want; }, 20'000))
      << "the page's controls got " << evaluate(main.view, "JSON.stringify(window.__hits)").value_or("?") << ", want "
      << want;

  // The title bar's free part, left of its ×, moves the window.
  const std::pair<int, int> was = main.origin();
  const std::pair<int, int> moved{was.first + 150, was.second + 80};
  const auto [gx, gy] = main.on_screen(page_width - kTitleBarWidth + 12, 12);
  hand.move(gx, gy);
  hand.button(true);
  for (int step = 1; step <= 10; ++step) hand.move(gx + step * 15, gy + step * 8);
  hand.button(false);
  EXPECT_TRUE(spin_until([&] { return main.origin() == moved; }, 10'000))
      << "the window moved from " << was.first << "," << was.second << " to " << main.origin().first << ","
      << main.origin().second;

  // Its × closes the window (here hidden, as with a tray).
  main.shell->set_close_hides_main([] { return true; });
  GtkWidget* close = first_button(gtk_widget_get_parent(GTK_WIDGET(main.view)), "close");
  ASSERT_NE(close, nullptr);
  int cx = 0, cy = 0;
  gtk_widget_translate_coordinates(close, GTK_WIDGET(main.view), gtk_widget_get_allocated_width(close) / 2,
                                   gtk_widget_get_allocated_height(close) / 2, &cx, &cy);
  const auto [sx, sy] = main.on_screen(cx, cy);
  hand.click(sx, sy);
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main.window)); }, 10'000));
}

TEST_F(WindowInput, KeysReachThePageFirstAndQuittingWhileASessionIsLiveAsksFirst) {
  Shell& shell = *main.shell;
  int asked = 0;
  QuitCost cost;
  shell.set_quit_cost([&] {
    ++asked;
    return cost;
  });
  // The page notes every key; while `__grab` it keeps them, as the picture
  // of a session keeps the keys it sends to the other computer.
  ASSERT_EQ(evaluate(main.view,
                     "window.__keys = []; window.__grab = true;"
                     "addEventListener('keydown', (e) => { if (e.key === 'Control') return;"
                     "__keys.push((e.ctrlKey ? 'ctrl+' : '') + e.key);"
                     "if (__grab) e.preventDefault(); }, true); 'ok'"),
            "ok");
  const auto keys = [&] { return evaluate(main.view, "__keys.join(' ')").value_or("?"); };
  const auto [px, py] = main.on_screen(500, 400);
  hand.click(px, py);
  XSetInputFocus(hand.d, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main.window))), RevertToParent,
                 CurrentTime);
  gtk_widget_grab_focus(GTK_WIDGET(main.view));

  bool quit_on_answer = false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([&] {
        [&] {
          // The page keeps Ctrl+Q: the window's shortcut never runs.
          hand.keys({XK_Control_L, XK_q});
          hand.keys({XK_x});
          ASSERT_TRUE(spin_until([&] { return keys() == "ctrl+q x"; }, 20'000)) << keys();
          EXPECT_EQ(asked, 0) << "Ctrl+Q quit past the page";
          EXPECT_TRUE(shell.running());

          // The page lets keys go: each reaches it once, and Ctrl+Q then
          // quits, asking first while a session is live. Cancel goes on.
          ASSERT_EQ(evaluate(main.view, "__grab = false; __keys = []; 'ok'"), "ok");
          hand.keys({XK_a});
          hand.keys({XK_b});
          ASSERT_TRUE(spin_until([&] { return keys() == "a b"; }, 20'000)) << keys();
          cost = {1, 0};
          hand.keys({XK_Control_L, XK_q});
          ASSERT_TRUE(spin_until([&] { return shell.quit_dialog() != nullptr; }, 20'000)) << "no question";
          EXPECT_EQ(asked, 1);
          EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(shell.quit_dialog()))), "Quit Tovak Remote?");
          EXPECT_EQ(keys(), "a b ctrl+q") << "the page saw Ctrl+Q once";
          hand.keys({XK_Escape});
          ASSERT_TRUE(spin_until([&] { return shell.quit_dialog() == nullptr; }, 20'000));
          spin_until([] { return false; }, 300);
          EXPECT_TRUE(shell.running()) << "Cancel quit";

          // The tray's Quit while this computer is viewed asks in the page's
          // language.
          ASSERT_EQ(evaluate(main.view, "document.documentElement.lang = 'zh-CN'"), "zh-CN");
          cost = {0, 1};
          GtkShellWindows(&shell).quit();
          ASSERT_TRUE(spin_until([&] { return shell.quit_dialog() != nullptr; }, 20'000)) << "no question";
          EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(shell.quit_dialog()))), "退出 Tovak Remote？");
          hand.keys({XK_Escape});
          ASSERT_TRUE(spin_until([&] { return shell.quit_dialog() == nullptr; }, 20'000));
          EXPECT_TRUE(shell.running()) << "Cancel quit";

          // A page that has stopped answering keeps no key from the window's
          // shortcuts once that is known, and the question comes without
          // its language, in the system's; Quit quits.
          ASSERT_EQ(evaluate(main.view, "setTimeout(() => { for (;;) {} }, 0); 'hung'"), "hung");
          hand.keys({XK_Control_L, XK_q});
          ASSERT_TRUE(spin_until([&] { return !webkit_web_view_get_is_web_process_responsive(main.view); }, 30'000))
              << "the page still answers";
          hand.keys({XK_Control_L, XK_q});
          ASSERT_TRUE(spin_until([&] { return shell.quit_dialog() != nullptr; }, 20'000)) << "no question";
          EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(shell.quit_dialog()))), "Quit Tovak Remote?");
          EXPECT_TRUE(shell.running());
          hand.keys({XK_Alt_L, XK_q});
          spin_until([&] { return !shell.running(); }, 20'000);
          quit_on_answer = !shell.running();
        }();
        if (shell.running()) shell.quit();
      }),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  shell.run();
  EXPECT_TRUE(quit_on_answer) << "the answer Quit did not quit";
  webkit_web_view_terminate_web_process(main.view);
}

}  // namespace
}  // namespace tr::app
