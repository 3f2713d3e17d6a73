// System-key capture against a real X server: a grabbed combination never
// reaches another client while the capture runs, and does after it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_pads_util.hpp"
#include "tr/gamepad/syskeys.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tr::gamepad {
namespace {

// A second X client: one focused window that records the keys it is sent.
class KeyWindow {
 public:
  explicit KeyWindow(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~KeyWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  void tap(std::vector<KeySym> chord) {
    for (auto sym : chord) XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), True, CurrentTime);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
      XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, *it), False, CurrentTime);
    }
    XSync(dpy_, False);
  }
  // Key presses that reached the window since the last call, as keysyms.
  std::vector<KeySym> presses(std::chrono::milliseconds settle = std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(settle);
    XSync(dpy_, False);
    std::vector<KeySym> out;
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == KeyPress) out.push_back(XLookupKeysym(&e.xkey, 0));
    }
    return out;
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

TEST(SyskeysOnX11, GrabbedCombinationsStayAwayFromOtherClientsUntilStop) {
  std::string why;
  auto xvfb = testsupport::Xvfb::start(320, 240, &why);
  ASSERT_NE(xvfb, nullptr) << why;
  testsupport::EnvVar display("DISPLAY", xvfb->display().c_str());
  ASSERT_TRUE(syskeys_permitted());
  KeyWindow window(xvfb->display());
  ASSERT_TRUE(window.ok());

  EventLog events;
  auto hook = start_syskey_hook(events.emitter());
  ASSERT_TRUE(hook) << hook.error();

  window.tap({XK_Alt_L, XK_Tab});
  EXPECT_TRUE(
      events.wait_for(R"({"hid_usage":43,"down":true,"modifiers":4})", std::chrono::seconds(5), "gaming://syskey"));
  EXPECT_TRUE(events.wait_for(R"({"hid_usage":43,"down":false,"modifiers":4})"));
  window.tap({XK_Control_L, XK_Left});
  EXPECT_TRUE(events.wait_for(R"({"hid_usage":80,"down":true,"modifiers":2})"));
  window.tap({XK_a});
  // Alt and Control reach the window (only combinations are grabbed); Tab and Left do not.
  auto seen = window.presses();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_Tab), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_Left), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_a), 1) << "other keys are untouched";

  // Shift+Control+Alt lets a combination through.
  window.tap({XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Tab});
  seen = window.presses();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_Tab), 1);

  auto threads = hook->threads;
  hook->stop.send(true);
  ASSERT_TRUE(threads->wait_all_ended(std::chrono::seconds(5)));
  auto count_before = events.events().size();
  window.tap({XK_Alt_L, XK_Tab});
  seen = window.presses();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_Tab), 1) << "after stop the combination reaches the window";
  EXPECT_EQ(events.events().size(), count_before);
}

TEST(SyskeysOnX11, WithoutADisplayTheStartFailsAtOnce) {
  testsupport::EnvVar display("DISPLAY", nullptr);
  EXPECT_FALSE(syskeys_permitted());
  EventLog events;
  auto hook = start_syskey_hook(events.emitter());
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), SyskeyError{SyskeyError::Kind::NoPermission}.message());
}

}  // namespace
}  // namespace tr::gamepad
