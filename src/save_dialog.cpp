/*
 * Answers the page's request for a save destination and remembers the files the user picked. The
 * command checks its arguments, asks the dialog, records the choice in the shared list and then
 * reports the path, so a later contains() finds it.
 */
#include "save_dialog.hpp"

#include <utility>

#include "tr/base/json.hpp"
#include "tr/record/names.hpp"

namespace tr::app {
namespace {

// Works on the text alone, without following links: "/a/b/../c.mp4" becomes "/a/c.mp4", so both
// spellings match.
std::filesystem::path normal(const std::filesystem::path& p) { return p.lexically_normal(); }

}  // namespace

void SaveDialogChoices::remember(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto n = normal(path);
  // Choosing a file again moves it to the front instead of taking a second place.
  std::erase(chosen_, n);
  chosen_.push_front(n);
  // The 33rd different file pushes out the oldest, which contains() then no longer knows.
  if (chosen_.size() > kKept) chosen_.pop_back();
}

bool SaveDialogChoices::contains(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto n = normal(path);
  for (const auto& c : chosen_)
    if (c == n) return true;
  return false;
}

void SaveDialogCommand::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
                               ipc::InvokeDone done) {
  const auto fail = [&](std::string text) { done(ipc::InvokeResult{false, std::move(text)}); };
  const std::string name(command.name);
  // A missing or non-string kind becomes empty text and is refused below like an unknown one.
  const std::string kind_text = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
  SaveKind kind = SaveKind::Video;
  if (kind_text == "picture") {
    kind = SaveKind::Picture;
  } else if (kind_text == "document") {
    kind = SaveKind::Document;
  } else if (kind_text != "video") {
    return fail("invalid args `kind` for command `" + name + "`: expected `video`, `picture` or `document`");
  }
  std::string suggested;
  if (args.size() > 1 && !args[1].is_null()) {
    if (!args[1].is_string()) return fail("invalid args `suggestedName` for command `" + name + "`: expected a string");
    // Only a file name is suggested; the dialog picks the folder.
    suggested = std::filesystem::path(args[1].get<std::string>()).filename().string();
  }
  if (!dialog_) return fail(std::string(kNoSaveDialog));
  auto chosen = dialog_->choose(kind, suggested);
  if (!chosen) return fail(std::move(chosen).error());
  if (!*chosen) return done(ipc::InvokeResult{true, "null"});
  if (!(*chosen)->is_absolute()) return fail("The save dialog gave no usable file.");
  // Remembered before the answer goes out, so the page cannot use the path before it is known.
  choices_->remember(**chosen);
  done(ipc::InvokeResult{true, base::dump_json(base::Json(record::path_text(**chosen)))});
}

}  // namespace tr::app
