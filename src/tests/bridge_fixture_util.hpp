#pragma once
// A bridge on its own GLib main loop thread, as the tests need it: started on
// that thread, used from the test thread, stopped on that thread again.

#include <glib.h>

#include <future>
#include <memory>
#include <thread>

#include "bridge.hpp"

namespace tr::app::testing {

class BridgeThread {
 public:
  BridgeThread(BridgeOptions options, InvokeHandler handler);
  ~BridgeThread();
  Bridge& bridge() { return *bridge_; }
  std::uint16_t port() const { return bridge_->port(); }
  // Runs `f` on the loop thread and waits for it.
  void run_on_loop(std::function<void()> f);

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::thread thread_;
};

}  // namespace tr::app::testing
