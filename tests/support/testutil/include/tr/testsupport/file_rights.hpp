#pragma once
// Runs a piece of a test the way a person's program runs, even when the test
// runs as root: on a thread of its own whose effective capabilities lack
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so a file or folder its owner
// may not read (mode 000) cannot be read there. Capabilities are a thread's
// own: the rest of the test keeps its rights.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace tr::testsupport {

inline void with_owner_rights_only(const std::function<void()>& body) {
  std::exception_ptr failed;
  std::thread([&] {
    try {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
      if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
      if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
      body();
    } catch (...) {
      failed = std::current_exception();
    }
  }).join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tr::testsupport
