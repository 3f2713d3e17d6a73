// The injector's posting backend on X11: XTest fake events on the X display,
// which the server attributes to its XTEST slave devices — that is what lets
// them through while the local input lock has the physical devices floating.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <bitset>
#include <cstdlib>

#include "linux_key_repeat.hpp"
#include "linux_x_errors.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/input/input_sink_factory.hpp"

namespace tr::input {
namespace {

using base::Err;
using base::Result;

using DisplayPtr = std::unique_ptr<x11::GuardedDisplay>;

constexpr const char* kDisplayLost = "the connection to the X display was lost";

std::string shown_name(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env && *env ? env : "(DISPLAY is not set)";
}

Result<DisplayPtr, InputError> open_display(const std::string& name) {
  auto display = std::make_unique<x11::GuardedDisplay>(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!*display) {
    return Err{InputError::permission_denied("the X display " + shown_name(name) + " does not open")};
  }
  // Hosting status asks on the command threads and sessions opening their
  // injectors may come at once. RandR is set up here too, for layout_of.
  auto turn = x11::extension_setup_turn();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
    return Err{InputError::permission_denied("the X display " + shown_name(name) + " has no XTEST extension")};
  }
  (void)XRRQueryExtension(display->get(), &event_base, &error_base);
  return display;
}

DisplayLayout layout_of(Display* display) {
  DisplayLayout layout;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(display, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      layout.push_back(LayoutDisplay{static_cast<double>(m.x), static_cast<double>(m.y), 1.0,
                                     static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (layout.empty()) {
    const int screen = DefaultScreen(display);
    layout.push_back(LayoutDisplay{0.0, 0.0, 1.0, static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                                   static_cast<std::uint32_t>(DisplayHeight(display, screen))});
  }
  return layout;
}

class XTestBackend final : public InjectorBackend {
 public:
  XTestBackend(DisplayPtr display, DisplayLayout layout)
      : display_(std::move(display)), layout_(std::move(layout)), read_at_us_(base::monotonic_us()) {}

  // Monitors come and go during a session (and RandR does not announce every
  // kind of change), so the layout is read again when it is a second old.
  std::optional<DisplayLayout> layout_changed() override {
    if (display_->lost()) return std::nullopt;
    const std::uint64_t now = base::monotonic_us();
    if (now - read_at_us_ < kLayoutRefreshUs) return std::nullopt;
    read_at_us_ = now;
    DisplayLayout layout = layout_of(display_->get());
    if (layout == layout_) return std::nullopt;
    layout_ = layout;
    return layout;
  }

  Result<void, InputError> move_to(PixelPoint p) override {
    if (display_->lost()) return Err{InputError::backend(kDisplayLost)};
    if (!XTestFakeMotionEvent(display_->get(), DefaultScreen(display_->get()), p.x, p.y, CurrentTime)) {
      return Err{InputError::backend(kNoMoveEvent)};
    }
    return synced();
  }

  Result<void, InputError> button(unsigned x_button, bool down) override {
    if (display_->lost()) return Err{InputError::backend(kDisplayLost)};
    if (!XTestFakeButtonEvent(display_->get(), x_button, down ? True : False, CurrentTime)) {
      return Err{InputError::backend(kNoMouseEvent)};
    }
    return synced();
  }

  Result<void, InputError> key(std::uint16_t, std::uint32_t keysym, bool down) override {
    if (display_->lost()) return Err{InputError::backend(kDisplayLost)};
    const KeyCode code = XKeysymToKeycode(display_->get(), keysym);
    if (code == 0) {
      const char* name = XKeysymToString(keysym);
      return Err{InputError::backend(std::string(kNoKeyEvent) + " (no key for " + (name ? name : "this keysym") +
                                     " on the host's keyboard)")};
    }
    if (down) {
      hold_key_repeat();
      // The server takes a second press of a key that is down as nothing: a
      // repeat of the viewer's goes as a release and a press, as the
      // server's own repeats reach its clients.
      if (down_.test(code) && !XTestFakeKeyEvent(display_->get(), code, False, CurrentTime)) {
        return Err{InputError::backend(kNoKeyEvent)};
      }
    }
    if (!XTestFakeKeyEvent(display_->get(), code, down ? True : False, CurrentTime)) {
      return Err{InputError::backend(kNoKeyEvent)};
    }
    down_.set(code, down);
    return synced();
  }

 private:
  // Posted before inject returns, in order with other clients' requests.
  Result<void, InputError> synced() {
    XSync(display_->get(), False);
    if (display_->lost()) return Err{InputError::backend(kDisplayLost)};
    return base::ok_result;
  }

  // From the session's first key on, the server repeats no injected key
  // (tr/input/key_repeat.hpp); a failure is said once and keys still go.
  void hold_key_repeat() {
    if (!repeat_hold_tried_) {
      repeat_hold_tried_ = true;
      auto hold = x11::KeyRepeatHold::take(*display_);
      if (hold) {
        repeat_hold_ = std::move(*hold);
      } else {
        base::diag("the X server may repeat injected keys on its own: " + hold.error());
      }
    }
    if (repeat_hold_) repeat_hold_->before_key_down();
  }

  static constexpr std::uint64_t kLayoutRefreshUs = 1'000'000;
  DisplayPtr display_;
  DisplayLayout layout_;
  std::uint64_t read_at_us_;
  std::bitset<256> down_;  // key codes this backend holds down
  bool repeat_hold_tried_ = false;
  // Goes before the connection it lives on; the injector lets its keys go first.
  std::unique_ptr<x11::KeyRepeatHold> repeat_hold_;
};

}  // namespace

Result<void, InputError> input_injection_check(const std::string& display_name) {
  auto display = open_display(display_name);
  if (!display) return Err{std::move(display).error()};
  return base::ok_result;
}

Result<DisplayLayout, InputError> read_display_layout(const std::string& display_name) {
  auto display = open_display(display_name);
  if (!display) return Err{std::move(display).error()};
  return layout_of((*display)->get());
}

Result<std::unique_ptr<EventInjector>, InputError> open_xtest_injector(const std::string& display_name) {
  auto display = open_display(display_name);
  if (!display) return Err{std::move(display).error()};
  DisplayLayout layout = layout_of((*display)->get());
  if (auto checked = check_layout(layout); !checked) return Err{std::move(checked).error()};
  auto backend = std::make_unique<XTestBackend>(std::move(*display), layout);
  return std::make_unique<EventInjector>(std::move(layout), std::move(backend));
}

std::shared_ptr<session::InputSink> make_input_sink() {
  auto injector = open_xtest_injector("");
  if (!injector) {
    base::diag("remote input will be logged only: " + injector.error().message());
    return std::make_shared<session::LogOnlyInputSink>();
  }
  return std::shared_ptr<session::InputSink>(std::move(*injector));
}

}  // namespace tr::input
