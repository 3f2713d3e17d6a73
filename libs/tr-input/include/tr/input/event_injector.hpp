#pragma once
// The host's input injector: turns the viewer's events into system input
// through a posting backend (XTest on the desktop, a recorder in tests), and
// keeps the keyboard state straight — which keys it holds, which modifiers it
// pressed on its own to match the viewer's modifier mask — so that nothing
// stays pressed on the host when a session ends.
//
// Used by one thread at a time (the session's media sender); holds no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/input/input_error.hpp"
#include "tr/input/pointer_mapping.hpp"
#include "tr/session/input.hpp"

namespace tr::input {

// The posting seam. Buttons are X button numbers (1 left, 2 middle, 3 right,
// 4-7 wheel up, down, left, right).
class InjectorBackend {
 public:
  virtual ~InjectorBackend() = default;
  virtual base::Result<void, InputError> move_to(PixelPoint p) = 0;
  virtual base::Result<void, InputError> button(unsigned x_button, bool down) = 0;
  virtual base::Result<void, InputError> key(std::uint16_t usage, std::uint32_t keysym, bool down) = 0;
  // The display layout when it changed since the last call (a monitor added,
  // removed or moved during the session), else nothing.
  virtual std::optional<DisplayLayout> layout_changed() { return std::nullopt; }
};

// The viewer's button 0 is left, 1 right, anything else the middle button.
unsigned x_button_for(std::uint8_t button);

inline constexpr std::int32_t kScrollPixelsPerNotch = 120;
// A viewer cannot hold the sender thread with one enormous scroll.
inline constexpr std::int32_t kMaxNotchesPerEvent = 64;

// Pixel scrolling as wheel clicks: distances add up per axis and every 120 px
// become one click; a change of direction drops the remainder of the other
// direction. Positive dy scrolls up (button 4), positive dx left (button 6).
class ScrollAccumulator {
 public:
  // The wheel buttons to click for this scroll, vertical first.
  std::vector<unsigned> add(std::int32_t dx, std::int32_t dy);

 private:
  std::int64_t x_ = 0;
  std::int64_t y_ = 0;
};

class EventInjector final : public session::InputSink {
 public:
  EventInjector(DisplayLayout layout, std::unique_ptr<InjectorBackend> backend);
  ~EventInjector() override;
  EventInjector(const EventInjector&) = delete;
  EventInjector& operator=(const EventInjector&) = delete;

  // A failure is written as "tovak-remote: input injection failed: {}" and the event is lost.
  void inject(const session::InputEvent& event) override;
  // Releases held keys (and buttons), failures dropped.
  void release() override;

  // One event, with its failure as a value.
  base::Result<void, InputError> apply(const session::InputEvent& event);

  base::Result<void, InputError> inject_key_event(std::uint16_t usage, bool down, std::uint8_t modifiers);
  base::Result<void, InputError> sync_modifier_keys(std::uint8_t modifiers);
  base::Result<void, InputError> post_key_event(std::uint16_t usage, bool down);
  // Non-modifier keys ascending (with the last mask), then the implicit
  // modifiers, then the modifiers the viewer pressed, ascending; then any
  // button still down, last pressed first. The first failure ends the walk.
  base::Result<void, InputError> release_held_keys();

  const std::set<std::uint16_t>& held_keys() const { return held_; }
  const std::set<std::uint16_t>& implicit_modifiers() const { return implicit_; }
  std::uint8_t last_modifier_mask() const { return last_mask_; }
  const std::vector<unsigned>& held_buttons() const { return buttons_; }
  const DisplayLayout& layout() const { return layout_; }

 private:
  base::Result<void, InputError> press_button(std::uint8_t button, bool down);
  base::Result<void, InputError> scroll(std::int32_t dx, std::int32_t dy);

  DisplayLayout layout_;
  std::unique_ptr<InjectorBackend> backend_;
  std::set<std::uint16_t> held_;
  std::set<std::uint16_t> implicit_;
  std::uint8_t last_mask_ = 0;
  std::vector<unsigned> buttons_;  // X buttons down, in press order
  ScrollAccumulator scroll_;
};

}  // namespace tr::input
