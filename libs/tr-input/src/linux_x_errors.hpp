#pragma once
// Xlib's default error handler ends the whole process on any X error (a
// device unplugged between a query and a request is enough). Connections
// registered here get their errors recorded instead; other connections keep
// whatever handler was installed before.

#include <X11/Xlib.h>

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

 private:
  Display* display_;
};

}  // namespace tr::input::x11
