#pragma once
// Remote input as the host receives it, and the sink that posts it. Later
// subsystems implement the sink with the real injector.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tr::session {

// One remote input event. Kind 0 pointer move (x, y), 1 button (button, down),
// 2 scroll (dx, dy), 3 key (modifiers, down, hid).
struct InputEvent {
  enum class Kind : std::uint8_t { Move = 0, Button = 1, Scroll = 2, Key = 3 };
  Kind kind = Kind::Move;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint8_t button = 0;
  bool down = false;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint8_t modifiers = 0;
  std::uint16_t hid = 0;
  bool operator==(const InputEvent&) const = default;
};

// The host's remote-input injector.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void inject(const InputEvent& event) = 0;
  // Releases every key and button the sink holds pressed.
  virtual void release() = 0;
  // False for a sink that drops every event: its session may watch this
  // computer but not control it.
  virtual bool takes_input() const { return true; }
};

// Used when this computer may not post input events. It keeps counts per kind
// and a short history of the latest events for diagnosis; key events are kept
// without their key or modifiers, so typed text (passwords among it) is never
// held in memory.
class LogOnlyInputSink final : public InputSink {
 public:
  static constexpr std::size_t kHistoryLimit = 64;

  struct Counts {
    std::uint64_t moves = 0;
    std::uint64_t buttons = 0;
    std::uint64_t scrolls = 0;
    std::uint64_t keys = 0;
    std::uint64_t releases = 0;
    bool operator==(const Counts&) const = default;
  };

  void inject(const InputEvent& event) override;
  void release() override;
  // Nothing reaches this computer, so its session only watches.
  bool takes_input() const override { return false; }

  Counts counts() const;
  // Oldest first, at most kHistoryLimit events.
  std::vector<InputEvent> recent() const;

 private:
  mutable std::mutex mutex_;
  Counts counts_;
  std::deque<InputEvent> history_;
};

}  // namespace tr::session
