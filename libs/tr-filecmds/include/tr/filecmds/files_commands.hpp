#pragma once
// The file commands of the user interface (ipc::Owner::Files): shared
// folders and local browsing, peers, remote browsing and editing. One
// dispatch table (files_commands.cpp) maps each command name to its function;
// the functions live in one file per group. Errors are display texts.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/filecmds/files_state.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::filecmds {

using FilesResult = base::Result<base::Json, std::string>;

inline constexpr std::string_view kNoFileLinkText = session_files::kNoFileLink;

// The clipboard file offers the other computer of a session has made, for
// clipboard_files_pending: an array of {"offerId", "files": [{"name","size"}],
// "totalBytes"}, oldest first, or kNoFileLinkText when the session has no
// file link. The clipboard hand-off supplies the implementation.
class PendingClipboardOffers {
 public:
  virtual ~PendingClipboardOffers() = default;
  virtual FilesResult pending(const std::string& session_id) = 0;
};

// Answers kNoFileLinkText for every session.
class NoClipboardOffers final : public PendingClipboardOffers {
 public:
  FilesResult pending(const std::string&) override { return base::Err{std::string(kNoFileLinkText)}; }
};

// Writes {"sessionId", "offer"} as the event "clipboard://files"; a failed
// emit is dropped.
void emit_clipboard_files(ipc::EventSink& events, const std::string& session_id, const base::Json& offer_summary);

struct FilesCommandEnv {
  std::shared_ptr<FilesStateSlot> state;
  std::shared_ptr<PendingClipboardOffers> clipboard = std::make_shared<NoClipboardOffers>();
};

// Runs one command with its arguments in table order (already type-checked
// by the dispatcher). A file command without a function answers the
// not-available text; any other name "Command {} not found".
FilesResult run_files_command(const FilesCommandEnv& env, std::string_view name, const std::vector<base::Json>& args);

// True for the commands run_files_command serves.
bool serves_files_command(std::string_view name);

std::shared_ptr<ipc::CommandOwner> make_files_commands(FilesCommandEnv env);

}  // namespace tr::filecmds
