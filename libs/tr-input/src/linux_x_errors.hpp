#pragma once
// Xlib's default error handler ends the whole process on any X error (a
// device unplugged between a query and a request is enough), and so does its
// I/O error handling when the X server goes away. Connections registered here
// get their errors recorded and a lost server marked instead; other
// connections keep whatever handler was installed before.

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>

namespace tr::input::x11 {

// libXext keeps process-wide records of the connections that use an
// extension: one per extension, and one for generic events that every
// extension's connections join. A connection's first call of an extension
// makes the records when there are none, without a lock, and closing the last
// connection of the generic-event record destroys it, without a lock. Two
// threads doing either at once lost records (leaks) or read a destroyed one
// (a crash). A connection's first extension calls are made holding this, and
// GuardedDisplay closes its connection holding it.
std::unique_lock<std::mutex> extension_setup_turn();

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
