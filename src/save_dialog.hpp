#pragma once
// The shell's save dialog for exported recordings, screenshots and audit reports. The page
// may name a destination outside the export folders only when the user chose
// it here: every file chosen is remembered, and the recording library asks
// before writing to a page-given path.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tr/base/result.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::app {

enum class SaveKind : std::uint8_t { Video, Picture, Document };

// Blocks its caller until the user chooses a file or cancels (nothing).
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual base::Result<std::optional<std::filesystem::path>, std::string> choose(SaveKind kind,
                                                                                 const std::string& suggested_name) = 0;
};

// The files chosen in the dialog during this run, newest first, a bounded
// number of them.
class SaveDialogChoices {
 public:
  static constexpr std::size_t kKept = 32;
  void remember(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> chosen_;
};

inline constexpr std::string_view kNoSaveDialog =
    "The save dialog is not available yet: the program runs without windows.";

// `shell_save_dialog` (kind: "video", "picture" or "document", suggestedName): the chosen
// file's path, or null when the user cancelled. Without a dialog it answers
// kNoSaveDialog, and the page falls back to the export folder.
class SaveDialogCommand final : public ipc::CommandOwner {
 public:
  SaveDialogCommand(std::shared_ptr<SaveDialog> dialog, std::shared_ptr<SaveDialogChoices> choices)
      : dialog_(std::move(dialog)), choices_(std::move(choices)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;

 private:
  std::shared_ptr<SaveDialog> dialog_;
  std::shared_ptr<SaveDialogChoices> choices_;
};

}  // namespace tr::app
