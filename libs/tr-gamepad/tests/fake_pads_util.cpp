#include "fake_pads_util.hpp"

#include <algorithm>

namespace tr::gamepad {

void FakePads::connect(std::int64_t id, std::string name, std::optional<std::uint16_t> vendor,
                       std::optional<std::uint16_t> product, bool ff) {
  std::lock_guard lock(mutex_);
  pads_[id] = ConnectedPad{id, name, name + " (os)", vendor, product, ff};
  states_[id] = PadState{};
  changed_ = true;
  reconciled_ = false;
}

void FakePads::disconnect(std::int64_t id) {
  std::lock_guard lock(mutex_);
  pads_.erase(id);
  changed_ = true;
  reconciled_ = false;
}

// Does not count as a change of the pad list; the new values are simply there at the next read.
void FakePads::set(std::int64_t id, const PadState& raw) {
  std::lock_guard lock(mutex_);
  states_[id] = raw;
}

bool FakePads::wait_reconciled() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return reconciled_; });
}

bool FakePads::wait_rumbles(std::size_t n) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return rumbles_.size() >= n; });
}

std::vector<FakePads::RumbleCall> FakePads::rumbles() {
  std::lock_guard lock(mutex_);
  return rumbles_;
}

bool FakePads::destroyed() {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

bool FakePads::take_changed() {
  std::lock_guard lock(mutex_);
  return std::exchange(changed_, false);
}

std::vector<ConnectedPad> FakePads::connected() {
  std::vector<ConnectedPad> list;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, pad] : pads_) list.push_back(pad);
    // Reconciled only if nothing changed since the events were taken.
    if (!changed_) reconciled_ = true;
  }
  cv_.notify_all();
  return list;
}

PadState FakePads::read(std::int64_t id) {
  std::lock_guard lock(mutex_);
  return states_[id];
}

void FakePads::rumble(const RumbleCall& call) {
  {
    std::lock_guard lock(mutex_);
    rumbles_.push_back(call);
  }
  cv_.notify_all();
}

void FakePads::mark_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
}

EventEmitter EventLog::emitter() {
  // Captures the log's three handles and not the EventLog itself, as the emitter is called from
  // other threads.
  return [m = mutex_, cv = cv_, events = events_](std::string_view name, const std::string& payload) {
    {
      std::lock_guard lock(*m);
      events->emplace_back(std::string(name), payload);
    }
    cv->notify_all();
  };
}

// Searches everything logged so far, so an event that came before the call also counts. To wait
// for a repeat of the same payload, this is not enough. An empty name matches any event name.
bool EventLog::wait_for(const std::string& payload, std::chrono::milliseconds limit, const std::string& name) {
  std::unique_lock lock(*mutex_);
  return cv_->wait_for(lock, limit, [&] {
    return std::any_of(events_->begin(), events_->end(),
                       [&](const auto& e) { return e.second == payload && (name.empty() || e.first == name); });
  });
}

std::vector<std::pair<std::string, std::string>> EventLog::events() {
  std::lock_guard lock(*mutex_);
  return *events_;
}

}  // namespace tr::gamepad
