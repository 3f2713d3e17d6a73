/*
 * Offers one stop signal shared by the whole process, and a sleep that a stop request cuts short.
 */
#include "tr/base/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace tr::base {
namespace {

std::stop_source& process_stop() {
  static std::stop_source source;
  return source;
}

}  // namespace

std::stop_token process_stop_token() { return process_stop().get_token(); }

void request_process_stop() { process_stop().request_stop(); }

bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop) {
  // Nobody else notifies this local condition, so only the timeout or the stop token ends the
  // wait.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tr::base
