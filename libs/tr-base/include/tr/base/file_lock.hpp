#pragma once
// An exclusive advisory lock (flock) on a file, shared by the processes of
// the program and held for as long as the object lives. flock and not a
// record lock: a record lock is dropped when the process closes any other
// descriptor of the same file. The wait is bounded, so that a holder that
// keeps it (a stopped process) holds nobody up for good: when the wait runs
// out the lock is not had, and the caller decides whether to go on.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "tr/base/unique_fd.hpp"

namespace tr::base {

class FileLock {
 public:
  enum class Open : std::uint8_t {
    CreateIfMissing,  // a lock file of its own, made owner-only when missing
    ExistingOnly,     // the file itself, which must exist; opened for reading
  };

  // Waits at most `wait` (zero: one try) for the lock on `path`.
  FileLock(const std::filesystem::path& path, Open open, std::chrono::milliseconds wait);

  bool held() const { return error_ == 0; }
  // Why it is not held: the errno of the open or the lock, EWOULDBLOCK when
  // the wait ran out.
  int error() const { return error_; }
  // The locked descriptor (-1 when not held).
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  int error_ = 0;
};

}  // namespace tr::base
