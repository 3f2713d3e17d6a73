#include "tr/base/file_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tr::base {
namespace {

// Ends a wait for a lock: delivered to the waiting thread by its own timer.
// The handler does nothing and is installed without SA_RESTART, so that the
// blocked flock returns EINTR. A blocked flock (and not a loop of tries) is
// what keeps the wait fair: a writer that takes the lock again at once would
// starve a process that only looks now and then.
int wake_signal() {
  static const int sig = [] {
    const int s = SIGRTMAX - 1;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(s, &action, nullptr);
    return s;
  }();
  return sig;
}

// flock with LOCK_EX, given up after `wait`; 0 or the errno.
int lock_within(int fd, std::chrono::milliseconds wait) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  if (wait.count() <= 0) return EWOULDBLOCK;

  const int sig = wake_signal();
  sigset_t wake, before;
  sigemptyset(&wake);
  sigaddset(&wake, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &wake, &before);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = sig;
  event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which this libc does not name
  timer_t timer{};
  int result = 0;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    result = errno;
  } else {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(secs.count());
    when.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - secs).count());
    ::timer_settime(timer, 0, &when, nullptr);
    for (;;) {
      if (::flock(fd, LOCK_EX) == 0) break;
      result = errno;
      if (result != EINTR) break;
      // Another signal may have woken it: the wait goes on until the timer's.
      itimerspec left{};
      ::timer_gettime(timer, &left);
      if (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0) {
        result = EWOULDBLOCK;
        break;
      }
      result = 0;
    }
    ::timer_delete(timer);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, Open open, std::chrono::milliseconds wait) {
  const int flags = open == Open::CreateIfMissing ? O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW : O_RDONLY | O_CLOEXEC;
  fd_.reset(::open(path.c_str(), flags, 0600));
  if (!fd_.valid()) {
    error_ = errno;
    return;
  }
  if (const int err = lock_within(fd_.get(), wait); err != 0) {
    error_ = err;
    fd_.reset();
  }
}

}  // namespace tr::base
