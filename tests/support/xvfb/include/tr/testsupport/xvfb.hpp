#pragma once
// An X server for one test program, started on a free display number
// (-displayfd), stopped and reaped when the object goes away, even when the
// test fails: Xvfb, or Xvnc where the screen must grow past its first size
// (its RandR screen goes up to 32768x32768; Xvfb's framebuffer never grows
// past the size it started with).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tr::testsupport {

class Xvfb {
 public:
  // nullptr when Xvfb cannot be started or does not report its display in time.
  static std::unique_ptr<Xvfb> start(int width, int height, int start_wait_ms = 30'000);
  // The same with TigerVNC's Xvnc (no VNC port, no network listener).
  static std::unique_ptr<Xvfb> start_xvnc(int width, int height, int start_wait_ms = 30'000);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  // `args` follow the program's name; "{fd}" stands for the -displayfd number.
  static std::unique_ptr<Xvfb> launch(const std::vector<std::string>& args, int start_wait_ms);
  pid_t pid_;
  std::string display_;
};

}  // namespace tr::testsupport
