#pragma once
// Waiting for a state another process or thread reaches at the machine's
// pace. A state that comes early ends the wait at once; the bound only
// decides how long a fault takes to be reported, and a busy machine (CI on
// two loaded cores) takes many times what an idle one does.

#include <chrono>
#include <thread>

namespace tr::testsupport {

inline constexpr std::chrono::milliseconds kBusyWait{60'000};

// Whether `ready()` came true within `limit`, asked every 10 ms.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = kBusyWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tr::testsupport
