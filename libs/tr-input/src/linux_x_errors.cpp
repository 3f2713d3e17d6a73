#include "linux_x_errors.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tr::input::x11 {
namespace {

std::mutex g_mutex;
std::map<Display*, int> g_errors;  // guarded connections and their first error
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int guarded_handler(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_errors.find(display);
    if (it != g_errors.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

}  // namespace

GuardedDisplay::GuardedDisplay(Display* display) : display_(display) {
  if (!display_) return;
  std::lock_guard lock(g_mutex);
  g_errors[display_] = 0;
  if (!g_installed) {
    g_previous = XSetErrorHandler(guarded_handler);
    g_installed = true;
  }
}

GuardedDisplay::~GuardedDisplay() {
  if (!display_) return;
  // Errors of requests still queued land here first; the close then has
  // nothing left that could fail.
  XSync(display_, False);
  {
    std::lock_guard lock(g_mutex);
    g_errors.erase(display_);
  }
  XCloseDisplay(display_);
}

int GuardedDisplay::sync_error() {
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  return std::exchange(g_errors[display_], 0);
}

}  // namespace tr::input::x11
