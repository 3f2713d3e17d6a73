/*
 * Drives an EventInjector with hand-made viewer events and compares what reaches a recording
 * backend with the exact expected sequence. The injector keeps state between events (held keys and
 * buttons, implicit modifiers, scroll remainders, the layout), so the table tests build a new
 * Fixture for each case. Tests that care only about a later step clear the record just before it.
 * Two tables at the start check the key table and the error texts without an injector.
 */
#include "tr/input/event_injector.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "recording_backend.hpp"
#include "tr/input/key_table.hpp"

namespace tr::input {
namespace {

using session::InputEvent;
using testing::button;
using testing::key;
using testing::move;
using testing::Posted;

// The modifiers argument is the viewer's complete mask at that moment, not a change to it, so
// passing 0 means no modifier is down.
InputEvent key_event(std::uint16_t hid, bool down, std::uint8_t modifiers) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.hid = hid;
  e.down = down;
  e.modifiers = modifiers;
  return e;
}
InputEvent button_event(std::uint8_t b, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::Button;
  e.button = b;
  e.down = down;
  return e;
}
// Distances are in units where 120 makes one notch; smaller amounts are carried over by the
// injector.
InputEvent scroll_event(std::int32_t dx, std::int32_t dy) {
  InputEvent e;
  e.kind = InputEvent::Kind::Scroll;
  e.dx = dx;
  e.dy = dy;
  return e;
}
InputEvent move_event(std::uint16_t x, std::uint16_t y) {
  InputEvent e;
  e.kind = InputEvent::Kind::Move;
  e.x = x;
  e.y = y;
  return e;
}

// Flattens the recorded posts into one line, so a failed comparison shows the whole sequence.
std::string describe(const std::vector<Posted>& posted) {
  std::string s;
  for (const Posted& p : posted) s += testing::describe(p) + " ";
  return s;
}

// The record is declared before the injector and so is destroyed after it. The order matters
// because a dying injector still posts releases through its backend into the record.
struct Fixture {
  testing::Record record;
  std::unique_ptr<EventInjector> injector =
      std::make_unique<EventInjector>(default_display_layout(), std::make_unique<testing::RecordingBackend>(record));
};

constexpr std::uint16_t kA = 0x04, kB = 0x05, kLShift = 0xE1, kLCtrl = 0xE0, kRAlt = 0xE6;

TEST(KeyTableTest, UsagesAndKeysyms) {
  struct Case {
    std::uint16_t usage;
    std::optional<std::uint32_t> keysym;
  };
  // The unsupported rows sit next to supported ones, for example 0x03 before 0x04 and 0xE8 after
  // 0xE7, to catch ranges that are off by one. Two usages may share a keysym, as 0x65 and 0x76 do.
  const Case cases[] = {
      {0x04, XK_a},
      {0x1D, XK_z},
      {0x1E, XK_1},
      {0x27, XK_0},
      {0x28, XK_Return},
      {0x29, XK_Escape},
      {0x31, XK_backslash},
      {0x33, XK_semicolon},
      {0x38, XK_slash},
      {0x39, XK_Caps_Lock},
      {0x3A, XK_F1},
      {0x45, XK_F12},
      {0x49, XK_Insert},
      {0x4C, XK_Delete},
      {0x52, XK_Up},
      {0x58, XK_KP_Enter},
      {0x62, XK_KP_0},
      {0x63, XK_KP_Decimal},
      {0x65, XK_Menu},
      {0x67, XK_KP_Equal},
      {0x6F, XK_F20},
      {0x75, XK_Help},
      {0x76, XK_Menu},
      {0x7F, XF86XK_AudioMute},
      {0x81, XF86XK_AudioLowerVolume},
      {0x83, XK_Num_Lock},
      {0x86, XK_KP_Equal},
      {0xE0, XK_Control_L},
      {0xE3, XK_Super_L},
      {0xE6, XK_Alt_R},
      {0xE7, XK_Super_R},
      // Not posted.
      {0x00, std::nullopt},
      {0x03, std::nullopt},
      {0x32, std::nullopt},
      {0x46, std::nullopt},
      {0x48, std::nullopt},
      {0x64, std::nullopt},
      {0x66, std::nullopt},
      {0x70, std::nullopt},
      {0x77, std::nullopt},
      {0x84, std::nullopt},
      {0x85, std::nullopt},
      {0x87, std::nullopt},
      {0xDF, std::nullopt},
      {0xE8, std::nullopt},
      {0xFFFF, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hid_usage_to_keysym(c.usage), c.keysym) << std::hex << c.usage;
  int supported = 0;
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (unsigned u = 0; u <= 0xFFFF; ++u) supported += hid_usage_to_keysym(static_cast<std::uint16_t>(u)).has_value();
  // The terms add up to 118. A usage added to or dropped from the table fails here even if no row
  // above names it, so the sum has to change along with the table.
  EXPECT_EQ(supported, 26 + 10 + 10 + 6 + 1 + 12 + 10 + 6 + 11 + 1 + 1 + 8 + 2 + 3 + 2 + 1 + 8);
}

TEST(InputErrorTest, DisplayTexts) {
  struct Case {
    InputError error;
    std::string text;
  };
  // The usage rows fix the number format: at least two hex digits, so 0x5 prints as 0x05, while
  // longer values such as 0x1234 keep all their digits.
  const Case cases[] = {
      {InputError::invalid_layout(), "invalid display layout"},
      {InputError::permission_denied("the X display :7 has no XTEST extension"),
       "input injection needs an X display that opens and offers the XTEST extension: the X display :7 has no "
       "XTEST extension"},
      {InputError::backend(kNoMouseEvent), "input backend error: could not create mouse event"},
      {InputError::unsupported(), "input injection is unsupported on this platform"},
      {InputError::backend(unsupported_usage_text(0x46)), "input backend error: unsupported HID usage 0x46"},
      {InputError::backend(unsupported_usage_text(0x5)), "input backend error: unsupported HID usage 0x05"},
      {InputError::backend(unsupported_usage_text(0x1234)), "input backend error: unsupported HID usage 0x1234"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(EventInjectorTest, PointerButtonsAndScroll) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<Posted> posted;
  };
  // Viewer button 0 becomes 1, 1 becomes 3 and anything else becomes 2. A notch is a press and
  // release of button 4 or 5 for positive or negative dy, 6 or 7 for dx. Three scrolls of -50 make
  // -150: one notch, with -30 kept. In the reversal case the 100 is dropped, so -100 and -30 reach
  // -130 and post a notch; plain addition would end at -30 and post none.
  const Case cases[] = {
      {"moves land on pixels", {move_event(0, 0), move_event(65535, 65535)}, {move(0, 0), move(1919, 1079)}},
      {"left, right and every other button",
       {button_event(0, true), button_event(0, false), button_event(1, true), button_event(1, false),
        button_event(2, true), button_event(3, false), button_event(4, true)},
       {button(1, true), button(1, false), button(3, true), button(3, false), button(2, true), button(2, false),
        button(2, true)}},
      {"one notch each way",
       {scroll_event(0, 120), scroll_event(0, -120), scroll_event(120, 0), scroll_event(-120, 0)},
       {button(4, true), button(4, false), button(5, true), button(5, false), button(6, true), button(6, false),
        button(7, true), button(7, false)}},
      {"small scrolls add up to a notch",
       {scroll_event(0, -50), scroll_event(0, -50), scroll_event(0, -50)},
       {button(5, true), button(5, false)}},
      {"a reversal drops the other direction's remainder",
       {scroll_event(0, 100), scroll_event(0, -100), scroll_event(0, -30)},
       {button(5, true), button(5, false)}},
      {"a big scroll is several notches, vertical first",
       {scroll_event(-250, 360)},
       {button(4, true), button(4, false), button(4, true), button(4, false), button(4, true), button(4, false),
        button(7, true), button(7, false), button(7, true), button(7, false)}},
      {"zero scroll posts nothing", {scroll_event(0, 0)}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const InputEvent& e : c.events) EXPECT_TRUE(f.injector->apply(e).ok()) << c.name;
    // Compared while the injector is still alive, because its destruction would add releases for
    // buttons left down.
    EXPECT_EQ(f.record.posted, c.posted) << c.name << ": " << describe(f.record.posted);
  }
}

TEST(EventInjectorTest, ALayoutChangeDuringTheSessionMovesTheMapping) {
  Fixture f;
  // Together the displays are 2560 pixels wide, so x 32768 maps to about 1280.02, just inside the
  // second one. The default 1920-wide layout would have given 960, which shows the second move
  // still uses this layout.
  f.record.next_layout = DisplayLayout{{0, 0, 1.0, 1280, 800}, {1280, 0, 1.0, 1280, 800}};
  ASSERT_TRUE(f.injector->apply(move_event(65535, 65535)).ok());
  f.record.next_layout = DisplayLayout{};  // not a layout: the last good one stays
  ASSERT_TRUE(f.injector->apply(move_event(32768, 0)).ok());
  EXPECT_EQ(f.record.posted, (std::vector<Posted>{move(2559, 799), move(1280, 0)}));
}

TEST(EventInjectorTest, HugeScrollIsBounded) {
  Fixture f;
  ASSERT_TRUE(f.injector->apply(scroll_event(0, INT32_MAX)).ok());
  ASSERT_TRUE(f.injector->apply(scroll_event(0, INT32_MAX)).ok());
  // Two events, each with a press and a release per notch. Uncapped, INT32_MAX would be over 17
  // million notches for each event.
  EXPECT_EQ(f.record.posted.size(), 2U * 2 * kMaxNotchesPerEvent);
  f.record.posted.clear();
  // INT32_MIN has no positive counterpart in 32 bits, so this also exercises the step that takes
  // the size of a negative scroll. The cap applies to each axis separately.
  ASSERT_TRUE(f.injector->apply(scroll_event(INT32_MIN, INT32_MIN)).ok());
  EXPECT_EQ(f.record.posted.size(), 2U * 2 * kMaxNotchesPerEvent);  // both axes, down and up each
}

TEST(EventInjectorTest, KeysAndImplicitModifiers) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<Posted> posted;
    // Held keys include the implicit modifiers, which the injector pressed itself only because a
    // key event's mask asked for them. A modifier the viewer presses is held but not implicit.
    std::set<std::uint16_t> held;
    std::set<std::uint16_t> implicit;
  };
  // Mask bits 0 to 7 stand for 0xE1, 0xE0, 0xE2, 0xE3, 0xE5, 0xE4, 0xE6 and 0xE7: Shift comes
  // before Ctrl on both sides, unlike the order of the usages. When the viewer presses a Shift
  // that is already down implicitly, nothing is posted; it just stops being implicit, so a later
  // mask of 0 no longer releases it.
  const Case cases[] = {
      {"shifted A presses Shift first and a plain key releases it",
       {key_event(kA, true, 0x01), key_event(kA, false, 0x01), key_event(kB, true, 0)},
       {key(kLShift, true), key(kA, true), key(kA, false), key(kLShift, false), key(kB, true)},
       {kB},
       {}},
      {"the viewer's own Shift over an implicit one is kept against the mask",
       {key_event(kA, true, 0x01), key_event(kLShift, true, 0x01), key_event(kA, false, 0x00),
        key_event(kB, true, 0x00)},
       {key(kLShift, true), key(kA, true), key(kA, false), key(kB, true)},
       {kLShift, kB},
       {}},
      {"mask bits map to their usages in bit order",
       {key_event(kA, true, 0xFF)},
       {key(0xE1, true), key(0xE0, true), key(0xE2, true), key(0xE3, true), key(0xE5, true), key(0xE4, true),
        key(0xE6, true), key(0xE7, true), key(kA, true)},
       {kA, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7},
       {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7}},
      {"a held key pressed again repeats",
       {key_event(kA, true, 0), key_event(kA, true, 0)},
       {key(kA, true), key(kA, true)},
       {kA},
       {}},
      {"a modifier event does not sync the mask", {key_event(kLCtrl, true, 0x40)}, {key(kLCtrl, true)}, {kLCtrl}, {}},
      {"releasing a key never pressed posts its release and changes nothing",
       {key_event(kB, false, 0)},
       {key(kB, false)},
       {},
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const InputEvent& e : c.events) EXPECT_TRUE(f.injector->apply(e).ok()) << c.name;
    EXPECT_EQ(f.record.posted, c.posted) << c.name << ": " << describe(f.record.posted);
    EXPECT_EQ(f.injector->held_keys(), c.held) << c.name;
    EXPECT_EQ(f.injector->implicit_modifiers(), c.implicit) << c.name;
    // The mask is remembered even from a modifier's own event, which presses nothing for it: after
    // Ctrl with 0x40 the last mask is 0x40 though right Alt is not held.
    EXPECT_EQ(f.injector->last_modifier_mask(), c.events.back().modifiers) << c.name;
  }
}

TEST(EventInjectorTest, UnsupportedUsagePrintsOneLineAndChangesNothing) {
  Fixture f;
  // Leaves A and an implicit Shift held, so that a wrongly applied mask would show below.
  ASSERT_TRUE(f.injector->apply(key_event(kA, true, 0x01)).ok());
  f.record.posted.clear();
  ::testing::internal::CaptureStderr();
  // The mask of 0x00 would release the implicit Shift if it were synced before the usage is looked
  // up. The lookup has to come first for a refused event to leave no trace. Unlike apply, inject
  // returns no result and reports the failure on stderr.
  f.injector->inject(key_event(0x46, true, 0x00));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tovak-remote: input injection failed: input backend error: unsupported HID usage 0x46\n");
  EXPECT_TRUE(f.record.posted.empty());
  EXPECT_EQ(f.injector->held_keys(), (std::set<std::uint16_t>{kA, kLShift}));
  EXPECT_EQ(f.injector->last_modifier_mask(), 0x01);
}

TEST(EventInjectorTest, ReleaseOrderAtSessionEnd) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<Posted> released;
  };
  // In the first case the mask 0x41 presses Shift implicitly and 0x43 adds Ctrl, which the
  // viewer's own press then takes over. Shift (0xE1) is therefore released before Ctrl (0xE0): the
  // groups count before the usage order. Keys go first, while their modifiers are still down. In
  // the button case the presses are 1, 3, 2 and 3 is already up, leaving 2 and then 1.
  const Case cases[] = {
      {"keys ascending with the last mask, then implicit, then the viewer's modifiers",
       {key_event(kRAlt, true, 0x40), key_event(kB, true, 0x41), key_event(kA, true, 0x43),
        key_event(kLCtrl, true, 0x43)},
       {key(kA, false), key(kB, false), key(kLShift, false), key(kLCtrl, false), key(kRAlt, false)}},
      {"A and the viewer's Shift: A first, then Shift",
       {key_event(kLShift, true, 0x01), key_event(kA, true, 0x01)},
       {key(kA, false), key(kLShift, false)}},
      {"buttons still down, last pressed first",
       {button_event(0, true), button_event(1, true), button_event(2, true), button_event(1, false)},
       {button(2, false), button(1, false)}},
      {"nothing held posts nothing", {move_event(1, 1), scroll_event(0, 10)}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const InputEvent& e : c.events) ASSERT_TRUE(f.injector->apply(e).ok()) << c.name;
    f.record.posted.clear();
    f.injector->release();
    EXPECT_EQ(f.record.posted, c.released) << c.name << ": " << describe(f.record.posted);
    EXPECT_TRUE(f.injector->held_keys().empty()) << c.name;
    EXPECT_TRUE(f.injector->held_buttons().empty()) << c.name;
    f.record.posted.clear();
    f.injector->release();  // a second release has nothing left
    EXPECT_TRUE(f.record.posted.empty()) << c.name;
  }
}

