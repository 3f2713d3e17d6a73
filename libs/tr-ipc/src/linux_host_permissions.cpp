// Hosting permissions on Linux. Screen capture is permitted when the X
// display named by DISPLAY opens and hands out a picture of its root window;
// input injection when that display offers the XTEST extension or the kernel's
// uinput device is writable by this process.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tr/ipc/host_state.hpp"

namespace tr::ipc {
namespace {

constexpr const char* kUinputPath = "/dev/uinput";
constexpr const char* kXtestName = "XTEST";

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
    if (::access(kUinputPath, W_OK) == 0) return true;
    XcbConnection x;
    if (!x.conn) return false;
    auto cookie = xcb_query_extension(x.conn, static_cast<std::uint16_t>(std::strlen(kXtestName)), kXtestName);
    std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
        xcb_query_extension_reply(x.conn, cookie, nullptr), &std::free);
    return reply && reply->present;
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
