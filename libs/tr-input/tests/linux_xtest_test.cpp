// The injector against a real X server: where moves land, which keysyms a
// window receives, and that nothing stays pressed after the session.

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) clash with gtest; it comes after it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "tr/input/input_sink_factory.hpp"
#include "tr/input/key_repeat.hpp"
#include "tr/input/key_table.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::input {
namespace {

using session::InputEvent;

class XTestInjectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = testsupport::Xvfb::start(1280, 800).release();
    ASSERT_NE(xvfb_, nullptr) << "Xvfb did not start";
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  std::unique_ptr<EventInjector> injector() {
    auto made = open_xtest_injector(xvfb_->display());
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return made.ok() ? std::move(*made) : nullptr;
  }

  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  bool any_key_down() {
    char keys[32];
    XQueryKeymap(display_, keys);
    for (char k : keys) {
      if (k) return true;
    }
    return false;
  }

  static testsupport::Xvfb* xvfb_;
  Display* display_ = nullptr;
};
testsupport::Xvfb* XTestInjectorTest::xvfb_ = nullptr;

InputEvent move_event(std::uint16_t x, std::uint16_t y) {
  InputEvent e;
  e.kind = InputEvent::Kind::Move;
  e.x = x;
  e.y = y;
  return e;
}
InputEvent key_event(std::uint16_t hid, bool down, std::uint8_t modifiers) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.hid = hid;
  e.down = down;
  e.modifiers = modifiers;
  return e;
}

TEST_F(XTestInjectorTest, LayoutComesFromTheServer) {
  auto layout = read_display_layout(xvfb_->display());
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(*layout, (DisplayLayout{{0, 0, 1.0, 1280, 800}}));
}

TEST_F(XTestInjectorTest, MovesLandWhereThePointerIs) {
  struct Case {
    std::uint16_t x, y;
    std::pair<int, int> at;
  };
  const Case cases[] = {{0, 0, {0, 0}}, {65535, 65535, {1279, 799}}, {32768, 32768, {640, 400}}, {16384, 0, {320, 0}}};
  auto sink = injector();
  ASSERT_NE(sink, nullptr);
  for (const Case& c : cases) {
    sink->inject(move_event(c.x, c.y));
    XSync(display_, False);
    EXPECT_EQ(pointer(), c.at) << c.x << "," << c.y;
  }
}

