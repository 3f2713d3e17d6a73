/*
 * Tallies input events by kind and remembers the latest ones without passing them on. An event is
 * stripped of what may not be kept, then counted and stored under one mutex, which the readers
 * also hold while they copy.
 */
#include "tr/session/input.hpp"

namespace tr::session {

void LogOnlyInputSink::inject(const InputEvent& event) {
  InputEvent kept = event;
  if (kept.kind == InputEvent::Kind::Key) {
    kept.hid = 0;
    kept.modifiers = 0;
  }
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case InputEvent::Kind::Move: ++counts_.moves; break;
    case InputEvent::Kind::Button: ++counts_.buttons; break;
    case InputEvent::Kind::Scroll: ++counts_.scrolls; break;
    case InputEvent::Kind::Key: ++counts_.keys; break;
  }
  // Dropping the oldest before adding keeps the history at 64: the 65th event pushes out the
  // first.
  if (history_.size() == kHistoryLimit) history_.pop_front();
  history_.push_back(kept);
}

void LogOnlyInputSink::release() {
  std::lock_guard lock(mutex_);
  ++counts_.releases;
}

LogOnlyInputSink::Counts LogOnlyInputSink::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::vector<InputEvent> LogOnlyInputSink::recent() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

}  // namespace tr::session
