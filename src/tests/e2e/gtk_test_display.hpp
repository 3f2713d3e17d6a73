#pragma once
// The GTK shell's tests under a virtual display. GTK keeps the display it
// opened first for the life of the process, so one virtual display serves
// every test of the program, whichever file opens it first.

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "linux_shell.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::app::testing {

inline constexpr int kTestScreenWidth = 1600;
inline constexpr int kTestScreenHeight = 1000;

inline bool open_test_display() {
  static std::unique_ptr<testsupport::Xvfb> xvfb = [] {
    auto x = testsupport::Xvfb::start(kTestScreenWidth, kTestScreenHeight);
    if (x) {
      ::setenv("DISPLAY", x->display().c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
    }
    return x;
  }();
  return xvfb != nullptr && init_gtk();
}

// Runs `work` on its own thread while the main loop turns; its answer.
template <class R>
R from_bridge_thread(std::function<R()> work) {
  auto answer = std::async(std::launch::async, std::move(work));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return answer.get();
}

}  // namespace tr::app::testing
