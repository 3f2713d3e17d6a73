#pragma once
// The hold a session's injector takes on its X connection so that the server
// does not repeat injected keys (tr/input/key_repeat.hpp says why and how the
// setting is put back).

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "linux_x_errors.hpp"
#include "tr/base/result.hpp"

namespace tr::input::x11 {

// Whether the server repeats the keys of one keyboard device.
struct DeviceRepeat {
  int device = 0;
  bool repeats = true;
  bool operator==(const DeviceRepeat&) const = default;
};
using RepeatSetting = std::vector<DeviceRepeat>;

// A slave keyboard: its master (0 when floating), and whether it is an XTEST keyboard.
struct Keyboard {
  int id = 0;
  int master = 0;
  bool xtest = false;
};

class KeyRepeatHold {
 public:
  // Turns the repeat of the server's XTEST keyboards off and records what it
  // was, unless another holder recorded it first. Not while the server is
  // grabbed by this thread; takes a grab of its own for a few round trips.
  static base::Result<std::unique_ptr<KeyRepeatHold>, std::string> take(GuardedDisplay& display);
  // Lets go; the last holder puts the recorded setting back.
  ~KeyRepeatHold();
  KeyRepeatHold(const KeyRepeatHold&) = delete;
  KeyRepeatHold& operator=(const KeyRepeatHold&) = delete;

  // Before a key goes down: another client may have turned the repeat on
  // meanwhile (`xset r on` sets every keyboard), which the server said in an
  // event this reads without waiting; only then is it turned off again.
  void before_key_down();

 private:
  KeyRepeatHold(GuardedDisplay& display, Window root, int xkb_event_base)
      : display_(&display), root_(root), xkb_event_base_(xkb_event_base) {}
  // The held XTEST keyboards and the masters that show them: no repeat.
  void turn_off(const std::vector<Keyboard>& keyboards);

  GuardedDisplay* display_;
  Window root_;
  int xkb_event_base_;
  Window owner_ = 0;  // owns the selection of name_
  Atom name_ = 0;
  RepeatSetting original_;
  std::vector<int> xtest_keyboards_;
};

}  // namespace tr::input::x11
