/*
 * Runs the save-dialog command against a scripted dialog and checks which paths it afterwards
 * counts as chosen by the user. A test sets the fake's answer, sends arguments through call(), and
 * then reads three things: the reply, the questions the dialog was asked, and the
 * SaveDialogChoices object it shares with the command. The answer has to be set before the call
 * that should receive it.
 */
#include "save_dialog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr::app {
namespace {

namespace fs = std::filesystem;

// The answer stays in place until a test replaces it, and the questions pile up in call order, so
// asked[1] belongs to the second invocation.
class FakeDialog final : public SaveDialog {
 public:
  base::Result<std::optional<fs::path>, std::string> choose(SaveKind kind, const std::string& suggested) override {
    asked.push_back({kind, suggested});
    return answer;
  }
  struct Asked {
    SaveKind kind;
    std::string suggested;
  };
  std::vector<Asked> asked;
  // Success holding an empty optional means the user cancelled. That is different from the error
  // string, which means the dialog failed.
  base::Result<std::optional<fs::path>, std::string> answer = std::optional<fs::path>{};
};

struct Answer {
  bool ok = false;
  std::string json;
};

// The callback writes to a local by reference, so it has to run before invoke returns. If it never
// ran, the caller would see ok == false and an empty text.
Answer call(SaveDialogCommand& command, std::vector<base::Json> args) {
  ipc::CommandSpec spec{};
  spec.name = "shell_save_dialog";
  Answer out;
  command.invoke({}, spec, std::move(args), [&](ipc::InvokeResult r) { out = {r.ok, r.json}; });
  return out;
}

TEST(SaveDialog, OnlyFilesTheUserChoseAreRemembered) {
  auto dialog = std::make_shared<FakeDialog>();
  auto choices = std::make_shared<SaveDialogChoices>();
  SaveDialogCommand command(dialog, choices);

  // Cancelled: null, nothing remembered.
  auto cancelled = call(command, {base::Json("video"), base::Json("Desk.mp4")});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json, "null");

  dialog->answer = std::optional<fs::path>("/home/u/Movies/../Movies/out.mp4");
  auto chosen = call(command, {base::Json("video"), base::Json("../../etc/Desk.mp4")});
  ASSERT_TRUE(chosen.ok) << chosen.json;
  EXPECT_EQ(chosen.json, "\"/home/u/Movies/../Movies/out.mp4\"");
  // The reply keeps the path as the dialog gave it, but the lookup works on the resolved form:
  // Movies/../Movies/out.mp4 is found as Movies/out.mp4.
  EXPECT_TRUE(choices->contains("/home/u/Movies/out.mp4"));
  EXPECT_FALSE(choices->contains("/home/u/Movies/other.mp4"));
  // The page suggests a file name only, never a folder.
  ASSERT_EQ(dialog->asked.size(), 2u);
  EXPECT_EQ(dialog->asked[1].suggested, "Desk.mp4");
  EXPECT_EQ(dialog->asked[1].kind, SaveKind::Video);

  // An audit report's file is chosen the same way.
  dialog->answer = std::optional<fs::path>("/home/u/Documents/Audit Desk.pdf");
  ASSERT_TRUE(call(command, {base::Json("document"), base::Json("Audit Desk.pdf")}).ok);
  EXPECT_EQ(dialog->asked.back().kind, SaveKind::Document);
  EXPECT_TRUE(choices->contains("/home/u/Documents/Audit Desk.pdf"));

  // A relative answer is no file to write to.
  dialog->answer = std::optional<fs::path>("out.mp4");
  EXPECT_FALSE(call(command, {base::Json("picture"), base::Json()}).ok);
  EXPECT_FALSE(choices->contains("out.mp4"));
}

TEST(SaveDialog, TheOldestChoicesAreForgottenPastTheBound) {
  SaveDialogChoices choices;
  // The loop includes kKept itself, so it remembers kKept + 1 paths. That is one past the bound,
  // and just /f/0 has to go.
  for (std::size_t i = 0; i <= SaveDialogChoices::kKept; ++i) choices.remember("/f/" + std::to_string(i));
  EXPECT_FALSE(choices.contains("/f/0"));
  EXPECT_TRUE(choices.contains("/f/1"));
  EXPECT_TRUE(choices.contains("/f/" + std::to_string(SaveDialogChoices::kKept)));
}

TEST(SaveDialog, BadArgumentsAndNoDialogAreClearErrors) {
  struct Case {
    const char* name;
    std::vector<base::Json> args;
    bool with_dialog;
    std::string error;
  };
  const Case cases[] = {
      {"an unknown kind",
       {base::Json("music")},
       true,
       "invalid args `kind` for command `shell_save_dialog`: expected `video`, `picture` or `document`"},
      {"a name that is no text",
       {base::Json("video"), base::Json(3)},
       true,
       "invalid args `suggestedName` for command `shell_save_dialog`: expected a string"},
      {"no windows", {base::Json("video")}, false, std::string(kNoSaveDialog)},
  };
  for (const auto& c : cases) {
    auto dialog = std::make_shared<FakeDialog>();
    SaveDialogCommand command(c.with_dialog ? dialog : nullptr, std::make_shared<SaveDialogChoices>());
    auto answer = call(command, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.json, c.error) << c.name;
    // The arguments are checked before a dialog opens, so a bad call never puts a window in front
    // of the user.
    EXPECT_TRUE(dialog->asked.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tr::app
