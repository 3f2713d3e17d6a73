// The program's own window on a display where no tray shows its icon (no
// status-notifier host, no system tray): a hidden window could never come
// back, so closing it ends the program, as Ctrl+Q does anywhere.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "gtk_test_display.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/scoped.hpp"
// Xlib's macros (None, Status, Bool) clash with the headers above; it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tr::app {
namespace {

// The mapped top-level window titled `title`, or 0.
Window find_window(Display* d, Window under, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, under, &root, &parent, &children, &n) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && found == 0; ++i) {
    XWindowAttributes a;
    char* name = nullptr;
    if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
        XFetchName(d, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found = children[i];
    }
    if (name != nullptr) XFree(name);
    if (found == 0) found = find_window(d, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The program on the test's display, in a home of its own, with no session
// bus (so no status-notifier host) and no system tray; its exit status is
// printed after it as "EXIT <status>".
struct WindowedProgram {
  testsupport::TempDir home{"tr-app-window"};
  std::optional<testsupport::ChildProcess> app;
  WindowedProgram() {
    const std::filesystem::path runtime = home.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string program = std::string(TR_BINARY_DIR) + "/src/tovak-remote";
    app.emplace(std::vector<std::string>{"/bin/sh", "-c", "\"$0\" 2>&1; echo \"EXIT $?\"", program},
                std::vector<std::string>{"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                         "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                         "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "no-bus").string(),
                                         "TR_RDV=off", "ASAN_OPTIONS=detect_leaks=0"});
  }
};

struct Ending {
  const char* name;
  std::function<void(Display*, Window)> act;
};

TEST(ProgramWindow, WithNoTrayClosingTheWindowOrCtrlQEndsTheProgram) {
  ASSERT_TRUE(testing::open_test_display());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)), 0UL) << "a system tray runs";
  const Ending endings[] = {
      {"the window's close button",
       [](Display* x, Window w) {
         // What a window manager sends for ×.
         XEvent e{};
         e.xclient.type = ClientMessage;
         e.xclient.window = w;
         e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
         e.xclient.format = 32;
         e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
         e.xclient.data.l[1] = CurrentTime;
         XSendEvent(x, w, False, NoEventMask, &e);
       }},
      {"Ctrl+Q",
       [](Display* x, Window w) {
         XSetInputFocus(x, w, RevertToParent, CurrentTime);
         const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L), q = XKeysymToKeycode(x, XK_q);
         XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
         XTestFakeKeyEvent(x, q, True, CurrentTime);
         XTestFakeKeyEvent(x, q, False, CurrentTime);
         XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
       }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    WindowedProgram program;
    Window w = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while ((w = find_window(d, DefaultRootWindow(d), "Tovak Remote")) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(w, 0UL) << "no window: " << program.app->transcript();
    ending.act(d, w);
    XSync(d, False);
    auto exit = program.app->line_starting("EXIT ", std::chrono::seconds(60));
    if (!exit) {
      ADD_FAILURE() << "the program goes on running:\n" << program.app->transcript();
      continue;
    }
    EXPECT_EQ(*exit, "0") << program.app->transcript();
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace tr::app
