/*
 * A test keeps a Record and gives it to a RecordingBackend, which appends each successful post to
 * it in call order. The test can then compare the list with values built by move, button and key,
 * and set the Record's other fields to steer later calls.
 */
#pragma once
// A posting backend that records what the injector posts, and can be told to
// fail a kind of post.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tr/input/event_injector.hpp"

namespace tr::input::testing {

struct Posted {
  enum class What { Move, Button, Key } what;
  int a = 0;  // x, X button or HID usage
  int b = 0;  // y, or down (0/1)
  bool operator==(const Posted&) const = default;
};

inline Posted move(int x, int y) { return {Posted::What::Move, x, y}; }
inline Posted button(int b, bool down) { return {Posted::What::Button, b, down ? 1 : 0}; }
inline Posted key(int usage, bool down) { return {Posted::What::Key, usage, down ? 1 : 0}; }

// The names are indexed by the value of What, so they must stay in the enumeration's order.
inline std::string describe(const Posted& p) {
  const char* names[] = {"move", "button", "key"};
  return std::string(names[static_cast<int>(p.what)]) + "(" + std::to_string(p.a) + "," + std::to_string(p.b) + ")";
}

struct Record {
  std::vector<Posted> posted;
  bool fail_keys = false;
  bool fail_buttons = false;
  std::optional<DisplayLayout> next_layout;  // reported once by layout_changed
};

class RecordingBackend final : public InjectorBackend {
 public:
  // Only a reference is kept, so the Record must outlive the backend.
  explicit RecordingBackend(Record& record) : r_(record) {}
  base::Result<void, InputError> move_to(PixelPoint p) override {
    r_.posted.push_back(move(p.x, p.y));
    return base::ok_result;
  }
  base::Result<void, InputError> button(unsigned b, bool down) override {
    // Returns before recording, so a failed post leaves no entry.
    if (r_.fail_buttons) return base::Err{InputError::backend(kNoMouseEvent)};
    // The qualification is needed because the member button hides the free function of that name.
    r_.posted.push_back(testing::button(static_cast<int>(b), down));
    return base::ok_result;
  }
  base::Result<void, InputError> key(std::uint16_t usage, std::uint32_t, bool down) override {
    if (r_.fail_keys) return base::Err{InputError::backend(kNoKeyEvent)};
    r_.posted.push_back(testing::key(usage, down));
    return base::ok_result;
  }

  // The exchange clears the field as it hands the layout over, so the next call returns nothing
  // until a test sets another.
  std::optional<DisplayLayout> layout_changed() override { return std::exchange(r_.next_layout, std::nullopt); }

 private:
  Record& r_;
};

}  // namespace tr::input::testing
