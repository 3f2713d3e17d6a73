#include "linux_x_errors.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace tr::input::x11 {
namespace {

std::mutex g_mutex;
std::map<Display*, int> g_errors;  // guarded connections and their first error
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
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

// Xlib's own I/O error handler prints a note and ends the process; for our
// connections it only prints, and the exit handler marks the connection lost.
int guarded_io_handler(Display* display) {
  bool ours = false;
  {
    std::lock_guard lock(g_mutex);
    ours = g_errors.contains(display);
  }
  if (ours) {
    std::fprintf(stderr, "tovak-remote: lost the connection to the X display %s\n", DisplayString(display));
    return 0;
  }
  return g_previous_io ? g_previous_io(display) : 0;
}

}  // namespace

std::unique_lock<std::mutex> extension_setup_turn() {
  static std::mutex setup;
  return std::unique_lock(setup);
}

GuardedDisplay::GuardedDisplay(Display* display) : display_(display) {
  if (!display_) return;
  XSetIOErrorExitHandler(
      display_, [](Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }, &lost_);
  std::lock_guard lock(g_mutex);
  g_errors[display_] = 0;
  if (!g_installed) {
    g_previous = XSetErrorHandler(guarded_handler);
    g_previous_io = XSetIOErrorHandler(guarded_io_handler);
    g_installed = true;
  }
}

GuardedDisplay::~GuardedDisplay() {
  if (!display_) return;
  // Errors of requests still queued land here first; the close then has
  // nothing left that could fail.
  if (!lost()) XSync(display_, False);
  {
    std::lock_guard lock(g_mutex);
    g_errors.erase(display_);
  }
  auto turn = extension_setup_turn();
  XCloseDisplay(display_);
}

int GuardedDisplay::sync_error() {
  if (lost()) return BadImplementation;
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  return std::exchange(g_errors[display_], 0);
}

}  // namespace tr::input::x11
