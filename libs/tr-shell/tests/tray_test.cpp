/*
 * Checks the tray's fixed menu table, its label and tooltip builders, and the Tray object itself,
 * with fakes standing in for the desktop. TrayFixture hands one Log to the backend, the event sink
 * and the windows, so calls on different objects come out as one ordered list of lines. A test
 * drives the Tray by a menu click or a direct call, then compares what log->take() returns with
 * the expected lines. Taking also empties the log, which lets several steps run on one fixture.
 */
#include "tr/shell/tray.hpp"

#include <gtest/gtest.h>

#include "shell_fakes.hpp"

namespace tr::shell {
namespace {

using testing::FakeTrayBackend;
using testing::FakeWindows;
using testing::Log;
using testing::LoggingSink;
using Lines = std::vector<std::string>;

struct TrayFixture {
  // The log has to stay the first member: members are initialised in declaration order, and the
  // backend, sink and windows below copy this pointer.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeTrayBackend> backend = std::make_shared<FakeTrayBackend>(log);
  std::shared_ptr<ipc::IncomingSwitch> incoming = std::make_shared<ipc::IncomingSwitch>();
  std::shared_ptr<LoggingSink> sink = std::make_shared<LoggingSink>(log);
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>(log);
  std::shared_ptr<Tray> tray;

  TrayFixture() {
    auto built = Tray::build(backend, incoming, sink, windows);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // build is noted here and leaves tray null.
    EXPECT_TRUE(built.ok());
    if (built) tray = *built;
  }
};

// The id and code rows start disabled and show middle dots (C2 B7 in UTF-8) in place of values.
// Separators carry no id or label but count as enabled.
TEST(TrayMenu, ElevenEntriesWithTheirLabelsInOrder) {
  struct Row {
    TrayEntryKind kind;
    std::string_view id, label, accel;
    bool enabled;
  };
  using K = TrayEntryKind;
  const Row expected[] = {
      {K::Item, "id", "ID  \xC2\xB7\xC2\xB7\xC2\xB7 \xC2\xB7\xC2\xB7\xC2\xB7 \xC2\xB7\xC2\xB7\xC2\xB7", "", false},
      {K::Item, "code", "Code  \xC2\xB7\xC2\xB7\xC2\xB7-\xC2\xB7\xC2\xB7\xC2\xB7", "", false},
      {K::Item, "copy", "Copy ID and code", "", true},
      {K::Separator, "", "", "", true},
      {K::Item, "quick", "Quick connect\xE2\x80\xA6", "CmdOrCtrl+N", true},
      {K::Item, "palette", "Command palette\xE2\x80\xA6", "CmdOrCtrl+K", true},
      {K::Separator, "", "", "", true},
      {K::Check, "incoming", "Allow incoming connections", "", true},
      {K::Separator, "", "", "", true},
      {K::Item, "show", "Show Tovak Remote", "", true},
      {K::Item, "quit", "Quit Tovak Remote", "CmdOrCtrl+Q", true},
  };
  const auto menu = tray_menu();
  // Must stop the test on a mismatch, because the loop indexes expected by the menu's size.
  ASSERT_EQ(menu.size(), std::size(expected));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].kind, expected[i].kind);
    EXPECT_EQ(menu[i].id, expected[i].id);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].accelerator, expected[i].accel);
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
  }
}

// Values go in untrimmed behind a fixed prefix: "ID" plus two spaces plus " x\ty " gives three
// spaces before the x, and an empty value leaves the bare prefix.
TEST(TrayMenu, LabelsOfTheShownValues) {
  struct Case {
    std::string_view name, device_id, code, id_label, code_label, tooltip;
  } cases[] = {
      {"grouped id", "123 456 789", "ab3-k9x", "ID  123 456 789", "Code  ab3-k9x", "Tovak Remote \xC2\xB7 123 456 789"},
      {"empty values stay empty", "", "", "ID  ", "Code  ", "Tovak Remote \xC2\xB7 "},
      {"passed unchanged", " x\ty ", "--", "ID   x\ty ", "Code  --", "Tovak Remote \xC2\xB7  x\ty "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_id_label(c.device_id), c.id_label);
    EXPECT_EQ(tray_code_label(c.code), c.code_label);
    EXPECT_EQ(tray_tooltip_for(c.device_id), c.tooltip);
  }
}

