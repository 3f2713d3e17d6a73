#pragma once
// An X server for one test program: an Xvfb, or an Xorg whose screen grows,
// started on a free display number (-displayfd), stopped and reaped when the
// object goes away, even when the test fails.
//
// On a busy machine a start can fail on its own (two servers after the same
// display number) or stall; the fixture then ends that server and starts
// another, a few times, each try bounded. Each failed try is printed on
// standard error with the server's own output (and Xorg's log), so the log
// of a test says why, whether a later try started or not.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawn.hpp"

namespace tr::testsupport {

class Xvfb {
 public:
  // nullptr when no try reported a display; `why` then tells each try's end
  // and what Xvfb printed.
  static std::unique_ptr<Xvfb> start(int width, int height, std::string* why = nullptr, StartTries tries = {});
  // The same with a server whose screen grows past its first size, as a
  // desktop's does when displays are added (Xvfb's framebuffer never grows
  // past the size it started with): Xorg with the dummy video driver, its
  // configuration and log in a folder of its own, no input devices and no
  // console of the machine touched. It starts at exactly this size, and its
  // RandR screen may grow to kGrowableMaxWidth x kGrowableMaxHeight.
  static std::unique_ptr<Xvfb> start_growable(int width, int height, std::string* why = nullptr, StartTries tries = {});
  // The room given to the dummy driver's framebuffer (memory it reserves, not
  // memory it uses until the screen grows into it).
  static constexpr int kGrowableMaxWidth = 16384;
  static constexpr int kGrowableMaxHeight = 8192;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  // Starts args ("{fd}" stands for the descriptor the display number is
  // written to), with the tries and their report; `log`: the file the server
  // writes its log to, when it has one, whose errors a failed try tells.
  static std::unique_ptr<Xvfb> launch(const std::vector<std::string>& args, std::string* why, StartTries tries,
                                      const std::filesystem::path& log = {});
  // Xorg's configuration and log; the server is stopped before it goes.
  std::unique_ptr<TempDir> dir_;
  pid_t pid_;
  std::string display_;
};

}  // namespace tr::testsupport