TEST(EventInjectorTest, DroppingTheInjectorReleasesWhatItHolds) {
  Fixture f;
  ASSERT_TRUE(f.injector->apply(key_event(kLShift, true, 0x01)).ok());
  ASSERT_TRUE(f.injector->apply(key_event(kA, true, 0x01)).ok());
  f.record.posted.clear();
  // The fixture's pointer is the sole owner, so this runs the destructor with no release call
  // before it.
  f.injector.reset();
  EXPECT_EQ(f.record.posted, (std::vector<Posted>{key(kA, false), key(kLShift, false)}));
}

TEST(EventInjectorTest, FailedPostsKeepTheSessionGoing) {
  Fixture f;
  f.record.fail_keys = true;
  ::testing::internal::CaptureStderr();
  f.injector->inject(key_event(kA, true, 0));
  f.injector->inject(button_event(0, true));
  // Exactly one line is expected, so the button event that followed the failed key went through
  // silently.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tovak-remote: input injection failed: input backend error: could not create key event\n");
  // If the failed press counted as held, the end of the session would post a release for a key
  // that never went down.
  EXPECT_TRUE(f.injector->held_keys().empty());  // a press that was not posted is not held
  EXPECT_EQ(f.injector->held_buttons(), std::vector<unsigned>{1});
  // Scroll notches are posted as button clicks, so this switch makes them fail too, but the error
  // still names the scroll event.
  f.record.fail_buttons = true;
  auto scrolled = f.injector->apply(scroll_event(0, 120));
  ASSERT_FALSE(scrolled.ok());
  EXPECT_EQ(scrolled.error().message(), "input backend error: could not create scroll event");
  f.record.fail_keys = false;
  f.record.fail_buttons = false;
  f.record.posted.clear();
  // The same injector must work again once the backend does, with no leftover posts from the
  // failed attempts.
  f.injector->inject(key_event(kA, true, 0));
  EXPECT_EQ(f.record.posted, (std::vector<Posted>{key(kA, true)}));
}

}  // namespace
}  // namespace tr::input
