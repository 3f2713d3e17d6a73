#pragma once
// An Xvfb server for one test program: started on a free display number
// (-displayfd), stopped and reaped when the object goes away, even when the
// test fails.

#include <sys/types.h>

#include <memory>
#include <string>

namespace tr::testsupport {

class Xvfb {
 public:
  // nullptr when Xvfb cannot be started or does not report its display in time.
  static std::unique_ptr<Xvfb> start(int width, int height, int start_wait_ms = 30'000);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace tr::testsupport
