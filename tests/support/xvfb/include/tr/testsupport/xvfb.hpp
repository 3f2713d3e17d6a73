#pragma once
// An Xvfb server for one test program: started on a free display number
// (-displayfd), stopped and reaped when the object goes away, even when the
// test fails.
//
// On a busy machine a start can fail on its own (two servers after the same
// display number) or stall; the fixture then ends that server and starts
// another, a few times, each try bounded. Each failed try is printed on
// standard error with Xvfb's own output, so the log of a test says why,
// whether a later try started or not.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tr/testsupport/spawn.hpp"

namespace tr::testsupport {

class Xvfb {
 public:
  // nullptr when no try reported a display; `why` then tells each try's end
  // and what Xvfb printed.
  static std::unique_ptr<Xvfb> start(int width, int height, std::string* why = nullptr, StartTries tries = {});
  // The same with a server whose screen grows past its first size (its RandR
  // screen goes up to 32768x32768; Xvfb's framebuffer never grows past the
  // size it started with).
  static std::unique_ptr<Xvfb> start_xvnc(int width, int height, std::string* why = nullptr, StartTries tries = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  // Starts args ("{fd}" stands for the descriptor the display number is
  // written to), with the tries and their report.
  static std::unique_ptr<Xvfb> launch(const std::vector<std::string>& args, std::string* why, StartTries tries);
  pid_t pid_;
  std::string display_;
};

}  // namespace tr::testsupport
