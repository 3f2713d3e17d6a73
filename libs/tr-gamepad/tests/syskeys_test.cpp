/*
 * Checks the decision which key presses are taken from the system, first for single presses and
 * then for sequences of presses and releases. syskey_down_captured judges one press by its key,
 * modifiers and enabled groups, while SyskeyTracker adds the memory needed to treat a release like
 * its press. The last test fixes the event payload and the error texts.
 */
#include "tr/gamepad/syskeys.hpp"

#include <gtest/gtest.h>

namespace tr::gamepad {
namespace {

constexpr std::uint8_t kA = 0x04;
// Short names keep the tables readable; the values are bits and are joined with `|`.
constexpr std::uint8_t S = kModShift, C = kModControl, O = kModOption, M = kModCommand;

TEST(SyskeyGroups, WhichKeyDownsAreCaptured) {
  struct Case {
    const char* name;
    std::uint8_t usage, mods;
    bool captured;
  };
  // Shift, Control and Option held together switch capturing off, even for combinations that would
  // otherwise be taken: Tab with Command is captured, but not with all four held.
  const Case cases[] = {
      {"Command+Tab", hid::kTab, M, true},
      {"Command+Shift+Tab", hid::kTab, M | S, true},
      {"Command+grave", hid::kGrave, M, true},
      {"Option+Tab", hid::kTab, O, true},
      {"Option+Escape", hid::kEscape, O, true},
      {"Command+Option+Escape", hid::kEscape, M | O, true},
      {"Command+Space", hid::kSpace, M, true},
      {"Control+Escape", hid::kEscape, C, true},
      {"left Command alone", hid::kLeftCommand, 0, true},
      {"right Command with Shift", hid::kRightCommand, S, true},
      {"Command+D", hid::kD, M, true},
      {"Command+H", hid::kH, M, true},
      {"Command+M", hid::kM, M, true},
      {"Command+Q", hid::kQ, M, true},
      {"Option+F4", hid::kF4, O, true},
      {"Control+Left", hid::kLeft, C, true},
      {"Control+Up", hid::kUp, C, true},
      {"Shift+Control+Option overrides", hid::kTab, M | S | C | O, false},
      {"Shift+Control+Option overrides a Command key", hid::kLeftCommand, S | C | O, false},
      {"Tab alone", hid::kTab, 0, false},
      {"Command+A", kA, M, false},
      {"Control+Space", hid::kSpace, C, false},
      {"F4 alone", hid::kF4, 0, false},
      {"Left alone", hid::kLeft, 0, false},
      {"Escape alone", hid::kEscape, 0, false},
      {"Shift+Q", hid::kQ, S, false},
  };
  for (const auto& c : cases) EXPECT_EQ(syskey_down_captured(CaptureGroups{}, c.usage, c.mods), c.captured) << c.name;

  // Control+Left belongs to the group switched off here, while Command+Tab does not and stays
  // captured.
  CaptureGroups no_spaces;
  no_spaces.spaces = false;
  EXPECT_FALSE(syskey_down_captured(no_spaces, hid::kLeft, C)) << "a group that is off captures nothing";
  EXPECT_TRUE(syskey_down_captured(no_spaces, hid::kTab, M));
}

TEST(SyskeyTracker, AReleaseIsCapturedOnlyWhenItsPressWas) {
  struct Step {
    std::uint8_t usage;
    bool down;
    std::uint8_t mods;
    bool captured;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A release ignores its own modifiers and follows the remembered press. In the repeat case, Tab
  // goes down with Command and is captured, repeats without Command and passes, yet its release is
  // captured because the first press was. A release also clears that memory, so a second release
  // of Q passes.
  const Case cases[] = {
      {"Command+Tab down and up", {{hid::kTab, true, M, true}, {hid::kTab, false, M, true}}},
      {"Command released before Tab", {{hid::kTab, true, M, true}, {hid::kTab, false, 0, true}}},
      {"Tab pressed alone, released with Command", {{hid::kTab, true, 0, false}, {hid::kTab, false, M, false}}},
      {"key repeat decided again",
       {{hid::kTab, true, M, true}, {hid::kTab, true, 0, false}, {hid::kTab, false, 0, true}}},
      {"second release passes", {{hid::kQ, true, M, true}, {hid::kQ, false, M, true}, {hid::kQ, false, M, false}}},
  };
  for (const auto& c : cases) {
    // One tracker for all steps of a case, since each step depends on the ones before; a new one
    // per case, so no held key carries over.
    SyskeyTracker t;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(t.on_key(s.usage, s.down, s.mods), s.captured) << c.name << ", step " << i;
    }
  }
}

TEST(SyskeyEvent, PayloadAndTexts) {
  // 43 is the decimal form of Tab's usage 0x2B, and 8 is the Command bit.
  EXPECT_EQ(syskey_event(hid::kTab, true, M), R"({"hid_usage":43,"down":true,"modifiers":8})");
  EXPECT_EQ(syskey_event(hid::kTab, false, 0), R"({"hid_usage":43,"down":false,"modifiers":0})");
  // The extra parentheses are needed: the preprocessor does not group by braces and would split
  // the macro's arguments at the comma inside them.
  EXPECT_EQ((SyskeyError{SyskeyError::Kind::Failed, "tap thread died"}.message()),
            "system-key capture failed: tap thread died");
  EXPECT_EQ(SyskeyError{SyskeyError::Kind::NotSupported}.message(),
            "system-key capture is not supported on this platform");
}

}  // namespace
}  // namespace tr::gamepad