// A monitor defined on the running server (RandR 1.5) over the left half of
// the screen: the session's moves map onto it within a second.
TEST_F(XTestInjectorTest, AMonitorChangeDuringTheSessionIsFollowed) {
  auto sink = injector();
  ASSERT_NE(sink, nullptr);
  sink->inject(move_event(65535, 65535));
  EXPECT_EQ(pointer(), std::make_pair(1279, 799));

  Window root = DefaultRootWindow(display_);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
  ASSERT_NE(res, nullptr);
  ASSERT_GT(res->noutput, 0);
  XRRMonitorInfo* half = XRRAllocateMonitor(display_, 1);
  half->name = XInternAtom(display_, "TR-HALF", False);
  half->x = 0;
  half->y = 0;
  half->width = 640;
  half->height = 800;
  half->mwidth = 100;
  half->mheight = 100;
  half->outputs[0] = res->outputs[0];
  XRRSetMonitor(display_, root, half);
  XSync(display_, False);

  std::pair<int, int> at;
  for (int i = 0; i < 100; ++i) {  // the layout is read again within a second
    sink->inject(move_event(65535, 65535));
    at = pointer();
    if (at.first == 639) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(at, std::make_pair(639, 799));

  XRRDeleteMonitor(display_, root, half->name);
  XSync(display_, False);
  XRRFreeMonitors(half);
  XRRFreeScreenResources(res);
}

// A window that has the keyboard, and the text its key presses type.
class KeyWindow {
 public:
  explicit KeyWindow(Display* display) : display_(display) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 800, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display_, window_);
    for (XEvent ev;;) {
      XNextEvent(display_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~KeyWindow() { XDestroyWindow(display_, window_); }

  // What is typed until `last` is (within 60 s), `last` included.
  std::string typed_through(char last) {
    std::string typed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((typed.empty() || typed.back() != last) && std::chrono::steady_clock::now() < deadline) {
      if (!XPending(display_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type != KeyPress) continue;
      char text[8] = {};
      KeySym sym = 0;
      if (XLookupString(&ev.xkey, text, sizeof text - 1, &sym, nullptr) > 0) typed += text;
    }
    return typed;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

TEST_F(XTestInjectorTest, TypedKeysArriveAsTheirKeysymsAndNothingStaysPressed) {
  KeyWindow window(display_);

  auto sink = injector();
  ASSERT_NE(sink, nullptr);
  // "A" (shifted a), then "1", then the viewer holds left Shift and b at the end.
  sink->inject(key_event(0x04, true, 0x01));
  sink->inject(key_event(0x04, false, 0x01));
  sink->inject(key_event(0x1E, true, 0x00));
  sink->inject(key_event(0x1E, false, 0x00));
  sink->inject(key_event(0xE1, true, 0x01));
  sink->inject(key_event(0x05, true, 0x01));
  XSync(display_, False);
  EXPECT_TRUE(any_key_down());

  EXPECT_EQ(window.typed_through('B'), "A1B");

  sink.reset();  // the session ends
  XSync(display_, False);
  EXPECT_FALSE(any_key_down());
}

// Whether the server repeats a keyboard's held keys (XkbUseCoreKbd: what the
// core keyboard shows, as `xset q` reads it).
bool server_repeats(Display* display, unsigned device) {
  XkbDescPtr desc = XkbAllocKeyboard();
  desc->device_spec = static_cast<unsigned short>(device);
  EXPECT_EQ(XkbGetControls(display, XkbControlsEnabledMask, desc), Success);
  const bool repeats = desc->ctrls && (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask);
  XkbFreeKeyboard(desc, 0, True);
  return repeats;
}
bool core_auto_repeat(Display* display) {
  XKeyboardState state;
  XGetKeyboardControl(display, &state);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

// The slave keyboard whose name holds `part` ("XTEST keyboard": where
// injected keys come from; "Xvfb keyboard": the host person's own).
unsigned keyboard_named(Display* display, const char* part) {
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  EXPECT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
  EXPECT_EQ(XIQueryVersion(display, &major, &minor), Success);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &n);
  unsigned id = 0;
  for (int i = 0; i < n; ++i) {
    if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, part)) id = static_cast<unsigned>(info[i].deviceid);
  }
  XIFreeDeviceInfo(info);
  EXPECT_NE(id, 0U) << part;
  return id;
}

void set_core_auto_repeat(Display* display, bool on) {
  XKeyboardControl control{};
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBAutoRepeatMode, &control);
  XSync(display, False);
}

void tap(EventInjector& sink, std::uint16_t hid) {
  sink.inject(key_event(hid, true, 0));
  sink.inject(key_event(hid, false, 0));
}
constexpr std::uint16_t kHidQ = 0x14, kHidX = 0x1B, kHidA = 0x04;

// A key the viewer holds longer than the server's repeat delay (a busy page,
// a late release) types once; each repeat the viewer sends types it again.
// Another client turning the repeat on mid-session (`xset r on`) changes
// nothing for the next key held.
TEST_F(XTestInjectorTest, AHeldKeyTypesOnlyAsOftenAsTheViewerSays) {
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay, &interval));
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 100, 20);
  XSync(display_, False);
  KeyWindow window(display_);

  // The server repeats a key held through XTest: a second press comes.
  const KeyCode q = XKeysymToKeycode(display_, XK_q), x = XKeysymToKeycode(display_, XK_x);
  const auto pressed_at = std::chrono::steady_clock::now();
  XTestFakeKeyEvent(display_, q, True, CurrentTime);
  XSync(display_, False);
  EXPECT_EQ(window.typed_through('q'), "q");
  EXPECT_EQ(window.typed_through('q'), "q") << "the server repeats nothing";
  const auto repeated_after = std::chrono::steady_clock::now() - pressed_at;
  XTestFakeKeyEvent(display_, q, False, CurrentTime);
  XTestFakeKeyEvent(display_, x, True, CurrentTime);
  XTestFakeKeyEvent(display_, x, False, CurrentTime);
  XSync(display_, False);
  (void)window.typed_through('x');

  auto sink = injector();
  ASSERT_NE(sink, nullptr);
  tap(*sink, kHidA);
  set_core_auto_repeat(display_, true);
  sink->inject(key_event(kHidQ, true, 0));
  std::this_thread::sleep_for(2 * repeated_after);  // the viewer holds the key
  sink->inject(key_event(kHidQ, false, 0));
  tap(*sink, kHidX);
  EXPECT_EQ(window.typed_through('x'), "aqx");

  for (int i = 0; i < 3; ++i) sink->inject(key_event(kHidQ, true, 0));
  sink->inject(key_event(kHidQ, false, 0));
  tap(*sink, kHidX);
  EXPECT_EQ(window.typed_through('x'), "qqqx");

  sink.reset();
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay, interval);
  XSync(display_, False);
}

