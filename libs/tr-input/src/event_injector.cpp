/*
 * Turns viewer events into backend posts and records what is down, so that a release can undo it.
 * apply() picks the path by event kind: moves are mapped through the current layout, scrolls go
 * through the accumulator, and a non-modifier key first brings the modifiers in line with its
 * mask. held_ includes the modifiers pressed only for a mask; implicit_ marks those, and a later
 * mask may lift them. release() and the destructor share one walk over this record.
 */
#include "tr/input/event_injector.hpp"

#include <algorithm>

#include "tr/base/log.hpp"
#include "tr/input/key_table.hpp"

namespace tr::input {

using base::Err;
using base::Result;

unsigned x_button_for(std::uint8_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
  }
}

std::vector<unsigned> ScrollAccumulator::add(std::int32_t dx, std::int32_t dy) {
  std::vector<unsigned> clicks;
  auto axis = [&clicks](std::int64_t& acc, std::int32_t delta, unsigned positive, unsigned negative) {
    if (delta == 0) return;
    if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;
    acc += delta;
    // Division truncates toward zero, so the remainder keeps the sign of the scroll: dy 300 gives
    // 2 clicks and leaves 60, and a further 60 gives the third.
    std::int64_t notches = acc / kScrollPixelsPerNotch;
    acc -= notches * kScrollPixelsPerNotch;
    // Past the cap the remainder goes too: dy 10000 comes to 83 notches, posts 64 and leaves 0, so
    // no excess spills into the next event.
    if (notches > kMaxNotchesPerEvent || notches < -kMaxNotchesPerEvent) {
      notches = notches > 0 ? kMaxNotchesPerEvent : -kMaxNotchesPerEvent;
      acc = 0;
    }
    const unsigned button = notches > 0 ? positive : negative;
    for (std::int64_t i = 0; i < (notches > 0 ? notches : -notches); ++i) clicks.push_back(button);
  };
  axis(y_, dy, 4, 5);
  axis(x_, dx, 6, 7);
  return clicks;
}

EventInjector::EventInjector(DisplayLayout layout, std::unique_ptr<InjectorBackend> backend)
    : layout_(std::move(layout)), backend_(std::move(backend)) {}

EventInjector::~EventInjector() { (void)release_held_keys(); }

void EventInjector::inject(const session::InputEvent& event) {
  auto result = apply(event);
  if (!result) base::diag("input injection failed: " + result.error().message());
}

void EventInjector::release() { (void)release_held_keys(); }

Result<void, InputError> EventInjector::apply(const session::InputEvent& event) {
  using Kind = session::InputEvent::Kind;
  switch (event.kind) {
    case Kind::Move:
      // map_pointer_pixel needs a checked layout, so a changed one that fails the check is dropped
      // and the old one stays in use.
      if (auto changed = backend_->layout_changed(); changed && check_layout(*changed)) layout_ = std::move(*changed);
      return backend_->move_to(map_pointer_pixel(layout_, event.x, event.y));
    case Kind::Button: return press_button(event.button, event.down);
    case Kind::Scroll: return scroll(event.dx, event.dy);
    case Kind::Key: break;
  }
  return inject_key_event(event.hid, event.down, event.modifiers);
}

Result<void, InputError> EventInjector::press_button(std::uint8_t button, bool down) {
  const unsigned b = x_button_for(button);
  auto posted = backend_->button(b, down);
  if (!posted) return posted;
  // Erasing first keeps a button in the list at most once, even when pressed twice; a repeated
  // press moves it to the end.
  std::erase(buttons_, b);
  if (down) buttons_.push_back(b);
  return base::ok_result;
}

Result<void, InputError> EventInjector::scroll(std::int32_t dx, std::int32_t dy) {
  for (unsigned b : scroll_.add(dx, dy)) {
    if (!backend_->button(b, true) || !backend_->button(b, false)) {
      return Err{InputError::backend(kNoScrollEvent)};
    }
  }
  return base::ok_result;
}

Result<void, InputError> EventInjector::inject_key_event(std::uint16_t usage, bool down, std::uint8_t modifiers) {
  // Tested before the modifiers are synced, so an unsupported usage leaves the held keys and the
  // mask as they were.
  if (!hid_usage_to_keysym(usage)) return Err{InputError::backend(unsupported_usage_text(usage))};
  if (is_modifier_usage(usage)) {
    if (down && held_.contains(usage)) {
      // Already down because the mask asked for it: from now on it is the
      // viewer's key, released only by the viewer.
      implicit_.erase(usage);
      last_mask_ = modifiers;
      return base::ok_result;
    }
    auto posted = post_key_event(usage, down);
    if (!posted) return posted;
    implicit_.erase(usage);
  } else {
    auto synced = sync_modifier_keys(modifiers);
    if (!synced) return synced;
    auto posted = post_key_event(usage, down);
    if (!posted) return posted;
  }
  if (down) {
    held_.insert(usage);
  } else {
    held_.erase(usage);
  }
  last_mask_ = modifiers;
  return base::ok_result;
}

Result<void, InputError> EventInjector::sync_modifier_keys(std::uint8_t modifiers) {
  for (std::size_t bit = 0; bit < kModifierBitUsages.size(); ++bit) {
    const std::uint16_t usage = kModifierBitUsages[bit];
    const bool wanted = (modifiers >> bit) & 1U;
    if (implicit_.contains(usage)) {
      if (!wanted) {
        implicit_.erase(usage);
        held_.erase(usage);
        auto posted = post_key_event(usage, false);
        if (!posted) return posted;
      }
    } else if (wanted && !held_.contains(usage)) {
      // Recorded before the post, so a press reported as failed still gets a release once a mask
      // lacks its bit.
      held_.insert(usage);
      implicit_.insert(usage);
      auto posted = post_key_event(usage, true);
      if (!posted) return posted;
    }
  }
  last_mask_ = modifiers;
  return base::ok_result;
}

Result<void, InputError> EventInjector::post_key_event(std::uint16_t usage, bool down) {
  const auto keysym = hid_usage_to_keysym(usage);
  if (!keysym) return Err{InputError::backend(unsupported_usage_text(usage))};
  return backend_->key(usage, *keysym, down);
}

Result<void, InputError> EventInjector::release_held_keys() {
  // A copy, because inject_key_event erases from held_ during the walk.
  const std::vector<std::uint16_t> snapshot(held_.begin(), held_.end());
  for (std::uint16_t usage : snapshot) {
    if (is_modifier_usage(usage)) continue;
    auto released = inject_key_event(usage, false, last_mask_);
    if (!released) return released;
  }
  auto synced = sync_modifier_keys(0);
  if (!synced) return synced;
  for (std::uint16_t usage : snapshot) {
    // The sync to mask 0 has already lifted the implicit ones: with A held under an implicit 0xE1,
    // A goes up, then 0xE1, and this loop skips it.
    if (!is_modifier_usage(usage) || !held_.contains(usage)) continue;
    auto released = inject_key_event(usage, false, 0);
    if (!released) return released;
  }
  // A button leaves the list only after its release is posted, so one that failed is tried again
  // by the next release.
  while (!buttons_.empty()) {
    auto released = backend_->button(buttons_.back(), false);
    if (!released) return released;
    buttons_.pop_back();
  }
  return base::ok_result;
}

}  // namespace tr::input
