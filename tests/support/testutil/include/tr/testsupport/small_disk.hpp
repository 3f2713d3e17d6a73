#pragma once
// A folder on a file system of its own, a few KiB or MiB large: a disk that
// fills up. Made by mounting a tmpfs there (which needs root); unmounted
// when it goes, whatever the test left in it.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tr::testsupport {

class SmallDisk {
 public:
  // `size` as mount takes it ("256k", "1m"); the folder is made first.
  SmallDisk(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
      mounted_ = true;
    else
      why_not_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool made() const { return mounted_; }
  // Why it could not be made (for the test's skip).
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tr::testsupport
