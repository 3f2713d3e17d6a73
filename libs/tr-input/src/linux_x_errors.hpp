#pragma once
// Xlib's default error handler ends the whole process on any X error (a
// device unplugged between a query and a request is enough), and so does its
// I/O error handling when the X server goes away. Connections registered here
// get their errors recorded and a lost server marked instead; other
// connections keep whatever handler was installed before.

#include <X11/Xlib.h>

#include <atomic>

namespace tr::input::x11 {

class GuardedDisplay {
 public:
  explicit GuardedDisplay(Display* display);  // takes ownership; may be null
  ~GuardedDisplay();
  GuardedDisplay(const GuardedDisplay&) = delete;
  GuardedDisplay& operator=(const GuardedDisplay&) = delete;

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  // Waits for the server to process every request so far; the first X error
  // code since the last call, or 0.
  int sync_error();
  // The connection to the server is lost; no request may be made on it.
  bool lost() const { return lost_.load(); }

 private:
  Display* display_;
  std::atomic<bool> lost_{false};
};

}  // namespace tr::input::x11
