/*
 * Checks the clipboard commands where no hand-off is attached, and the choice of the folder a
 * paste goes to from the caller's wish and the home variables.
 */
#include "tr/cliphandoff/commands.hpp"

#include <gtest/gtest.h>

#include "handoff_fixture.hpp"

namespace tr::cliphandoff {
namespace {

// The state is empty, so looking up s-1 finds nothing, and send, paste and pending must all give
// the same sentence.
TEST(ClipboardCommands, SessionWithoutHandoffAnswersNoFileLink) {
  CliphandoffState state;
  FakeClipboard clipboard;
  for (const char* name : {"clipboard_files_send", "clipboard_files_paste"}) {
    auto r = run_clipboard_command(state, clipboard, name, {base::Json("s-1"), base::Json("0123456789abcdef"), {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This session has no file link to the other computer.");
  }
  auto pending = clipboard_files_pending(state, "s-1");
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(), "This session has no file link to the other computer.");
}

TEST(ClipboardCommands, PasteFolder) {
  struct Case {
    const char* what;
    const char* home;
    const char* userprofile;
    std::optional<std::string> dir;
    std::string expected;
  };
  // A dir of only blanks counts as none, but any other is taken untrimmed: " /tmp/x " keeps both
  // spaces. USERPROFILE is used when HOME is absent.
  const Case cases[] = {
      {"no dir", "/home/u", nullptr, std::nullopt, "/home/u/Downloads/Tovak Remote"},
      {"blank dir", "/home/u", nullptr, " \t ", "/home/u/Downloads/Tovak Remote"},
      {"dir used as given", "/home/u", nullptr, " /tmp/x ", " /tmp/x "},
      {"USERPROFILE without HOME", nullptr, "/users/v", std::nullopt, "/users/v/Downloads/Tovak Remote"},
  };
  for (const auto& c : cases) {
    testsupport::EnvVar home("HOME", c.home);
    testsupport::EnvVar profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(paste_folder(c.dir).string(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tr::cliphandoff
