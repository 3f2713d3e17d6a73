#pragma once
// Whether a child of this process ran this process's code after a fork():
// a child of a threaded process must never do that (a lock another thread
// held at the fork stays held in the child, and a child that takes it hangs
// before its program starts). For tests of what starts other programs.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace tr::testsupport {

class ForkWatch {
 public:
  // Watches from now on.
  ForkWatch() {
    static const bool registered = [] {
      if (::pipe2(fds(), O_CLOEXEC | O_NONBLOCK) != 0) return false;
      return ::pthread_atfork(nullptr, nullptr, [] { (void)!::write(fds()[1], "f", 1); }) == 0;
    }();
    ok_ = registered;
    while (ok_ && seen_once()) {}
  }
  // Whether the watch could be set up.
  bool ok() const { return ok_; }
  // Whether a child ran this process's code since the watch began.
  bool seen() {
    bool any = false;
    while (seen_once()) any = true;
    return any;
  }

 private:
  static int* fds() {
    static int pipe[2] = {-1, -1};
    return pipe;
  }
  static bool seen_once() {
    char byte = 0;
    return ::read(fds()[0], &byte, 1) == 1;
  }
  bool ok_ = false;
};

}  // namespace tr::testsupport