TEST(Tray, BuildMarksTheCheckItemFromTheSwitchAndFailsWithTheBackendsError) {
  auto log = std::make_shared<Log>();
  auto incoming = std::make_shared<ipc::IncomingSwitch>();
  incoming->set(false);
  auto backend = std::make_shared<FakeTrayBackend>(log);
  // Building works with a null sink and null windows; this test triggers no action that would need
  // them.
  ASSERT_TRUE(Tray::build(backend, incoming, nullptr, nullptr).ok());
  EXPECT_FALSE(backend->checked);

  backend->fail_build = "no status notifier";
  auto failed = Tray::build(backend, incoming, nullptr, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no status notifier");
}

// Quick connect and the palette bring the main window up before their event goes out, and the
// order of the lines checks that. The two disabled rows and an unknown id leave no line at all.
TEST(Tray, MenuActions) {
  struct Case {
    std::string_view id;
    Lines expected;
  } cases[] = {
      {"copy", {"emit shell://copy-identity null"}},
      {"show", {"show main"}},
      {"quit", {"quit"}},
      {"quick", {"show main", "emit shell://quick-connect null"}},
      {"palette", {"show main", "emit shell://palette null"}},
      {"id", {}},
      {"code", {}},
      {"nonsense", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TrayFixture f;
    f.backend->click(c.id);  // through the menu, as the platform calls it
    EXPECT_EQ(f.log->take(), c.expected);
  }
}

// Both steps share one fixture: the switch starts as allowed, so the first toggle turns it off and
// the second turns it back on. The mark is set before the event is emitted.
TEST(Tray, IncomingToggleFlipsTheSwitchSetsTheMarkAndEmitsTheNewValue) {
  TrayFixture f;
  struct Step {
    bool allowed_after;
    Lines expected;
  } steps[] = {
      {false, {"check incoming=false", "emit shell://incoming false"}},
      {true, {"check incoming=true", "emit shell://incoming true"}},
  };
  for (const auto& s : steps) {
    f.tray->on_tray_menu("incoming");
    EXPECT_EQ(f.incoming->allowed(), s.allowed_after);
    EXPECT_EQ(f.backend->checked, s.allowed_after);
    EXPECT_EQ(f.log->take(), s.expected);
  }
}

TEST(Tray, IncomingToggleGoesOnWhenTheEventCannotBeSent) {
  TrayFixture f;
  f.sink->fail = true;
  f.tray->on_tray_menu("incoming");
  EXPECT_FALSE(f.incoming->allowed());
  EXPECT_FALSE(f.backend->checked);
}

TEST(Tray, SetIncomingCheckedOnlyMovesTheMark) {
  TrayFixture f;
  ASSERT_TRUE(f.tray->set_incoming_checked(false).ok());
  EXPECT_EQ(f.log->take(), (Lines{"check incoming=false"}));
}

// The steps build on each other, since update compares with the pair it last showed. That pair
// starts as two empty strings, so updating with empty values writes nothing. A change in one value
// rewrites both labels and the tooltip.
TEST(Tray, UpdateRewritesLinesAndTooltipOnlyWhenAValueChanged) {
  TrayFixture f;
  struct Step {
    std::string_view name, device_id, code;
    Lines expected;
  } steps[] = {
      {"two empty strings equal the start", "", "", {}},
      {"first values",
       "123 456 789",
       "abc-def",
       {"label id=ID  123 456 789", "label code=Code  abc-def", "tooltip Tovak Remote \xC2\xB7 123 456 789"}},
      {"same again", "123 456 789", "abc-def", {}},
      {"new code, same id",
       "123 456 789",
       "xyz-123",
       {"label id=ID  123 456 789", "label code=Code  xyz-123", "tooltip Tovak Remote \xC2\xB7 123 456 789"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(f.tray->update(s.device_id, s.code).ok());
    EXPECT_EQ(f.log->take(), s.expected);
  }
  EXPECT_EQ(f.backend->labels["id"], "ID  123 456 789");
}

// The id label is written first, then the code label, then the tooltip, and the first failure ends
// the update. With "code" failing, the id line is already in the log, yet shown() still holds the
// old pair.
TEST(Tray, UpdateThatFailsKeepsTheShownPairAndLeavesTheRestUntouched) {
  struct Case {
    std::string_view failing;
    Lines expected;
  } cases[] = {
      {"id", {}},
      {"code", {"label id=ID  1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    TrayFixture f;
    f.backend->fail_label_of = std::string(c.failing);
    auto r = f.tray->update("1", "2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "menu item is gone");
    EXPECT_EQ(f.log->take(), c.expected);
    EXPECT_EQ(f.tray->shown(), (std::pair<std::string, std::string>{"", ""}));
    // Once the menu works again the same values are written, not skipped.
    f.backend->fail_label_of.clear();
    ASSERT_TRUE(f.tray->update("1", "2").ok());
    // Three lines are the id, the code and the tooltip; after the "code" failure the id label is
    // therefore written a second time.
    EXPECT_EQ(f.log->take().size(), 3u);
  }
}

}  // namespace
}  // namespace tr::shell
