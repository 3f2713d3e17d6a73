#include "tr/base/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <system_error>

namespace tr::base {

void set_thread_name(const std::string& name) {
  // The kernel keeps 15 characters and the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void raise_thread_priority() {
  // Linux has no interactive scheduling class; a lower nice value is the
  // nearest, and it needs privileges we may not have.
  (void)setpriority(PRIO_PROCESS, 0, -10);
}

void refuse_sigpipe_on_this_thread() {
  // A blocked SIGPIPE raised by a write stays pending on this thread and the
  // write returns EPIPE; nothing here ever unblocks it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::thread, std::string> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      set_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return Err{std::string(e.what())};
  }
}

}  // namespace tr::base
