// Hosting permissions on Linux. Screen capture is permitted when the X
// display named by DISPLAY opens and hands out a picture of its root window;
// input injection when that display offers the XTEST extension, the condition
// under which hosted sessions get the XTest injector.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "tr/input/input_sink_factory.hpp"
#include "tr/ipc/host_state.hpp"

namespace tr::ipc {
namespace {

struct XcbConnection {
  xcb_connection_t* conn = nullptr;
  int screen_number = 0;
  XcbConnection() {
    // Without DISPLAY there is no screen to ask; xcb would otherwise guess.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    conn = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      conn = nullptr;
    }
  }
  ~XcbConnection() {
    if (conn) xcb_disconnect(conn);
  }
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_screen_t* screen() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
  }
};

class LinuxHostPermissions final : public HostPermissions {
 public:
  bool input_injection() override {
    // Without DISPLAY there is no display to post to; Xlib would otherwise guess.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    return input::input_injection_check(display).ok();
  }

  bool screen_capture_permitted() override {
    XcbConnection x;
    if (!x.conn) return false;
    xcb_screen_t* screen = x.screen();
    if (!screen) return false;
    auto cookie = xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(xcb_get_image_reply(x.conn, cookie, nullptr),
                                                                       &std::free);
    return reply != nullptr;
  }
};

}  // namespace

std::shared_ptr<HostPermissions> linux_host_permissions() { return std::make_shared<LinuxHostPermissions>(); }

}  // namespace tr::ipc