// The XTEST keyboard repeats as it did once the last session that typed has
// ended, whether it repeated or not, and so does what the core keyboard shows;
// the host person's own keyboard is never changed.
TEST_F(XTestInjectorTest, TheRepeatIsAsItWasOnceTheLastSessionEnds) {
  const unsigned xtest = keyboard_named(display_, "XTEST keyboard");
  const unsigned own = keyboard_named(display_, "Xvfb keyboard");
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "repeating before" : "not repeating before");
    set_core_auto_repeat(display_, before);
    auto first = injector();
    auto second = injector();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    tap(*first, kHidA);
    tap(*second, kHidA);
    EXPECT_FALSE(server_repeats(display_, xtest));
    EXPECT_EQ(server_repeats(display_, own), before);
    first.reset();
    EXPECT_FALSE(server_repeats(display_, xtest)) << "put back while a session still types";
    second.reset();
    EXPECT_EQ(server_repeats(display_, xtest), before);
    EXPECT_EQ(server_repeats(display_, own), before);
    EXPECT_EQ(server_repeats(display_, XkbUseCoreKbd), before);
    EXPECT_EQ(core_auto_repeat(display_), before);
  }
  set_core_auto_repeat(display_, true);
}

// A program killed mid-session leaves the repeat off; the next start on that
// display puts it back, and not while the program that turned it off runs.
TEST_F(XTestInjectorTest, AKilledProgramsRepeatIsPutBackAtTheNextStart) {
  const unsigned xtest = keyboard_named(display_, "XTEST keyboard");
  set_core_auto_repeat(display_, true);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto made = open_xtest_injector(xvfb_->display());
    if (made) (*made)->inject(key_event(kHidA, true, 0));
    const char byte = made ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 1) << "the child's injector did not open";
  EXPECT_FALSE(server_repeats(display_, xtest));
  EXPECT_FALSE(restore_abandoned_key_repeat(xvfb_->display())) << "put back while its program runs";
  EXPECT_FALSE(server_repeats(display_, xtest));

  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The server sees the connection close when it next looks.
  bool restored = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(restored = restore_abandoned_key_repeat(xvfb_->display())) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(server_repeats(display_, xtest));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(restored);
  EXPECT_TRUE(server_repeats(display_, xtest));
  EXPECT_TRUE(server_repeats(display_, XkbUseCoreKbd));
  EXPECT_FALSE(restore_abandoned_key_repeat(xvfb_->display())) << "nothing is left to put back";
  // The key the killed program held.
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_a), False, CurrentTime);
  XSync(display_, False);
}

