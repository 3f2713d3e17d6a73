/*
 * Turns phases and qualities into names and bitrates by table lookup, sets up the state a media
 * session shares, and offers an input sink that counts and remembers events instead of acting on
 * them. It also holds one process-wide session hook. The sink and the hook slot are each guarded
 * by their own mutex, and readers get copies.
 */
#include "tr/engine/services.hpp"

#include <array>
#include <iterator>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"

namespace tr::engine {
namespace {

// Indexed by the numeric value of SessionPhase, so the order here has to follow the enumerators.
constexpr std::array<std::string_view, 5> kPhaseNames = {"connecting", "authenticating", "live", "reconnecting",
                                                         "ended"};

std::mutex g_hook_mutex;
std::shared_ptr<SessionHook> g_hook;

}  // namespace

std::string_view to_string(SessionPhase p) {
  auto i = static_cast<std::size_t>(p);
  return i < kPhaseNames.size() ? kPhaseNames[i] : std::string_view{};
}

std::uint32_t quality_bitrate(Quality q) {
  auto i = static_cast<std::size_t>(q);
  // A value outside the table gets entry 1 instead of a read past the end.
  return i < std::size(QualityBitrate) ? QualityBitrate[i] : QualityBitrate[1];
}

std::shared_ptr<SessionShared> host_session_shared_new(Quality quality) {
  auto shared = make_session_shared(static_cast<std::uint8_t>(quality));
  shared->target_bitrate.store(quality_bitrate(quality), std::memory_order_release);
  return shared;
}

void end_media_session(SessionShared& shared, std::string reason) { session_media_end(shared, std::move(reason)); }

void LogOnlyInputSink::inject(const InputEvent& event) {
  // The history gets a copy with key code and modifiers zeroed: recent() shows that a key event
  // came, but not which key.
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

void set_session_hook(std::shared_ptr<SessionHook> hook) {
  std::shared_ptr<SessionHook> previous;
  {
    std::lock_guard lock(g_hook_mutex);
    previous = std::exchange(g_hook, std::move(hook));
  }
  // The old hook is released outside the lock: its destructor may call back.
}

std::shared_ptr<SessionHook> session_hook() {
  // The returned shared_ptr keeps the hook alive for the caller even if set_session_hook replaces
  // it meanwhile.
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

}  // namespace tr::engine
