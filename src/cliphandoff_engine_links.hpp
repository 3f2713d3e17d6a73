#pragma once
// The engine's sessions as the clipboard hand-off attachment sees them: the
// link ends a session's file stream endpoint is laid over (the FILE lane's
// own sink and receive side), whether this computer opened the session as
// the viewer, and the other computer.

#include <functional>
#include <memory>
#include <mutex>

#include "tr/cliphandoff/attachment.hpp"
#include "tr/engine/engine.hpp"

namespace tr::app {

// `engine` gives the running engine, or nullptr when none started.
std::shared_ptr<session_files::SessionLinks> engine_session_links(
    std::function<std::shared_ptr<engine::Engine>()> engine);

// The engine once start-up has one; the session hooks exist before it.
// Held weakly: the engine's own event sink reaches this slot through the
// hand-off's session hooks, so a strong reference here would keep the engine
// and everything around it alive forever.
class HandoffEngineSlot {
 public:
  void set(std::shared_ptr<engine::Engine> engine) {
    std::lock_guard lock(mutex_);
    engine_ = engine;
  }
  std::shared_ptr<engine::Engine> get() const {
    std::lock_guard lock(mutex_);
    return engine_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<engine::Engine> engine_;
};

}  // namespace tr::app