TEST_F(XTestInjectorTest, EverySupportedUsageHasAKeyOrAClearError) {
  auto sink = injector();
  ASSERT_NE(sink, nullptr);
  int posted = 0;
  for (unsigned u = 0; u <= 0xFF; ++u) {
    const auto usage = static_cast<std::uint16_t>(u);
    const auto keysym = hid_usage_to_keysym(usage);
    if (!keysym) continue;
    const KeyCode code = XKeysymToKeycode(display_, *keysym);
    auto pressed = sink->post_key_event(usage, true);
    if (code == 0) {
      ASSERT_FALSE(pressed.ok());
      EXPECT_EQ(pressed.error().message().rfind("input backend error: could not create key event (no key for ", 0), 0U);
      continue;
    }
    ASSERT_TRUE(pressed.ok()) << std::hex << u;
    // Round trip: the key the server pressed carries the keysym.
    bool found = false;
    for (int level = 0; level < 4 && !found; ++level) found = XkbKeycodeToKeysym(display_, code, 0, level) == *keysym;
    EXPECT_TRUE(found) << std::hex << u;
    ASSERT_TRUE(sink->post_key_event(usage, false).ok());
    ++posted;
  }
  EXPECT_GT(posted, 90);  // letters, digits, punctuation, F-keys, keypad and modifiers at least
}

// The X server going away ends neither the program nor the session: the
// events that follow fail with a clear text.
TEST(XTestLostDisplayTest, AServerThatGoesAwayFailsTheNextEvents) {
  auto xvfb = testsupport::Xvfb::start(320, 240);
  ASSERT_NE(xvfb, nullptr);
  auto made = open_xtest_injector(xvfb->display());
  ASSERT_TRUE(made.ok());
  auto injector = std::move(*made);
  ASSERT_TRUE(injector->apply(key_event(0x04, true, 0)).ok());
  xvfb.reset();
  ::testing::internal::CaptureStderr();
  auto moved = injector->apply(move_event(1, 1));
  auto typed = injector->apply(key_event(0x05, true, 0));
  injector.reset();                          // the release at the end has nowhere to go either
  ::testing::internal::GetCapturedStderr();  // Xlib's own note on the lost connection
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "input backend error: the connection to the X display was lost");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message(), "input backend error: the connection to the X display was lost");
}

// Hosting status asks (on the command threads) and a session opening its
// injector may make this program's first XTest calls at the same moment.
// libXtst sets up its process-wide record on first use; nothing of it may be
// lost (the sanitizer's leak check at exit reports a lost one). The suite runs
// in a process of its own, so these are the process's first XTest calls.
TEST(XTestFirstUseTest, ThreadsOpeningAtOnceLoseNothing) {
  auto xvfb = testsupport::Xvfb::start(320, 240);
  ASSERT_NE(xvfb, nullptr);
  constexpr int kThreads = 4;
  std::latch ready(kThreads);
  std::vector<int> opened(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      opened[i] = input_injection_check(xvfb->display()).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, std::vector<int>(kThreads, 1));
}

TEST(MakeInputSinkTest, WithoutADisplayTheInputIsOnlyLogged) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":65000", 1);
  ::testing::internal::CaptureStderr();
  auto sink = make_input_sink();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (saved) {
    setenv("DISPLAY", restore.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  EXPECT_NE(dynamic_cast<session::LogOnlyInputSink*>(sink.get()), nullptr);
  EXPECT_FALSE(sink->takes_input()) << "a session whose input is dropped may not switch the privacy screen";
  EXPECT_EQ(err,
            "tovak-remote: remote input will be logged only: input injection needs an X display that opens and offers "
            "the XTEST extension: the X display :65000 does not open\n");
}

}  // namespace
}  // namespace tr::input
